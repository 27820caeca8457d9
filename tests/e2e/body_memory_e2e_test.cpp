// The memory and time that request bodies cost, through the real binary: upload forms that inflate
// as far as their coding allows draw on the same process-wide budget as JSON bodies, and what they
// took goes back to the system once their clients have left; decoding stops where a form's limits
// end and where its client has gone, and decoders are counted before they are made; the documents
// read from JSON bodies and the frames of WebSocket clients draw on the budget too. Figures come
// from /proc; every wait is bounded and only a bound is asserted.
#include "empty_streams.h"
#include "encoders.h"
#include "held_files.h"
#include "json_text.h"
#include "raw_client.h"
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace vantor::server::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// The server's budget for bodies in memory (docs/limits.md).
constexpr std::size_t kBodyBudget = 64 * kMiB;

std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The bytes of the process's anonymous memory that transparent huge pages back.
std::size_t anon_huge_pages(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("AnonHugePages:")) return std::stoull(line.substr(14)) * 1024;
  }
  return 0;
}

// The CPU time that the process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses: utime and stime are the 12th and
  // 13th of them.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The minor page faults of the process so far: each a page it wrote or read for the first time
// (or for the first time since giving it back), backed then by the kernel.
std::uint64_t minor_faults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // minflt is the 8th field after the command name.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 1; i <= 8 && fields >> field; ++i) {
  }
  return std::stoull(field);
}

// The bytes that the process has handed to write(2) and its kin (its temporary files' content;
// sockets are written with sendmsg, which is not counted here).
std::uint64_t written_bytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("wchar:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Polls `done` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A zstd block header: its size, its type (0 raw, 1 RLE) and whether it is the frame's last.
std::string block_header(std::uint32_t size, unsigned type) {
  const std::uint32_t value = size << 3 | type << 1;
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value >> 16)};
}

// The start of a zstd frame with an 8 MiB window (the largest the server accepts), or one of
// 2^window_log bytes, that carries a form's first part, named "other" (or `part_head` when given),
// and then its content in units of 1 KiB that each decode to 1 MiB and the padding: RLE blocks of
// 128 KiB (or of the window, when smaller) and a raw block of padding. That is within the 1,032
// bytes that a byte received may decode to, and the stream never ends.
std::string inflating_form(std::string_view boundary, std::size_t units,
                           std::string_view part_head = "Content-Disposition: form-data; name=\"other\"",
                           unsigned window_log = 23) {
  std::string frame("\x28\xB5\x2F\xFD", 4);
  frame += '\x00';                                       // no checksum, no content size, a window descriptor
  frame += static_cast<char>((window_log - 10) << 3);  // window: 2^(10 + exponent) bytes
  const std::string head = "--" + std::string(boundary) + "\r\n" + std::string(part_head) + "\r\n\r\n";
  frame += block_header(static_cast<std::uint32_t>(head.size()), 0) + head;
  const std::uint32_t block = std::min<std::uint32_t>(128 * 1024, 1u << window_log);
  const std::size_t runs = 8 * 128 * 1024 / block;
  const std::size_t padding = 1024 - runs * 4 - 3;
  for (std::size_t unit = 0; unit < units; ++unit) {
    for (std::size_t run = 0; run < runs; ++run) frame += block_header(block, 1) + "o";
    frame += block_header(static_cast<std::uint32_t>(padding), 0) + std::string(padding, 'o');
  }
  return frame;
}

// A request of the given head fields whose body is `body`, sent as one chunk, and never its last.
std::string unfinished_request(std::string_view head, std::string_view body) {
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  return std::string(head) + "Transfer-Encoding: chunked\r\n\r\n" + size_line + std::string(body) + "\r\n";
}

constexpr std::string_view kZstdFormHead =
    "POST /v1/fileUpload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0und\r\n"
    "Content-Encoding: zstd\r\n";

class BodyMemoryE2e : public ServerFixture {
 protected:
  void SetUp() override {
    tmpdir_ = testing::make_scratch_directory("vantor-memory");
    service_.reply("Noop", user::v1::NoopResponse());
    start({"-s"}, {{"TMPDIR", tmpdir_.string()}});
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(tmpdir_);
  }

  std::filesystem::path tmpdir_;
};

// Twelve clients without credentials each send a form that decodes to 8 MiB and wait:
// each holds a decoder with an 8 MiB window, so the budget takes seven or so of them and refuses
// the rest with 503, closing their connections. Once the clients have gone, the process returns
// to within 20 MB of where it was.
TEST_F(BodyMemoryE2e, InflatingFormsDrawOnTheBudgetAndTheirMemoryComesBack) {
  constexpr std::size_t kClients = 12;
  constexpr std::size_t kHeldAtMost = kBodyBudget / (8 * kMiB);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/health").result_int(), 200);
  const std::size_t before = resident_bytes(server_->pid());

  const std::string request = unfinished_request(kZstdFormHead, inflating_form("b0und", 8));
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send_all(request));
  }
  std::size_t refused = 0;
  std::size_t peak = 0;
  const auto settled = [&] {
    refused = 0;
    for (auto& client : clients) refused += client->poll() ? 1 : 0;
    peak = std::max(peak, resident_bytes(server_->pid()));
    return refused >= kClients - kHeldAtMost && peak > before + 40 * kMiB;
  };
  EXPECT_TRUE(eventually(settled, 30s)) << refused << " refused";
  for (auto& client : clients) {
    if (!client->poll()) continue;
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 503 ")) << client->received();
    EXPECT_NE(client->received().find("no memory left for the payload"), std::string::npos);
  }
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(peak, before + kBodyBudget + 32 * kMiB) << "from " << before;
  clients.clear();
  std::size_t after = 0;
  EXPECT_TRUE(eventually([&] { return (after = resident_bytes(server_->pid())) < before + 20 * 1000 * 1000; }, 60s))
      << after << " bytes resident, " << before << " before, " << peak << " at the peak";
#endif
  // Nothing was spooled, and the server serves on.
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir_));
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

// A metrics stream's upgrade and, in the same packet, the 14-byte header of a masked text frame
// that announces the largest payload allowed, 64 KiB: no token, and nothing more yet.
std::string upgrade_and_frame_header() {
  std::string bytes =
      "GET /v1/teams/t/metricsStream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  bytes += "\x81\xFF";
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((std::uint64_t{65'536} >> shift) & 0xFF);
  bytes += std::string(4, '\0');  // the mask key: the payload goes as it is
  return bytes;
}

// Large JSON bodies, plain and gzip-coded, grow in room that their worker keeps: one after another
// on one connection (one worker), each is written into pages already there, neither copied as it
// grows nor into pages fresh from the kernel (a 2 MB body grown by reallocation faulted in some 800
// pages, 3 MiB of blocks too large for the allocator to keep). The replies (401: no credentials)
// are small. A document of one small team and blanks holds next to nothing; one whose name is a
// 2 MB string is written into the pages that the string before it took (the sanitizers' allocator
// maps each such block afresh).
TEST_F(BodyMemoryE2e, LargeBodiesAreWrittenIntoPagesTheirWorkerKeeps) {
  constexpr int kBodies = 10;
  const std::string blanks = R"({"team":{"name":"x"}})" + std::string(2'000'000, ' ');
  const std::string name = R"({"team":{"name":")" + std::string(2'000'000, 'n') + R"("}})";
  struct Case {
    const char* what;
    std::string coding;
    std::string sent;
  };
  std::vector<Case> cases = {{"blanks", "", blanks}, {"blanks", "gzip", gzip(blanks)}};
#if !defined(VANTOR_SERVER_SANITIZED)
  cases.push_back({"a 2 MB name", "", name});
  cases.push_back({"a 2 MB name", "gzip", gzip(name)});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.coding.empty() ? ", plain" : ", " + c.coding));
    std::string request = "POST /v1/teams HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!c.coding.empty()) request += "Content-Encoding: " + c.coding + "\r\n";
    request += "Content-Length: " + std::to_string(c.sent.size()) + "\r\n\r\n" + c.sent;
    HttpClient connection = client();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(connection.exchange(request).result_int(), 401);  // the room is made
    const std::uint64_t before = minor_faults(server_->pid());
    for (int i = 0; i < kBodies; ++i) EXPECT_EQ(connection.exchange(request).result_int(), 401);
    const std::uint64_t per_body = (minor_faults(server_->pid()) - before) / kBodies;
    EXPECT_LT(per_body, 64u) << "pages faulted in per body of 2 MB";
  }
}

// Clients upgrade and send a frame header announcing 64 KiB: the server holds what has arrived,
// not what was announced (about 13 KB per upgraded connection, 80 KB when the announced payload
// was reserved). Then each sends 64,000 bytes of the payload: 1,100 such frames are more than the
// body budget holds, so the server closes the connections it has no room for, and grows by no
// more than the budget.
TEST_F(BodyMemoryE2e, FramesHoldWhatHasArrivedAndDrawOnTheBudget) {
  constexpr std::size_t kClients = 1'100;
  constexpr std::size_t kHeldAtMost = kBodyBudget / (64 * 1024);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/health").result_int(), 200);
  const std::size_t before = resident_bytes(server_->pid());

  const std::string opening = upgrade_and_frame_header();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send_all(opening));
  }
  const auto all_upgraded = [&] {
    return std::all_of(clients.begin(), clients.end(), [](auto& client) {
      client->poll();
      return client->received().find("\r\n\r\n") != std::string::npos;
    });
  };
  ASSERT_TRUE(eventually(all_upgraded, 30s));
  for (auto& client : clients) ASSERT_TRUE(client->received().starts_with("HTTP/1.1 101 ")) << client->received();
  std::this_thread::sleep_for(500ms);
  const std::size_t upgraded = resident_bytes(server_->pid());
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(upgraded, before + kClients * 24 * 1000) << "from " << before;
#endif

  const std::string payload(64'000, 'p');
  for (auto& client : clients) client->send_all(payload);  // a refused client may find it reset
  std::size_t closed = 0;
  std::size_t peak = upgraded;
  const auto refused = [&] {
    closed = 0;
    for (auto& client : clients) closed += client->poll() ? 1 : 0;
    peak = std::max(peak, resident_bytes(server_->pid()));
    return closed >= kClients - kHeldAtMost;
  };
  EXPECT_TRUE(eventually(refused, 30s)) << closed << " closed";
  // Closed without a Close frame: nothing came after the 101.
  for (auto& client : clients) {
    if (client->poll()) {
      EXPECT_TRUE(client->received().ends_with("\r\n\r\n"));
    }
  }
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(peak, upgraded + kBodyBudget + 16 * kMiB) << "from " << upgraded;
#endif
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

// A 2 MB body of 690,000 empty strings would read into 22 MB of strings. Thirty-two clients without
// credentials send one each at once: a document may not take its request past an eighth of the
// body budget, so each is refused with 400 when its list is to be allocated (or with 503 when the
// budget has no room for the bodies' text), the server grows by far less than their documents
// would take (over 260 MB when they were not counted) and answers meanwhile.
TEST_F(BodyMemoryE2e, DocumentsReadFromBodiesDrawOnTheBudget) {
  constexpr std::size_t kClients = 32;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/health").result_int(), 200);
  const std::size_t before = resident_bytes(server_->pid());

  std::string body = R"({"team":{"memberAccountIds":[)";
  for (std::size_t i = 0; i < 690'000; ++i) body += i == 0 ? R"("")" : R"(,"")";
  body += "]}}";
  const std::string request = "POST /v1/teams HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::atomic<std::size_t> peak = before;
  std::atomic<bool> sampling = true;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), resident_bytes(server_->pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port_));
  std::vector<std::thread> senders;
  for (auto& client : clients) senders.emplace_back([&client, &request] { client->send_all(request); });
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(get("/v1/health").result_int(), 200);

  std::size_t answered = 0;
  const auto all_answered = [&] {
    answered = 0;
    for (auto& client : clients) {
      client->poll();
      answered += client->received().find("\r\n\r\n") != std::string::npos ? 1 : 0;
    }
    return answered == kClients;
  };
  EXPECT_TRUE(eventually(all_answered, 60s)) << answered << " answered";
  sampling = false;
  sampler.join();
  for (auto& client : clients) {
    const std::string& reply = client->received();
    if (reply.starts_with("HTTP/1.1 503 ")) {
      EXPECT_NE(reply.find("no memory left for the payload"), std::string::npos) << reply;
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply;
      EXPECT_NE(reply.find("Json deserialize error: document memory limit exceeded at line 1 column 29"),
                std::string::npos)
          << reply;
    }
  }
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(peak.load(), before + 150 * 1000 * 1000) << "from " << before;
#endif
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

// Documents of a few bytes per value, gzip-coded into about 2 KB each: a Struct of 699,000 empty
// lists (70 MB built), one of 1,040,000 zeros (50 MB) and a team of 699,000 empty member ids
// (22 MB). Each stops where it would take its request past an eighth of the body budget, text
// and document together, and is refused as a document that does not read; the server holds that
// share at most for it.
TEST_F(BodyMemoryE2e, ADocumentHoldsNoMoreThanAnEighthOfTheBudget) {
  const std::pair<std::string, std::string> documents[] = {
      {"/v1/linkedAccounts", R"({"linkedAccount":{"metadata":{"m":)" + json_list("[]", 699'000) + "}}}"},
      {"/v1/linkedAccounts", R"({"linkedAccount":{"metadata":{"m":)" + json_list("0", 1'040'000) + "}}}"},
      {"/v1/teams", R"({"team":{"memberAccountIds":)" + json_list(R"("")", 699'000) + "}}"},
  };
  for (const auto& [target, document] : documents) {
    SCOPED_TRACE(target + " " + document.substr(0, 40));
    const std::string packed = gzip(document);
    ASSERT_LT(packed.size(), 4096u);
    const std::size_t before = resident_bytes(server_->pid());
    const Response reply = send("POST", target, "Content-Type: application/json\r\nContent-Encoding: gzip\r\n", packed);
    EXPECT_EQ(reply.result_int(), 400);
    EXPECT_TRUE(reply.body().starts_with("Json deserialize error: document memory limit exceeded at line 1 column "))
        << reply.body();
#if !defined(VANTOR_SERVER_SANITIZED)
    EXPECT_LT(resident_bytes(server_->pid()), before + kBodyBudget / 8 + 8 * kMiB);
#endif
  }
}

// Three clients without credentials send the Struct of empty lists again and again, while a client
// with a token makes small calls: each document holds at most an eighth of the budget, so the
// small calls always find room (when one document could take the whole budget, about one in ten
// got 503).
TEST_F(BodyMemoryE2e, DocumentsLeaveRoomForOtherRequests) {
  service_.reply("ValidateTeam", user::v1::ValidateTeamResponse());
  service_.reply("CreateTeam", user::v1::CreateTeamResponse());
  const std::string packed =
      gzip(R"({"linkedAccount":{"metadata":{"m":)" + json_list("[]", 699'000) + "}}}");
  std::atomic<bool> looping = true;
  std::atomic<int> refused = 0;
  std::vector<std::thread> loops;
  for (int i = 0; i < 3; ++i) {
    loops.emplace_back([&] {
      while (looping) {
        const int status = send("POST", "/v1/linkedAccounts", "Content-Type: application/json\r\nContent-Encoding: gzip\r\n", packed).result_int();
        refused += status == 400 ? 1 : 0;
      }
    });
  }
  std::size_t failed = 0;
  for (int i = 0; i < 300; ++i) {
    const int status = send("POST", "/v1/teams", "Authorization: Bearer token\r\nContent-Type: application/json\r\n",
                            R"({"team":{"name":"small"}})")
                           .result_int();
    failed += status >= 500 ? 1 : 0;
  }
  looping = false;
  for (auto& loop : loops) loop.join();
  EXPECT_EQ(failed, 0u) << "of 300 small calls";
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
}  // namespace vantor::server::testing

namespace vantor::server::testing {
namespace {

// Waits until the server's CPU time has not moved for half a second (at most `limit`); the time.
double cpu_when_idle(pid_t pid, std::chrono::seconds limit) {
  double last = cpu_seconds(pid);
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    const double now = cpu_seconds(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// A compressed form decodes to at most the "file" parts' limit and 1 MiB in all, part heads and
// the parts read past included; the same form uncompressed is read to its end.
TEST_F(BodyMemoryE2e, ACompressedFormDecodesNoFurtherThanItsFilesLimitAndAnAllowance) {
  constexpr std::size_t kDecodedLimit = 52'428'800 + kMiB;
  const std::string head = "--b0und\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n";
  const std::string tail = "\r\n--b0und--\r\n";
  const auto form_of = [&](std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'o') + tail;
  };
  const std::string type = "Content-Type: multipart/form-data; boundary=b0und\r\n";
  // Read whole and then refused for want of credentials, or refused on the way.
  Response response = send("POST", "/v1/fileUpload", type + "Content-Encoding: gzip\r\n", gzip(form_of(kDecodedLimit)));
  EXPECT_EQ(response.result_int(), 401) << response.body();
  const std::string past = form_of(kDecodedLimit + 1);
  response = send("POST", "/v1/fileUpload", type + "Content-Encoding: gzip\r\n", gzip(past));
  EXPECT_EQ(response.result_int(), 400);
  EXPECT_EQ(response.body(), "Payload error");
  response = send("POST", "/v1/fileUpload", type, past);
  EXPECT_EQ(response.result_int(), 401) << response.body();
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir_));
}

// A client that sends a compressed form and leaves stops costing the server at the next step of
// its decoding, though what it sent would inflate much further: here a "file" part of 1 MiB per
// KiB, which the server would otherwise go on spooling up to the files' limit of 50 MiB. The bytes
// written to the temporary file are the measure.
TEST_F(BodyMemoryE2e, DecodingStopsForAClientThatHasLeft) {
  const pid_t pid = server_->pid();
  const std::uint64_t before = written_bytes(pid);
  {
    RawClient client(port_);
    ASSERT_TRUE(client.send_all(unfinished_request(
        kZstdFormHead,
        inflating_form("b0und", 64, "Content-Disposition: form-data; name=\"file\"; filename=\"f\""))));
  }  // and it leaves
  std::uint64_t written = before;
  const auto done = [&] {
    const std::uint64_t now = written_bytes(pid);
    const bool still = now == written;
    written = now;
    return written > before && still && held_files(tmpdir_, std::to_string(pid)).files == 0;
  };
  EXPECT_TRUE(eventually(done, 30s)) << written - before << " bytes written";
  EXPECT_LT(written - before, 8 * kMiB);
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

// 24 clients at once push about 1 MB each of forms that inflate by 1 MiB per KiB into a part
// that is read past, and leave: the server's whole work on them stays within 5 s of CPU, and it
// answers meanwhile. Their windows of 64 KiB leave the budget room for all of them.
TEST_F(BodyMemoryE2e, InflatingFormsOfDepartedClientsCostLittle) {
  constexpr std::size_t kClients = 24;
  const pid_t pid = server_->pid();
  const std::string request = unfinished_request(
      kZstdFormHead, inflating_form("b0und", 1000, "Content-Disposition: form-data; name=\"other\"", 16));
  const double before = cpu_seconds(pid);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawClient client(port_);
      client.give_up_sending_after(30s);
      client.send_all(request);  // the server may refuse the form, and close, before its end
    });  // and it leaves
  }
  EXPECT_EQ(get("/v1/health").result_int(), 200);
  for (std::thread& client : clients) client.join();
  const double used = cpu_when_idle(pid, 60s) - before;
#if !defined(VANTOR_SERVER_SANITIZED)
  EXPECT_LT(used, 5.0);
#endif
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir_));
}

// Sends `head` (of a chunked body) and then `stream` in chunks of 64 KiB until the server answers
// or closes (at most the whole stream, a piece of it in the kernel at a time), and then ends its
// side: the reply, all of it, and the bytes of the stream sent by then.
std::pair<std::string, std::size_t> send_until_answered(unsigned short port, std::string_view head,
                                                        std::string_view stream) {
  constexpr std::size_t kChunk = 64 * 1024;
  RawClient client(port, [](int fd) {
    const int size = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  });
  client.give_up_sending_after(30s);
  std::size_t sent = 0;
  if (client.send_all(head)) {
    while (sent < stream.size() && !client.poll() && client.received().empty()) {
      const std::string_view piece = stream.substr(sent, kChunk);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      if (!client.send_all(std::string(size_line) + std::string(piece) + "\r\n")) break;
      sent += piece.size();
    }
  }
  ::shutdown(client.descriptor(), SHUT_WR);
  while (client.receive(10s)) {
  }
  return {client.received(), sent};
}

// Coded bytes that decode to nothing, in every coding, are refused once they pass the slack of
// 512 KiB beyond what they decode to, as a JSON body and as a form, and the connection closes:
// long before 8 MiB, where a form was read for as long as its client sent it and a JSON body up to
// its limit as received (2 MiB). Only what the kernel holds is sent beyond the slack.
TEST_F(BodyMemoryE2e, CodedBytesThatDecodeToNothingAreRefusedBefore8MiB) {
  struct Reader {
    std::string_view head;
    std::string_view text;
  };
  const Reader readers[] = {
      {"POST /v1/teams HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
       "Error that occur during reading payload: can not decode content-encoding"},
      {"POST /v1/fileUpload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0und\r\n",
       "Payload error"},
  };
  for (const EmptyStream& stream : empty_streams(8 * kMiB)) {
    for (const Reader& reader : readers) {
      SCOPED_TRACE(stream.name + " to " + std::string(reader.head.substr(0, reader.head.find(" HTTP"))));
      const std::string head =
          std::string(reader.head) + "Content-Encoding: " + stream.coding + "\r\nTransfer-Encoding: chunked\r\n\r\n";
      const auto [reply, sent] = send_until_answered(port_, head, stream.bytes);
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 200);
      EXPECT_TRUE(reply.ends_with(reader.text)) << reply.substr(0, 500);
      EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply.substr(0, 500);
      EXPECT_LT(sent, 8 * kMiB);
    }
  }
  EXPECT_EQ(get("/v1/health").result_int(), 200);
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir_));
}

// 500 clients each send a zstd JSON body that decodes to 2 MB, and never its end: a skippable frame
// of 1 KiB (with which 2 MB stay within 1 MiB and 1,032 bytes per coded byte) and a frame of about
// 80 bytes.
// The budget holds thirty or so of them (each a body of 2 MB, decoded in place: its decoder holds
// no window); the others are refused with 503 as soon as the budget has no room for their decoders'
// states or their bodies' next growth, before allocating them, or, a body that holds 2 MB for the
// 1,100 bytes it sent once its burst is past, made to give way (408) to one that came later, so
// the whole costs little CPU and GET /v1/health is answered at once meanwhile. (When each decoder
// held a window of its own, 8 MiB for a body of 2 MB, the budget held half as many.)
TEST_F(BodyMemoryE2e, UnfinishedZstdBodiesPastTheBudgetAreRefusedBeforeTheyGrow) {
  constexpr std::size_t kClients = 500;
  constexpr std::size_t kHeldAtMost = kBodyBudget / (2 * kMiB);
  const pid_t pid = server_->pid();
  const std::string coded = skippable_frame(1024) + zstd(std::string(2'000'000, ' '));
  ASSERT_LT(coded.size(), 1200u);
  const std::string request = unfinished_request(
      "POST /v1/teams HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Encoding: zstd\r\n", coded);
  const double before = cpu_seconds(pid);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send_all(request));
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/v1/health").result_int(), 200);
  const auto waited = std::chrono::steady_clock::now() - asked;
  std::size_t refused = 0;
  const auto settled = [&] {
    refused = 0;
    for (auto& client : clients) refused += client->poll() ? 1 : 0;
    return refused >= kClients - kHeldAtMost;
  };
  EXPECT_TRUE(eventually(settled, 30s)) << refused << " refused";
  const double used = cpu_when_idle(pid, 30s) - before;
  for (auto& client : clients) {
    if (!client->poll()) continue;
    const std::string& reply = client->received();
    const bool no_room = reply.starts_with("HTTP/1.1 503 ") && reply.ends_with("no memory left for the payload, try again later");
    const bool gave_way = reply.starts_with("HTTP/1.1 408 ") && reply.ends_with("the body did not arrive in time");
    EXPECT_TRUE(no_room || gave_way) << reply;
  }
#if !defined(VANTOR_SERVER_SANITIZED)
  // About 0.1 CPU-s on a quiet machine (0.7 when each decoder wrote a window of its own); the bound
  // is generous because the tests run side by side, and CPU time grows with the cache misses and
  // page faults that the other processes cause.
  EXPECT_LT(used, 4.0);
  EXPECT_LT(waited, 1s);
#endif
}

// On a host whose transparent huge pages are "always" (emulated on one set to "madvise": every
// anonymous mapping that the server makes is advised MADV_HUGEPAGE as it is made), no huge page
// backs the server's memory, and stalled JSON bodies hold the pages their bytes reach: clients each
// send 8,200 bytes of a chunked body (past the 8 KiB read into a heap block, so that each takes a
// region) and wait. The allocator's mappings took 50 MiB of huge pages before the first body came
// unless it advised them otherwise; regions mapped side by side merge into one mapping, where each
// body's few bytes faulted in a huge page of 2 MiB unless the mapping was advised against them
// (2,000 such clients grew the server by 700 MB).
TEST_F(BodyMemoryE2e, StalledBodiesTakeNoHugePagesWhereEveryMappingIsAdvisedThem) {
#if defined(VANTOR_SERVER_SANITIZED)
  GTEST_SKIP() << "the sanitizers' runtime must be the first library a sanitized binary loads";
#else
  // Where huge pages are "always", mappings that come to no advice (thread stacks) may take them
  // too; where they are "never", the advice does nothing.
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(setting, modes);
  if (modes.find("[madvise]") == std::string::npos) GTEST_SKIP() << "huge pages on this host: " << modes;
  server_.reset();
  start({"-s"}, {{"TMPDIR", tmpdir_.string()}, {"LD_PRELOAD", VANTOR_HUGE_PAGES_ALWAYS}});
  const pid_t pid = server_->pid();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/v1/health").result_int(), 200);
  const std::size_t before = resident_bytes(pid);
  EXPECT_EQ(anon_huge_pages(pid), 0u) << "bytes of huge pages before the bodies";

  constexpr std::size_t kClients = 100;
  constexpr std::size_t kBodySize = 8'200;
  const std::string body = R"({"team":{"name":")" + std::string(kBodySize - 17, 'n');
  const std::string request =
      unfinished_request("POST /v1/teams HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n", body);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(clients.back()->send_all(request));
  }
  // Nothing tells when the server has read a body: its bytes have come in once the process has
  // grown by them, and the stragglers a moment later.
  EXPECT_TRUE(eventually([&] { return resident_bytes(pid) >= before + kClients * kBodySize; }, 10s));
  std::this_thread::sleep_for(500ms);
  const std::size_t grown = resident_bytes(pid) - before;
  EXPECT_EQ(anon_huge_pages(pid), 0u) << "bytes of huge pages with the bodies";
  // About 30 KB each: the body's region pages, its heap block, the connection.
  EXPECT_LT(grown, kClients * 64 * 1024);
  EXPECT_EQ(get("/v1/health").result_int(), 200);
  for (auto& client : clients) EXPECT_FALSE(client->poll()) << client->received();
#endif
}

}  // namespace
}  // namespace vantor::server::testing
