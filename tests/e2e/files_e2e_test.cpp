// File upload and download through the real binary and the grpc++ fake user service: the form's
// refusals and limits, the UploadFile calls as the user service receives them, the temporary
// files (none outlives its request), and the streamed download with its headers, its chunks, a
// stream that fails and a client that leaves.
#include "encoders.h"
#include "held_files.h"
#include "resource_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

namespace vantor::server::testing {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;
using namespace user::v1;
using namespace std::chrono_literals;

constexpr std::string_view kBoundary = "XyZ-b0und";
constexpr std::size_t kTotalLimit = 52'428'800;

struct Part {
  std::string disposition;  // the Content-Disposition value
  std::string content;
  std::string content_type{};
};

Part file_part(std::string filename, std::string content) {
  return {"form-data; name=\"file\"; filename=\"" + filename + "\"", std::move(content), "text/plain"};
}

std::string form(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: " + part.disposition + "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + std::string(kBoundary) + "--\r\n";
  return body;
}

std::string form_type() { return "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n"; }

std::string description(std::string_view filename, std::uint32_t length) {
  UploadFileRequest request;
  request.mutable_file_info()->set_filename(std::string(filename));
  request.mutable_file_info()->set_length(length);
  return request.SerializeAsString();
}

std::string chunk(std::string_view content) {
  UploadFileRequest request;
  request.set_chunk(std::string(content));
  return request.SerializeAsString();
}

// One chunk of a chunked body.
std::string chunk_of(std::string_view bytes) {
  std::ostringstream size;
  size << std::hex << bytes.size();
  return size.str() + "\r\n" + std::string(bytes) + "\r\n";
}

std::string chunked_form_head() {
  return "POST /v1/fileUpload HTTP/1.1\r\nHost: x\r\n" + form_type() + "Transfer-Encoding: chunked\r\n\r\n";
}

// Forms without credentials that hold what a slow client's would: each sends `beginning`, which
// ends inside a part, and then more of that part's content at twice the minimum rate, until it is
// finished.
class HeldForms {
 public:
  HeldForms(unsigned short port, std::string beginning) : port_(port), beginning_(std::move(beginning)) {}

  // Opens forms until `count` are open.
  void open(std::size_t count) {
    while (forms_.size() < count) {
      forms_.emplace_back("127.0.0.1", port_);
      forms_.back().send(chunked_form_head() + chunk_of(beginning_));
      keep_rate();
    }
  }

  // Waits (at most 30 s) until `done` holds, keeping the rate meanwhile.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
      keep_rate();
    }
    return false;
  }

  // 2 KiB each every half second.
  void keep_rate() {
    if (std::chrono::steady_clock::now() - last_sent_ < 500ms) return;
    last_sent_ = std::chrono::steady_clock::now();
    for (HttpClient& form : forms_) form.send(chunk_of(std::string(2048, 'p')));
  }

  // Ends every form; the bodies of their replies.
  std::vector<std::string> finish() {
    for (HttpClient& form : forms_) form.send(chunk_of("\r\n--" + std::string(kBoundary) + "--\r\n") + "0\r\n\r\n");
    std::vector<std::string> replies;
    for (HttpClient& form : forms_) replies.push_back(form.read().body());
    forms_.clear();
    return replies;
  }

 private:
  unsigned short port_;
  std::string beginning_;
  std::deque<HttpClient> forms_;
  std::chrono::steady_clock::time_point last_sent_;
};

class FilesE2e : public ResourceFixture {
 protected:
  void SetUp() override {
    tmpdir_ = testing::make_scratch_directory("vantor-files");
    start_traced({{"TMPDIR", tmpdir_.string()}});
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(tmpdir_);
  }

  // The files that the server holds in its temporary directory, named or not.
  HeldFiles held_temporary_files() const { return held_files(tmpdir_, std::to_string(server_->pid())); }

  // The server's temporary directory holds nothing, and the server no file of it.
  void expect_no_temporary_files() {
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir_)) << "left in " << tmpdir_;
    EXPECT_EQ(held_temporary_files().files, 0u);
  }

  Response upload(std::string_view body, bool with_credentials = true, std::string headers = form_type()) {
    return with_credentials ? authorized("POST", "/v1/fileUpload", body, headers)
                            : send("POST", "/v1/fileUpload", headers, body);
  }

  // The whole exchange of a GET on a connection that the server closes after the reply.
  std::string raw_get(std::string_view target) {
    auto c = client();
    c.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.read_to_end();
  }

  // A raw reply cut after its head: the head (up to its last CRLF) and the body.
  static std::pair<std::string, std::string> split_head(const std::string& raw) {
    const std::size_t end = raw.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << raw;
    if (end == std::string::npos) return {raw, {}};
    return {raw.substr(0, end + 2), raw.substr(end + 4)};
  }

  void serve_file(std::string filename, std::vector<std::string> chunks, ::grpc::Status end = ::grpc::Status::OK) {
    FindFileInfoResponse found;
    found.mutable_file_info()->set_id("f1");
    found.mutable_file_info()->set_filename(std::move(filename));
    service_.reply("FindFileInfo", found);
    std::vector<std::string> messages;
    for (std::string& c : chunks) {
      DownloadFileResponse message;
      message.set_chunk(std::move(c));
      messages.push_back(message.SerializeAsString());
    }
    service_.on("DownloadFile", [messages, end](const RecordedCall&) {
      return ScriptedReply{.messages = messages, .status = end};
    });
  }

  // A file whose stream of 64 KiB chunks runs until the call is cancelled; the number of chunks
  // the user service has produced so far, over all calls.
  std::shared_ptr<std::atomic<std::size_t>> serve_endless_file(std::size_t chunk_size = 64 * 1024) {
    FindFileInfoResponse found;
    found.mutable_file_info()->set_filename("endless.bin");
    service_.reply("FindFileInfo", found);
    auto produced = std::make_shared<std::atomic<std::size_t>>(0);
    DownloadFileResponse message;
    message.set_chunk(std::string(chunk_size, 'e'));
    service_.on("DownloadFile", [produced, chunk = message.SerializeAsString()](const RecordedCall&) {
      return ScriptedReply{.generate = [produced, chunk](std::size_t) -> std::optional<std::string> {
        ++*produced;
        return chunk;
      }};
    });
    return produced;
  }

  std::filesystem::path tmpdir_;
};

// Every refusal of the form comes before authorization, in plain text, with nothing called, no
// log record and no temporary file left.
TEST_F(FilesE2e, RefusedFormsAnswerPlainText) {
  const std::string boundary(kBoundary);
  const std::string good_head = "--" + boundary + "\r\nContent-Disposition: form-data; name=file\r\n";
  struct Case {
    std::string headers;
    std::string body;
    unsigned status;
    std::string_view text;
  };
  const Case cases[] = {
      {"", form({file_part("a", "x")}), 400, "Could not find Content-Type header"},
      {"Content-Type: multipart\r\n", form({file_part("a", "x")}), 400, "Could not parse Content-Type header"},
      {"Content-Type: multipart/mixed; boundary=" + boundary + "\r\n", form({file_part("a", "x")}), 415,
       "ContentTypeIncompatible"},
      {"Content-Type: application/json\r\n", "{}", 415, "ContentTypeIncompatible"},
      {"Content-Type: multipart/form-data\r\n", form({file_part("a", "x")}), 400, "Multipart boundary is not found"},
      {form_type(), "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--" + boundary + "--", 400,
       "Content-Disposition header was not found when parsing a \"form-data\" field"},
      {form_type(), good_head + "Content-Type: multipart/mixed; boundary=in\r\n\r\n--in--\r\n--" + boundary + "--",
       400, "Nested multipart is not supported"},
      {form_type(), good_head + "\r\nunfinished", 400, "Multipart stream is incomplete"},
      {form_type(), good_head + "Broken header line\r\n\r\nx\r\n--" + boundary + "--", 400,
       "Error during field parsing"},
      {form_type(), good_head + "X-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\nx\r\n--" + boundary + "--", 400,
       "Payload error"},
      {form_type() + "Content-Encoding: gzip\r\n", "not gzip at all", 400, "Payload error"},
      // A file name goes to the user service as text: bytes that are none make the part malformed.
      {form_type(), form({file_part("caf\xe9.txt", "x")}), 400, "Error during field parsing"},
      {form_type(), form({file_part("\xed\xa0\x80", "x")}), 400, "Error during field parsing"},
  };
  for (const Case& c : cases) {
    const Response response = upload(c.body, false, c.headers);
    EXPECT_EQ(response.result_int(), c.status) << c.body.substr(0, 200);
    EXPECT_EQ(response.body(), c.text);
    EXPECT_EQ(field(response, "Content-Type"), "text/plain; charset=utf-8");
  }
  // Files spooled before the refusal are removed with it.
  const std::string spooled = "--" + boundary + "\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\n" +
                              std::string(100'000, 'a') + "\r\n";
  EXPECT_EQ(upload(spooled + "--" + boundary + "\r\nBroken\r\n\r\n").body(), "Error during field parsing");
  EXPECT_EQ(upload(spooled + good_head + "\r\n" + std::string(100'000, 'a')).body(), "Multipart stream is incomplete");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(traces("files").empty());
  expect_no_temporary_files();
}

// Each file is one UploadFile call of exactly two messages (its description, then its whole
// content); the first reply that describes a file answers, and the files after it are not sent.
TEST_F(FilesE2e, UploadsFilesUntilAReplyDescribesOne) {
  service_.on("UploadFile", [](const RecordedCall& call) {
    UploadFileRequest first;
    first.ParseFromString(call.requests.at(0));
    UploadFileResponse reply;
    if (first.file_info().filename() == "two.bin") {
      reply.mutable_file_info()->set_id("f2");
      reply.mutable_file_info()->set_length(first.file_info().length());
      reply.mutable_file_info()->set_filename("stored.bin");
    }
    return ScriptedReply{.messages = {reply.SerializeAsString()}};
  });
  // The second file spans several pieces of the send path; its bytes are all values.
  std::string large(2'500'000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
  const Response response = upload(form({file_part("one.txt", "abc"), {"form-data; name=note", "skipped"},
                                         file_part("two.bin", large), file_part("three.txt", "never")}));
  EXPECT_EQ(response.result_int(), 200) << response.body();
  EXPECT_EQ(field(response, "Content-Type"), "application/json");
  EXPECT_EQ(response.body(), R"({"fileInfo":{"id":"f2","length":2500000,"filename":"stored.bin"}})");
  const auto sent = calls();
  ASSERT_EQ(names(sent), (std::vector<std::string>{"UploadFile", "UploadFile"}));
  // The messages are exactly these: no content type of the part, no id, no creation time.
  EXPECT_EQ(sent[0].requests, (std::vector<std::string>{description("one.txt", 3), chunk("abc")}));
  ASSERT_EQ(sent[1].requests.size(), 2u);
  EXPECT_EQ(sent[1].requests[0], description("two.bin", 2'500'000));
  EXPECT_TRUE(sent[1].requests[1] == chunk(large)) << "the large chunk differs";
  for (const auto& call : sent) {
    ASSERT_NE(call.metadata_value("authorization"), nullptr);
    EXPECT_EQ(*call.metadata_value("authorization"), kAuthorization);
  }
  EXPECT_TRUE(traces("files").empty());
  expect_no_temporary_files();
}

// An empty file and a part without a file name are sent (the chunk empty, the name empty); a form
// whose replies describe nothing is answered 204; so is one without any "file" part, after
// authorization and without a call. Parts with other names, of any size, count against nothing.
TEST_F(FilesE2e, EmptyFilesAndFormsWithoutFiles) {
  service_.on("UploadFile", [](const RecordedCall&) { return ScriptedReply{.messages = {std::string()}}; });
  const Response empty = upload(form({file_part("empty.txt", ""), {"form-data; name=file", "z"}}));
  EXPECT_EQ(empty.result_int(), 204);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(field(empty, "Content-Type"), "<none>");
  const auto sent = calls();
  ASSERT_EQ(names(sent), (std::vector<std::string>{"UploadFile", "UploadFile"}));
  EXPECT_EQ(sent[0].requests, (std::vector<std::string>{description("empty.txt", 0), std::string("\x12\x00", 2)}));
  EXPECT_EQ(sent[1].requests, (std::vector<std::string>{description("", 1), chunk("z")}));

  const std::string big(kTotalLimit + 1, 's');
  const std::string others =
      form({{"form-data; name=\"File\"", "x"}, {"form-data; name=files; filename=f", big}, {"form-data; name=n", ""}});
  EXPECT_EQ(upload(others).result_int(), 204);
  EXPECT_EQ(upload(others, false).result_int(), 401);
  EXPECT_TRUE(calls().empty());
  expect_no_temporary_files();
}

// The "file" parts together may hold exactly the limit; one byte more is refused while reading;
// so is a form of more than 100 of them. A form is received and spooled whole before the
// credential is looked at.
TEST_F(FilesE2e, FormLimitsAndAuthorizationAfterSpooling) {
  const std::string half(kTotalLimit / 2, 'h');
  const Response at_limit = upload(form({file_part("a", half), file_part("b", half)}), false);
  EXPECT_EQ(at_limit.result_int(), 401);
  EXPECT_EQ(at_limit.body(), "Authorization is required");
  const Response past = upload(form({file_part("a", half), file_part("b", half + "!")}), false);
  EXPECT_EQ(past.result_int(), 400);
  EXPECT_EQ(past.body(), "Payload error");
  // Each "file" part holds a temporary file: a form may have 100 of them, not more.
  std::vector<Part> parts(100, file_part("f", "x"));
  EXPECT_EQ(upload(form(parts), false).result_int(), 401);
  parts.push_back(file_part("f", ""));
  const Response too_many = upload(form(parts), false);
  EXPECT_EQ(too_many.result_int(), 400);
  EXPECT_EQ(too_many.body(), "Payload error");
  EXPECT_TRUE(calls().empty());
  expect_no_temporary_files();
}

// A compressed form is decoded as it arrives; the limits count its decoded bytes.
TEST_F(FilesE2e, CompressedForms) {
  service_.on("UploadFile", [](const RecordedCall&) { return ScriptedReply{.messages = {std::string()}}; });
  const std::string content(300'000, 'c');
  const Response response =
      upload(gzip(form({file_part("c.txt", content)})), true, form_type() + "Content-Encoding: gzip\r\n");
  EXPECT_EQ(response.result_int(), 204) << response.body();
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].requests.at(1) == chunk(content));
  const Response past = upload(gzip(form({file_part("c.txt", std::string(kTotalLimit + 1, 'c'))})), true,
                               form_type() + "Content-Encoding: gzip\r\n");
  EXPECT_EQ(past.body(), "Payload error");
  EXPECT_TRUE(calls().empty());
  expect_no_temporary_files();
}

// Data that does not compress brings a few coded bytes per block beyond its content, far inside
// the slack that a coded form's bytes have beyond what they decode to: a file of 20 MiB of random
// bytes in a form coded by gzip or zstd at their fastest is read whole and sent.
TEST_F(FilesE2e, AnIncompressibleFileInACompressedFormIsReadWhole) {
  service_.on("UploadFile", [](const RecordedCall& call) {
    UploadFileRequest first;
    first.ParseFromString(call.requests.at(0));
    UploadFileResponse reply;
    reply.mutable_file_info()->set_id("r1");
    reply.mutable_file_info()->set_length(first.file_info().length());
    return ScriptedReply{.messages = {reply.SerializeAsString()}};
  });
  std::string random(20 * 1024 * 1024, '\0');
  std::mt19937_64 rng(20);
  for (char& byte : random) byte = static_cast<char>(rng());
  const std::string body = form({file_part("r.bin", random)});
  const std::pair<std::string, std::string> coded[] = {{"gzip", gzip(body, 1)}, {"zstd", zstd(body, 1)}};
  for (const auto& [coding, bytes] : coded) {
    const Response response = upload(bytes, true, form_type() + "Content-Encoding: " + coding + "\r\n");
    EXPECT_EQ(response.result_int(), 200) << coding << ": " << response.body();
    EXPECT_EQ(response.body(), R"({"fileInfo":{"id":"r1","length":20971520,"filename":""}})") << coding;
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 1u) << coding;
    EXPECT_TRUE(sent[0].requests.at(1) == chunk(random)) << coding << ": the file differs";
  }
  expect_no_temporary_files();
}

// However far its coding could take it, a form decodes to at most 1 MiB plus 1,032 bytes for each
// coded byte, the most that deflate reaches: the files' limit in zeros, as tightly packed as zlib
// can, is read whole (and then refused for want of credentials), while 4 MiB of zeros in zstd or
// brotli, which pack them further, are refused on the way.
TEST_F(FilesE2e, ACompressedFormInflatesNoFurtherThanDeflateCan) {
  const std::string at_limit = form({file_part("z", std::string(kTotalLimit, '\0'))});
  const std::string four_mib = form({file_part("z", std::string(4 * 1024 * 1024, '\0'))});
  struct Case {
    std::string coding;
    std::string body;
    unsigned status;
    std::string_view text;
  };
  const Case cases[] = {
      {"gzip", gzip(at_limit), 401, "Authorization is required"},
      {"deflate", raw_deflate(at_limit), 401, "Authorization is required"},
      {"zstd", zstd(four_mib), 400, "Payload error"},
      {"br", brotli(four_mib), 400, "Payload error"},
  };
  ASSERT_LT(cases[0].body.size(), at_limit.size() / 1000) << "not packed near deflate's best";
  for (const Case& c : cases) {
    const Response response = upload(c.body, false, form_type() + "Content-Encoding: " + c.coding + "\r\n");
    EXPECT_EQ(response.result_int(), c.status) << c.coding;
    EXPECT_EQ(response.body(), c.text) << c.coding;
  }
  expect_no_temporary_files();
}

// Each part costs the reading of its head, a compressed one next to nothing received: a form holds
// 1,000 parts at most, its files among them, whatever its coding.
TEST_F(FilesE2e, AFormHoldsAThousandPartsAtMost) {
  std::vector<Part> parts(100, file_part("f", "x"));
  parts.resize(1000, Part{"form-data; name=other", ""});
  const std::string most = form(parts);
  parts.push_back(Part{"form-data; name=other", ""});
  const std::string past = form(parts);
  for (const bool coded : {false, true}) {
    SCOPED_TRACE(coded ? "zstd" : "plain");
    const std::string headers = form_type() + (coded ? "Content-Encoding: zstd\r\n" : "");
    EXPECT_EQ(upload(coded ? zstd(most) : most, false, headers).result_int(), 401);
    const Response refused = upload(coded ? zstd(past) : past, false, headers);
    EXPECT_EQ(refused.result_int(), 400);
    EXPECT_EQ(refused.body(), "Payload error");
  }
  EXPECT_TRUE(calls().empty());
  expect_no_temporary_files();
}

// A failed UploadFile call answers with its status; the remaining files are not sent.
TEST_F(FilesE2e, AFailedUploadAnswersWithItsStatus) {
  service_.fail("UploadFile", ::grpc::StatusCode::PERMISSION_DENIED, "not yours");
  const Response response = upload(form({file_part("a", "1"), file_part("b", "2")}));
  EXPECT_EQ(response.result_int(), 403);
  EXPECT_EQ(response.body(), "not yours");
  EXPECT_EQ(names(calls()), std::vector<std::string>{"UploadFile"});
  expect_no_temporary_files();
}

// A form holds at most 100 temporary files, a hundredth of the 10,000 that all forms together may
// hold: beside ten forms that each hold their most and keep their rate, a real upload goes
// through. It takes a hundred such forms to fill the server: the form that would pass the 10,000
// is refused with 503 and its connection closed, before the credential is looked at, and the
// files of the others stay theirs. Once they are gone, uploads go through again.
TEST_F(FilesE2e, NoFewFormsHoldAllTheServersFiles) {
  service_.on("UploadFile", [](const RecordedCall&) { return ScriptedReply{.messages = {std::string()}}; });
  // Forms of the most files allowed, whose last part is read past.
  std::string hundred;
  for (int i = 0; i < 100; ++i) {
    hundred += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=file; filename=e\r\n\r\n\r\n";
  }
  HeldForms holding(port_, hundred + "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=pad\r\n\r\n");
  auto holds = [&](std::size_t files) { return [this, files] { return held_temporary_files().files >= files; }; };
  holding.open(10);
  ASSERT_TRUE(holding.wait_for(holds(1000))) << held_temporary_files().files;
  EXPECT_EQ(upload(form({file_part("real", "1")})).result_int(), 204);
  EXPECT_EQ(names(calls()), std::vector<std::string>{"UploadFile"});

  holding.open(100);
  ASSERT_TRUE(holding.wait_for(holds(10'000))) << held_temporary_files().files;
  HttpClient refused = client();
  refused.send(chunked_form_head() + chunk_of(form({file_part("one", "1")})) + "0\r\n\r\n");
  const std::string all = refused.read_to_end();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 503 ")) << all.substr(0, 300);
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all.substr(0, 300);
  EXPECT_EQ(held_temporary_files().files, 10'000u);
  EXPECT_EQ(holding.finish(), std::vector<std::string>(100, "Authorization is required"));
  expect_no_temporary_files();
  EXPECT_EQ(upload(form({file_part("one", "1")})).result_int(), 204);
  EXPECT_EQ(names(calls()), std::vector<std::string>{"UploadFile"});
  expect_no_temporary_files();
}

// A server whose descriptor limit is 2,000 (its files are then named, and hold a descriptor only
// while they are written or read) keeps a quarter of what the rest of the process leaves for
// temporary files, not what the connections leave (192 at any limit up to 25,256): 300 forms
// that each write a file leave room for a real upload beside them.
class FilesWithFewDescriptors : public FilesE2e {
 protected:
  void SetUp() override {
    descriptor_limit_ = 2000;
    FilesE2e::SetUp();
  }

  // The server's descriptors open on its temporary directory, from /proc.
  std::size_t temp_descriptors() const { return descriptors_into(tmpdir_, std::to_string(server_->pid())); }
};

TEST_F(FilesWithFewDescriptors, TemporaryFilesHaveAShareOfTheDescriptorLimit) {
  service_.on("UploadFile", [](const RecordedCall&) { return ScriptedReply{.messages = {std::string()}}; });
  HeldForms writing(port_, "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=file; filename=w\r\n\r\n");
  writing.open(300);
  ASSERT_TRUE(writing.wait_for([this] { return temp_descriptors() >= 300; })) << temp_descriptors();
  EXPECT_EQ(upload(form({file_part("real", "1")})).result_int(), 204);
  EXPECT_EQ(names(calls()), std::vector<std::string>{"UploadFile"});
  EXPECT_EQ(writing.finish(), std::vector<std::string>(300, "Authorization is required"));
  expect_no_temporary_files();
}

// An upload must bring 1 KiB/s over every 10 s window once 10 s have passed from the end of its
// head: a form that trickles a byte every few seconds is answered 408 and closed, its file
// removed, and so is one that trickles after a burst of 120 KB (which would pay for two minutes
// of the rate on average): within 30 s. A steady 16 KiB/s upload of 240 KiB goes through.
TEST_F(FilesE2e, AnUploadBelowItsMinimumRateIsRefused) {
  service_.on("UploadFile", [](const RecordedCall& call) {
    UploadFileRequest first;
    first.ParseFromString(call.requests.at(0));
    UploadFileResponse reply;
    *reply.mutable_file_info() = first.file_info();
    return ScriptedReply{.messages = {reply.SerializeAsString()}};
  });
  const std::string body = form({file_part("steady.bin", std::string(240 * 1024, 's'))});
  const std::string head = "POST /v1/fileUpload HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kAuthorization) +
                           "\r\n" + form_type() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  constexpr std::size_t kBurst = 120'000;
  HttpClient trickle = client();
  trickle.send(head + body.substr(0, 200));
  HttpClient burst = client();
  const auto burst_began = std::chrono::steady_clock::now();
  burst.send(head + body.substr(0, kBurst));
  HttpClient steady = client();
  steady.send(head);
  // 16 KiB a second on one connection, a byte every 2 s on another and a byte a second after the
  // burst on the third: long past the grace, far below the rate (the server may have closed the
  // slow ones by then).
  bool trickling = true;
  bool bursting = true;
  auto drip = [&](HttpClient& c, bool& open, std::size_t at) {
    if (!open) return;
    try {
      c.send(body.substr(at, 1));
    } catch (const std::exception&) {
      open = false;
    }
  };
  for (std::size_t at = 0, step = 0; at < body.size(); at += 16 * 1024, ++step) {
    steady.send(body.substr(at, 16 * 1024));
    if (step % 2 == 1) drip(trickle, trickling, 200 + step / 2);
    drip(burst, bursting, kBurst + step);
    std::this_thread::sleep_for(1s);
  }
  const Response done = steady.read();
  EXPECT_EQ(done.result_int(), 200) << done.body();
  EXPECT_EQ(done.body(), R"({"fileInfo":{"id":"","length":245760,"filename":"steady.bin"}})");
  for (std::size_t step = 100; bursting && std::chrono::steady_clock::now() - burst_began < 30s; ++step) {
    drip(burst, bursting, kBurst + step);
    std::this_thread::sleep_for(1s);
  }
  for (HttpClient* slow : {&trickle, &burst}) {
    const std::string all = slow->read_to_end();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 408 ")) << all.substr(0, 300);
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all.substr(0, 300);
  }
  EXPECT_EQ(names(calls()), std::vector<std::string>{"UploadFile"});
  expect_no_temporary_files();
}

// A server that is killed while it spools leaves nothing behind where its files have no name;
// where they have one, what it leaves is named as docs/limits.md says, so that it can be found.
TEST_F(FilesE2e, AKilledServerLeavesOnlyFilesNamedAsDocumented) {
  HttpClient spooling = client();
  spooling.send("POST /v1/fileUpload HTTP/1.1\r\nHost: x\r\n" + form_type() + "Content-Length: 100000\r\n\r\n--" +
                std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=file; filename=k\r\n\r\n" +
                std::string(50'000, 'k'));
  bool spooled = false;
  for (int i = 0; i < 500 && !spooled; ++i) {
    spooled = held_temporary_files().bytes >= 49'000;
    if (!spooled) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(spooled);
  const bool named = !std::filesystem::is_empty(tmpdir_);
  server_->signal(SIGKILL);
  ASSERT_TRUE(server_->wait());
  for (const auto& entry : std::filesystem::directory_iterator(tmpdir_)) {
    EXPECT_TRUE(named) << entry.path();
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.starts_with("vantor-upload-") && name.size() == 20) << name;
  }
}

// The download needs no credentials and sends none; each non-empty chunk is one HTTP chunk, the
// name goes into the header quoted, and no Content-Length is given.
TEST_F(FilesE2e, DownloadStreamsChunksUnderTheStoredName) {
  serve_file("a b;c.txt", {"abc", "", "defg"});
  const auto [head, body] = split_head(raw_get("/v1/files/f%2F1"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename=\"a b;c.txt\"\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(body, "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  const auto sent = calls();
  ASSERT_EQ(names(sent), (std::vector<std::string>{"FindFileInfo", "DownloadFile"}));
  EXPECT_EQ(sent[0].requests.at(0), field1("f/1"));
  EXPECT_EQ(sent[1].requests.at(0), field1("f/1"));
  for (const auto& call : sent) EXPECT_EQ(call.metadata_value("authorization"), nullptr);
  expect_trace("files", "get(f/1)");
  EXPECT_TRUE(server_->wait_for_stderr("[DEBUG vantor_rest_server::v1::files] Terminating\n", 5s)) << server_->err();

  // A stream without any message is an empty body, properly ended.
  serve_file("empty", {});
  const std::string empty = raw_get("/v1/files/e");
  EXPECT_TRUE(empty.starts_with("HTTP/1.1 200 OK\r\n")) << empty;
  EXPECT_TRUE(empty.ends_with("\r\n\r\n0\r\n\r\n")) << empty;
}

// A stored name is the uploader's text: it reaches the header such that it cannot add parameters
// of its own; a name that no header can carry refuses the reply.
TEST_F(FilesE2e, StoredNamesThatAHeaderCannotCarry) {
  struct NameCase {
    std::string filename;
    std::string disposition;
  };
  const NameCase cases[] = {
      {"report.pdf", "attachment; filename=report.pdf"},
      {"a\"b; filename*=UTF-8''x.exe", "attachment; filename=\"a\\\"b; filename*=UTF-8''x.exe\""},
      {"caf\xC3\xA9 \\.txt", "attachment; filename=\"caf\xC3\xA9 \\\\.txt\"; filename*=UTF-8''caf%C3%A9%20%5C.txt"},
  };
  for (const NameCase& c : cases) {
    serve_file(c.filename, {"x"});
    const Response named = get("/v1/files/f1");
    EXPECT_EQ(named.result_int(), 200);
    EXPECT_EQ(field(named, "Content-Disposition"), c.disposition);
    EXPECT_EQ(named.body(), "x");
  }
  serve_file("evil\r\nSet-Cookie: a=b", {"x"});
  const Response crlf = get("/v1/files/f1");
  EXPECT_EQ(crlf.result_int(), 500);
  EXPECT_EQ(crlf.body(), "failed to parse header value");
  EXPECT_EQ(field(crlf, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(field(crlf, "Set-Cookie"), "<none>");
}

TEST_F(FilesE2e, DownloadOfAFileThatIsNotThere) {
  service_.fail("FindFileInfo", ::grpc::StatusCode::NOT_FOUND, "no such file");
  const Response missing = get("/v1/files/nope");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "no such file");
  service_.reply("FindFileInfo", FindFileInfoResponse());
  EXPECT_EQ(get("/v1/files/nope").result_int(), 500);
  EXPECT_EQ(names(calls()), (std::vector<std::string>{"FindFileInfo", "FindFileInfo"}));
  expect_trace("files", "get(nope)");
}

// A stream that fails after two chunks: the client gets them, then the connection ends without
// the closing chunk, so it cannot take the truncated file for the whole one.
TEST_F(FilesE2e, AStreamThatFailsTruncatesTheTransfer) {
  serve_file("f.bin", {"one", "two"}, ::grpc::Status(::grpc::StatusCode::INTERNAL, "disk on fire"));
  const std::string raw = raw_get("/v1/files/f1");
  ASSERT_NE(raw.find("\r\n\r\n"), std::string::npos) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n3\r\none\r\n3\r\ntwo\r\n")) << raw;
}

// An HTTP/1.0 client's body ends at the close, so only the way the connection ends tells a whole
// file from a truncated one: an orderly close after the last byte, a reset after a failure.
TEST_F(FilesE2e, AnHttp10ClientSeesAFailedStreamAsAResetConnection) {
  struct Case {
    std::string_view what;
    ::grpc::Status end;
    boost::system::error_code ending;
  };
  const Case cases[] = {
      {"complete", ::grpc::Status::OK, boost::asio::error::eof},
      {"failed", ::grpc::Status(::grpc::StatusCode::INTERNAL, "disk on fire"), boost::asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve_file("f.bin", {"one", "two"}, c.end);
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    timeval limit{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /v1/files/f1 HTTP/1.0\r\n\r\n")));
    std::string raw;
    boost::system::error_code ec;
    for (char buffer[4096]; !ec;) raw.append(buffer, socket.read_some(boost::asio::buffer(buffer), ec));
    EXPECT_EQ(ec, c.ending) << ec.message();
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    // A reset may drop what was still unsent; it never adds anything.
    const std::string body = split_head(raw).second;
    EXPECT_TRUE(std::string_view("onetwo").starts_with(body)) << body;
    if (c.end.ok()) {
      EXPECT_EQ(body, "onetwo");
    }
  }
}

// An HTTP/1.0 client knows no chunked coding: it gets the content as it is, ended by the close.
TEST_F(FilesE2e, AnHttp10ClientGetsTheBodyUnframedToTheClose) {
  for (const std::string_view connection : {"", "Connection: keep-alive\r\n"}) {
    serve_file("f.bin", {"abc", "", "0\r\n\r\n", "defg"});
    auto c = client();
    c.send("GET /v1/files/f1 HTTP/1.0\r\n" + std::string(connection) + "\r\n");
    const auto [head, body] = split_head(c.read_to_end());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(body, "abc0\r\n\r\ndefg");
  }
}

// Waits until the user service has seen `count` cancelled calls; false after ten seconds.
bool wait_for_cancelled(const fakes::FakeUserService& service, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service.cancelled_calls() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return service.cancelled_calls() == count;
}

// A client that leaves while the user service is between two chunks cancels the stream then, not
// when (if ever) the next chunk comes.
TEST_F(FilesE2e, AClientThatLeavesDuringAStallCancelsTheStreamAtOnce) {
  FindFileInfoResponse found;
  found.mutable_file_info()->set_filename("stalled.bin");
  service_.reply("FindFileInfo", found);
  DownloadFileResponse first;
  first.set_chunk("first");
  service_.on("DownloadFile", [first](const RecordedCall&) {
    return ScriptedReply{.messages = {first.SerializeAsString(), first.SerializeAsString()}, .interval = 60s};
  });
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /v1/files/f1 HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string reply;
    while (reply.find("5\r\nfirst\r\n") == std::string::npos) {
      char buffer[512];
      reply.append(buffer, socket.read_some(boost::asio::buffer(buffer)));
    }
  }
  EXPECT_TRUE(wait_for_cancelled(service_, 1));
  EXPECT_TRUE(server_->wait_for_stderr("[DEBUG vantor_rest_server::v1::files] Terminating\n", 5s));
}

// Waits until the user service has produced at least `at_least` chunks and then stopped (for half a
// second; at most thirty seconds in all); the chunks produced.
std::size_t wait_until_stalled(const std::atomic<std::size_t>& produced, std::size_t at_least) {
  std::size_t seen = 0;
  for (int quiet = 0, round = 0; quiet < 5 && round < 300; ++round) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = produced;
    quiet = now == seen && now >= at_least ? quiet + 1 : 0;
    seen = now;
  }
  return seen;
}

// A client that reads nothing holds the user service back: the server takes the stream's next
// chunk only once the last one is written, so what the service can send is bounded by the
// stream's window and the sockets' buffers, not by the file.
TEST_F(FilesE2e, AClientThatDoesNotReadHoldsTheUserServiceBack) {
  const auto produced = serve_endless_file();
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  boost::asio::write(socket, boost::asio::buffer(std::string("GET /v1/files/f1 HTTP/1.1\r\nHost: x\r\n\r\n")));
  const std::size_t seen = wait_until_stalled(*produced, 1);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen * 64 * 1024, std::size_t{32} << 20) << seen << " chunks produced for a client that reads nothing";
  socket.close();
  EXPECT_TRUE(wait_for_cancelled(service_, 1));
}

// Resident memory of a process, in KiB.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Stalled downloads: `clients` connections that ask for the endless file and read nothing, kept
// open until the test drops them.
std::vector<boost::asio::ip::tcp::socket> stall_downloads(boost::asio::io_context& context, unsigned short port,
                                                          int clients) {
  std::vector<boost::asio::ip::tcp::socket> sockets;
  for (int i = 0; i < clients; ++i) {
    auto& socket = sockets.emplace_back(context);
    socket.open(boost::asio::ip::tcp::v4());
    // A small receive buffer: the transfer stalls soon, with little in the sockets.
    socket.set_option(boost::asio::socket_base::receive_buffer_size(16 * 1024));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /v1/files/f1 HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  return sockets;
}

// Downloads need no credentials, so anyone can open many and read nothing: each holds only the
// stream's window and a short backlog beside the chunk being written, not a large part of the
// file, whatever size of chunk the user service sends. The growth is taken once they have stalled:
// the blocks that their chunks passed through on the way are back with the system by then, not
// seconds later.
TEST_F(FilesE2e, StalledDownloadsHoldLittleMemoryEach) {
  struct Case {
    std::size_t chunk;
    int clients;
    std::size_t stalled_at;  // chunks produced per download once it has stalled, at least
    long bound_kib;  // per download: the chunk being written, the window, the backlog and the allocator's slack
  };
  const Case cases[] = {
      {64 * 1024, 40, 1, 640},
      // Large chunks take a while to pass: the second is produced only once the server has taken
      // the first. Before the server counted the chunk still arriving, one waited whole beside
      // the one being written: more than twice the chunk size each (4.4 MiB). While a message's
      // room grew by doubling, the blocks it left behind stayed resident for seconds: 2.7 to 2.9
      // MiB each.
      {2 * 1024 * 1024, 20, 2, 2400},
  };
  // Every worker has allocated for a download before the figure to compare with is taken.
  serve_file("warm.bin", {std::string(256 * 1024, 'w')});
  for (int i = 0; i < 16; ++i) ASSERT_EQ(get("/v1/files/w").result_int(), 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    const long idle = resident_kib(server_->pid());
    ASSERT_GT(idle, 0);
    const auto produced = serve_endless_file(c.chunk);
    boost::asio::io_context context;
    std::vector<boost::asio::ip::tcp::socket> sockets = stall_downloads(context, port_, c.clients);
    wait_until_stalled(*produced, static_cast<std::size_t>(c.clients) * c.stalled_at);
#ifndef VANTOR_SERVER_SANITIZED
    // A second for what the last transfers leave in passing, far less than freed pages that the
    // allocator keeps would take to go back.
    long grown = resident_kib(server_->pid()) - idle;
    for (int i = 0; i < 5 && grown >= c.clients * c.bound_kib; ++i) {
      std::this_thread::sleep_for(200ms);
      grown = std::min(grown, resident_kib(server_->pid()) - idle);
    }
    EXPECT_LT(grown, c.clients * c.bound_kib) << grown << " KiB for " << c.clients << " stalled downloads";
#endif
    const int cancelled_before = service_.cancelled_calls();
    sockets.clear();
    EXPECT_TRUE(wait_for_cancelled(service_, cancelled_before + c.clients));
  }
}

// What the kernel holds unsent in the server's socket of the connection from `client_port` (the
// send queue that /proc/net/tcp lists: bytes written and not yet acknowledged, which a client that
// reads nothing has acknowledged all but the unsent of); nullopt when there is no such socket.
std::optional<std::size_t> server_send_queue(unsigned short server_port, unsigned short client_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto port_of = [](const std::string& address) {
      return static_cast<unsigned short>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port_of(local) == server_port && port_of(remote) == client_port) {
      return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return std::nullopt;
}

// A client that reads a download slowly or not at all leaves little of it in the kernel: the
// server's socket takes more only while less than 64 KiB of it waits unsent (more would stay with
// the client's stalled transfer: its send buffer grows to megabytes), whatever the size of the
// chunks. Once the client reads again, the transfer goes on.
TEST_F(FilesE2e, AStalledDownloadLeavesLittleUnsentInTheKernel) {
  for (const std::size_t chunk : {std::size_t{64 * 1024}, std::size_t{2 * 1024 * 1024}}) {
    SCOPED_TRACE(chunk);
    const auto produced = serve_endless_file(chunk);
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.open(boost::asio::ip::tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /v1/files/f1 HTTP/1.1\r\nHost: x\r\n\r\n")));
    wait_until_stalled(*produced, 1);
    const std::optional<std::size_t> unsent = server_send_queue(port_, socket.local_endpoint().port());
    ASSERT_TRUE(unsent.has_value());
    EXPECT_LE(*unsent, std::size_t{128 * 1024});
    std::string some(8 * chunk, '\0');
    boost::asio::read(socket, boost::asio::buffer(some));
    const int cancelled_before = service_.cancelled_calls();
    socket.close();
    EXPECT_TRUE(wait_for_cancelled(service_, cancelled_before + 1));
  }
}

// A client that goes away during the transfer cancels the stream at the user service.
TEST_F(FilesE2e, AClientThatLeavesCancelsTheStream) {
  serve_endless_file();
  {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(socket, boost::asio::buffer(std::string("GET /v1/files/f1 HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string some(256 * 1024, '\0');
    boost::asio::read(socket, boost::asio::buffer(some));
  }
  EXPECT_TRUE(wait_for_cancelled(service_, 1));
  EXPECT_TRUE(server_->wait_for_stderr("[DEBUG vantor_rest_server::v1::files] Terminating\n", 5s));
}

}  // namespace
}  // namespace vantor::server::testing
