// Client-streaming messages given by their encoding, read piece by piece (an upload's content from
// its spooled file): what arrives at the user service is the message the codec would have sent.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "grpc/bytes_field_body.h"
#include "grpc/user_client.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace vantor::grpc {
namespace {

namespace asio = boost::asio;
namespace v1 = user::v1;
using fakes::RecordedCall;
using fakes::ScriptedReply;

// Content from memory, handed out in uneven reads; it may fail or run short at `stop`.
class MemoryChunk final : public BytesFieldBody {
 public:
  enum class AtStop { fail, end };
  MemoryChunk(std::string content, std::optional<std::size_t> stop = std::nullopt, AtStop at_stop = AtStop::fail)
      : BytesFieldBody(v1::UploadFileRequest::kChunkFieldNumber, content.size()),
        content_(std::move(content)),
        stop_(stop.value_or(content_.size())),
        at_stop_(at_stop) {}

 private:
  Result<std::size_t> read_content(std::span<char> into) override {
    if (read_ == stop_ && stop_ < content_.size()) {
      if (at_stop_ == AtStop::fail) return Status(StatusCode::kInternal, "disk gone");
      return std::size_t{0};
    }
    const std::size_t n = std::min({into.size(), stop_ - read_, std::size_t{10'007}});
    std::memcpy(into.data(), content_.data() + read_, n);
    read_ += n;
    return n;
  }

  std::string content_;
  std::size_t stop_;
  AtStop at_stop_;
  std::size_t read_ = 0;
};

// A description, then the content given piecewise, then the end.
class DescribedContent final : public RequestStream<v1::UploadFileRequest> {
 public:
  explicit DescribedContent(MessageBody& content) : content_(content) {}
  MessageBody* piecewise() override { return step_ == 1 ? (++step_, &content_) : nullptr; }
  asio::awaitable<std::optional<v1::UploadFileRequest>> next() override {
    if (step_ != 0) co_return std::nullopt;
    ++step_;
    v1::UploadFileRequest request;
    request.mutable_file_info()->set_filename("f.bin");
    co_return request;
  }

 private:
  MessageBody& content_;
  int step_ = 0;
};

class MessageBodies : public testing::Test {
 protected:
  Result<v1::UploadFileResponse> upload(MessageBody& content) {
    return workers.run(0, [&]() -> asio::awaitable<Result<v1::UploadFileResponse>> {
      UserClient client(channel);
      DescribedContent requests(content);
      co_return co_await client.upload_file(requests);
    }());
  }

  fakes::FakeUserService service;
  fakes::IoThreads workers{1};
  Channel channel = Channel::open(service.url()).value();
};

std::string chunk_message(const std::string& content) {
  v1::UploadFileRequest request;
  request.set_chunk(content);
  return request.SerializeAsString();
}

TEST_F(MessageBodies, ArriveAsTheMessageTheCodecWouldSend) {
  service.on("UploadFile", [](const RecordedCall&) { return ScriptedReply{.messages = {std::string()}}; });
  // Empty, one byte, and several pieces of the send path with a length of three varint bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 3 * kMessageBodyPieceSize + 12'345}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 253);
    MemoryChunk chunk(content);
    EXPECT_EQ(chunk.size(), chunk_message(content).size());
    const Result<v1::UploadFileResponse> reply = upload(chunk);
    ASSERT_TRUE(reply.ok()) << debug_string(reply.status());
    const std::vector<RecordedCall> calls = service.calls();
    ASSERT_EQ(calls.back().requests.size(), 2u);
    EXPECT_TRUE(calls.back().requests[1] == chunk_message(content)) << size;
  }
}

TEST_F(MessageBodies, ThatCannotBeReadFailTheCall) {
  service.on("UploadFile", [](const RecordedCall&) { return ScriptedReply{.messages = {std::string()}}; });
  MemoryChunk failing(std::string(2 * kMessageBodyPieceSize, 'f'), kMessageBodyPieceSize + 5);
  const Result<v1::UploadFileResponse> failed = upload(failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code, StatusCode::kInternal);
  EXPECT_EQ(failed.status().message, "disk gone");

  MemoryChunk short_one(std::string(1000, 's'), 999, MemoryChunk::AtStop::end);
  const Result<v1::UploadFileResponse> ended = upload(short_one);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.status().code, StatusCode::kInternal);
  EXPECT_EQ(ended.status().message, "request message ended before its announced length");
  // Neither call delivered a message the user service could take for the whole one.
  for (const RecordedCall& call : service.calls()) EXPECT_LT(call.requests.size(), 2u);
}

}  // namespace
}  // namespace vantor::grpc
