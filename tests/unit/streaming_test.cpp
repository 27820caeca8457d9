// Server-streaming and client-streaming operations against the grpc++ fake and a raw HTTP/2 peer.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "grpc/user_client.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace vantor::grpc {
namespace {

namespace asio = boost::asio;
namespace v1 = user::v1;
using fakes::RecordedCall;
using fakes::ScriptedReply;

std::string team_metrics(std::uint64_t devices) {
  v1::StreamTeamMetricsResponse metrics;
  metrics.set_device_count(devices);
  metrics.set_online_device_count(devices / 2);
  return metrics.SerializeAsString();
}

// Reads a stream to its end (at most `limit` items): the device counts, then the final status.
struct Drained {
  std::vector<std::uint64_t> devices;
  std::optional<Status> status;
};

asio::awaitable<Drained> drain(ReplyStream<v1::StreamTeamMetricsResponse>& stream, int limit = 100) {
  Drained drained;
  for (int i = 0; i < limit; ++i) {
    std::optional<Result<v1::StreamTeamMetricsResponse>> item = co_await stream.next();
    if (!item) break;
    if (!item->ok()) {
      drained.status = item->status();
      continue;  // a status is the last item: the next read must give the end
    }
    drained.devices.push_back((*item)->device_count());
  }
  co_return drained;
}

class Streaming : public testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> operation) {
    return workers.run(0, std::move(operation));
  }

  fakes::FakeUserService service;
  fakes::IoThreads workers{1};
  Channel channel = Channel::open(service.url()).value();
};

TEST_F(Streaming, ThreeMessagesThenUnavailableGiveThreeItemsThenTheStatus) {
  service.on("StreamTeamMetrics", [](const RecordedCall&) {
    return ScriptedReply{.messages = {team_metrics(1), team_metrics(2), team_metrics(3)},
                         .status = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "metrics went away")};
  });
  const auto read_all = [&]() -> asio::awaitable<Drained> {
    UserClient client(channel);
    v1::StreamTeamMetricsRequest request;
    request.set_id("team-1");
    Result<ReplyStream<v1::StreamTeamMetricsResponse>> stream = co_await client.stream_team_metrics(request);
    if (!stream.ok()) co_return Drained{{}, stream.status()};
    co_return co_await drain(*stream);
  };
  const Drained drained = run(read_all());
  EXPECT_EQ(drained.devices, (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_TRUE(drained.status.has_value());
  EXPECT_EQ(drained.status->code, StatusCode::kUnavailable);
  EXPECT_EQ(drained.status->message, "metrics went away");
}

TEST_F(Streaming, FailureBeforeTheHeadersIsTheOperationsStatus) {
  service.fail("StreamTeamMetrics", ::grpc::StatusCode::UNAUTHENTICATED, "bad token");
  const auto open = [&]() -> asio::awaitable<Status> {
    UserClient client(channel);
    const v1::StreamTeamMetricsRequest request;
    Result<ReplyStream<v1::StreamTeamMetricsResponse>> stream =
        co_await client.stream_team_metrics(request);
    co_return stream.ok() ? Status{} : stream.status();
  };
  const Status status = run(open());
  EXPECT_EQ(status.code, StatusCode::kUnauthenticated);
  EXPECT_EQ(status.message, "bad token");
}

TEST_F(Streaming, InterceptorRefusalMakesNoStream) {
  const auto open = [&]() -> asio::awaitable<Status> {
    UserClient client(channel, [](Metadata&, const CallAttributes&) -> std::optional<Status> {
      return Status(StatusCode::kUnauthenticated, "no token");
    });
    const v1::StreamTeamMetricsRequest request;
    Result<ReplyStream<v1::StreamTeamMetricsResponse>> stream =
        co_await client.stream_team_metrics(request);
    co_return stream.ok() ? Status{} : stream.status();
  };
  EXPECT_EQ(run(open()).message, "no token");
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(Streaming, DroppedStreamIsCancelledAtTheService) {
  service.on("StreamTeamMetrics", [](const RecordedCall&) {
    return ScriptedReply{.interval = std::chrono::milliseconds(10),
                         .generate = [](std::size_t i) -> std::optional<std::string> { return team_metrics(i); }};
  });
  const auto read_two_then_drop = [&]() -> asio::awaitable<Drained> {
    UserClient client(channel);
    const v1::StreamTeamMetricsRequest request;
    Result<ReplyStream<v1::StreamTeamMetricsResponse>> stream =
        co_await client.stream_team_metrics(request);
    if (!stream.ok()) co_return Drained{{}, stream.status()};
    co_return co_await drain(*stream, 2);
  };  // the stream is dropped here, unfinished
  EXPECT_EQ(run(read_two_then_drop()).devices, (std::vector<std::uint64_t>{0, 1}));
  for (int i = 0; i < 500 && service.cancelled_calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(service.cancelled_calls(), 1);
}

// On a quiet channel the thread of the latest call reads the replies, a stream's included; when
// that thread's io_context is gone, the stream still arrives.
TEST_F(Streaming, AStreamKeepsFlowingWhenTheThreadThatReadItIsGone) {
  service.on("StreamTeamMetrics", [](const RecordedCall&) {
    return ScriptedReply{.interval = std::chrono::milliseconds(20),
                         .generate = [](std::size_t i) -> std::optional<std::string> {
                           if (i == 10) return std::nullopt;
                           return team_metrics(i);
                         }};
  });
  service.on("FindTeam", [](const RecordedCall&) { return ScriptedReply{.messages = {""}}; });
  const auto read_all = [&]() -> asio::awaitable<Drained> {
    UserClient client(channel);
    const v1::StreamTeamMetricsRequest request;
    Result<ReplyStream<v1::StreamTeamMetricsResponse>> stream =
        co_await client.stream_team_metrics(request);
    if (!stream.ok()) co_return Drained{{}, stream.status()};
    co_return co_await drain(*stream);
  };
  auto streamed = workers.spawn(0, read_all());
  for (int i = 0; i < 500 && service.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    fakes::IoThreads gone(1);
    const auto find = [&]() -> asio::awaitable<Status> {
      UserClient client(channel);
      const v1::FindTeamRequest request;
      Result<v1::FindTeamResponse> team = co_await client.find_team(request);
      co_return team.ok() ? Status{} : team.status();
    };
    ASSERT_TRUE(gone.run(0, find()).ok());
  }
  const Drained drained = fakes::IoThreads::wait(std::move(streamed), std::chrono::seconds(5));
  EXPECT_EQ(drained.devices.size(), 10U);
  EXPECT_FALSE(drained.status.has_value());
}

// Polls `seen` until it holds or `limit` has passed: a bound against a hang, not a measure.
bool eventually(const std::function<bool()>& seen, std::chrono::seconds limit = std::chrono::seconds(30)) {
  for (const auto until = std::chrono::steady_clock::now() + limit; !seen();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A worker reads the replies of its own call only while that call is alone on the connection: a
// call made beside open streams leaves their traffic to the channel thread, so that a worker that
// blocks stalls no one else's streams. Decided on the reads seen, however long they take to come.
TEST_F(Streaming, BesideOpenStreamsNoWorkerReadsTheirTraffic) {
  service.on("StreamTeamMetrics", [](const RecordedCall&) {
    return ScriptedReply{.interval = std::chrono::milliseconds(5),
                         .generate = [](std::size_t i) -> std::optional<std::string> { return team_metrics(i); }};
  });
  service.on("FindTeam", [](const RecordedCall&) { return ScriptedReply{.messages = {""}}; });
  ASSERT_TRUE(channel.connect().ok());
  fakes::IoThreads callers(1);
  const auto find = [&]() -> asio::awaitable<Status> {
    UserClient client(channel);
    const v1::FindTeamRequest request;
    Result<v1::FindTeamResponse> team = co_await client.find_team(request);
    co_return team.ok() ? Status{} : team.status();
  };

  // Alone on the quiet channel, a call's reply is read by its own worker (a call may still go
  // through the channel thread when it finds the session busy, so calls are made until one is).
  const auto read_by_caller = [&] {
    const std::uint64_t before = channel.reads().calling_threads;
    EXPECT_TRUE(callers.run(0, find()).ok());
    return channel.reads().calling_threads > before;
  };
  EXPECT_TRUE(eventually(read_by_caller));

  // Streams opened by another worker, then calls beside them.
  constexpr int kStreams = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> items{0};  // taken since the streams opened
  std::promise<void> opened;
  const auto follow = [&]() -> asio::awaitable<void> {
    UserClient client(channel);
    std::vector<ReplyStream<v1::StreamTeamMetricsResponse>> streams;
    for (int i = 0; i < kStreams; ++i) {
      const v1::StreamTeamMetricsRequest request;
      Result<ReplyStream<v1::StreamTeamMetricsResponse>> stream =
          co_await client.stream_team_metrics(request);
      if (!stream.ok()) co_return;
      streams.push_back(std::move(stream).value());
      const std::optional<Result<v1::StreamTeamMetricsResponse>> first = co_await streams.back().next();
      if (!first) co_return;
    }
    opened.set_value();
    while (!stop.load()) {
      for (auto& stream : streams) {
        std::optional<Result<v1::StreamTeamMetricsResponse>> item = co_await stream.next();
        if (!item || !item->ok()) co_return;
        ++items;
      }
    }
  };
  auto followed = workers.spawn(0, follow());
  ASSERT_EQ(opened.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(callers.run(0, find()).ok());

  // The calls have their replies. The streams go on (their follower takes more items), and the
  // next reads of the connection, whoever makes them, are the channel thread's.
  const ChannelReads after_calls = channel.reads();
  const int items_after_calls = items.load();
  const auto reads_since = [&] {
    const ChannelReads now = channel.reads();
    return now.channel_thread - after_calls.channel_thread + now.calling_threads - after_calls.calling_threads;
  };
  EXPECT_TRUE(eventually([&] { return reads_since() >= 10 && items.load() > items_after_calls; }));
  EXPECT_EQ(channel.reads().calling_threads, after_calls.calling_threads);
  stop = true;
  fakes::IoThreads::wait(std::move(followed));
}

TEST_F(Streaming, LargeDownloadArrivesWhole) {
  // Messages larger than the stream's window and the reader's backlog, so that the window must be
  // returned as the reader takes them.
  constexpr int kChunks = 24;
  service.on("DownloadFile", [](const RecordedCall&) {
    return ScriptedReply{.generate = [](std::size_t i) -> std::optional<std::string> {
      if (i == kChunks) return std::nullopt;
      v1::DownloadFileResponse response;
      response.set_chunk(std::string(1 << 20, static_cast<char>('a' + i)));
      return response.SerializeAsString();
    }};
  });
  const auto download = [&]() -> asio::awaitable<std::string> {
    UserClient client(channel);
    const v1::DownloadFileRequest request;
    auto stream = co_await client.download_file(request);
    if (!stream.ok()) co_return debug_string(stream.status());
    std::string received;
    for (int i = 0; i <= kChunks; ++i) {
      auto item = co_await stream->next();
      if (!item) co_return received;
      if (!item->ok()) co_return debug_string(item->status());
      received += (*item)->chunk().front();
      if ((*item)->chunk().size() != 1U << 20) co_return "short chunk";
    }
    co_return "no end";
  };
  EXPECT_EQ(run(download()), "abcdefghijklmnopqrstuvwx");
}

TEST_F(Streaming, UploadArrivesInOrderAndComplete) {
  service.on("UploadFile", [](const RecordedCall& call) {
    v1::UploadFileResponse response;
    response.mutable_file_info()->set_id("file-" + std::to_string(call.requests.size()));
    return ScriptedReply{.messages = {response.SerializeAsString()}};
  });
  std::vector<v1::UploadFileRequest> messages(4);
  messages[0].mutable_file_info()->set_filename("data.bin");
  for (std::size_t i = 1; i < messages.size(); ++i) messages[i].set_chunk(std::string(3 << 20, static_cast<char>('0' + i)));
  std::vector<std::string> expected;
  for (const auto& message : messages) expected.push_back(message.SerializeAsString());

  const auto upload = [&]() -> asio::awaitable<Result<v1::UploadFileResponse>> {
    UserClient client(channel);
    RequestList<v1::UploadFileRequest> requests(std::move(messages));
    co_return co_await client.upload_file(requests);
  };
  const Result<v1::UploadFileResponse> reply = run(upload());
  ASSERT_TRUE(reply.ok()) << debug_string(reply.status());
  EXPECT_EQ(reply->file_info().id(), "file-4");
  const std::vector<RecordedCall> calls = service.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].method, "/vantor.user.v1.User/UploadFile");
  EXPECT_TRUE(calls[0].requests == expected);
}

TEST_F(Streaming, UploadEndsAsSoonAsTheServiceRefusesIt) {
  service.fail("UploadFile", ::grpc::StatusCode::PERMISSION_DENIED, "read only");
  service.answer_early("UploadFile");
  // A stream that would never end: the reply's end must stop the sending.
  struct Endless final : RequestStream<v1::UploadFileRequest> {
    asio::awaitable<std::optional<v1::UploadFileRequest>> next() override {
      v1::UploadFileRequest request;
      request.set_chunk(std::string(64 * 1024, 'x'));
      co_return request;
    }
  } endless;
  const auto upload = [&]() -> asio::awaitable<Status> {
    UserClient client(channel);
    Result<v1::UploadFileResponse> reply = co_await client.upload_file(endless);
    co_return reply.ok() ? Status{} : reply.status();
  };
  const Status status = run(upload());
  EXPECT_EQ(status.code, StatusCode::kPermissionDenied);
  EXPECT_EQ(status.message, "read only");
}

TEST(StreamingRaw, Http200WithoutTrailersEndsTheStreamNormally) {
  fakes::RawH2Server server;
  v1::DownloadFileResponse first;
  first.set_chunk("one");
  v1::DownloadFileResponse second;
  second.set_chunk("two");
  server.reply({{{":status", "200"}}, fakes::grpc_frame(first.SerializeAsString()) +
                                          fakes::grpc_frame(second.SerializeAsString())});
  fakes::IoThreads workers(1);
  const auto download = [&]() -> asio::awaitable<std::vector<std::string>> {
    UserClient client(Channel::open(server.url()).value());
    const v1::DownloadFileRequest request;
    auto stream = co_await client.download_file(request);
    std::vector<std::string> items;
    if (!stream.ok()) co_return items;
    for (int i = 0; i < 5; ++i) {
      auto item = co_await stream->next();
      if (!item) break;
      items.push_back(item->ok() ? (*item)->chunk() : debug_string(item->status()));
    }
    co_return items;
  };
  EXPECT_EQ(workers.run(0, download()), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace vantor::grpc
