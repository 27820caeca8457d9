// Streams that stay quiet for minutes while calls come and go on the same connection: the
// keepalive's PINGs never draw a grpc++ service's too_many_pings (GOAWAY ENHANCE_YOUR_CALM). That
// policy counts PINGs over 5 minutes; here it and the keepalive run ten times faster than in
// production (the service counts a PING within 30 s of the one before, and a probe goes after 1 s
// of quiet), so that grpc++'s own rule judges six minutes of traffic in 36 s.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "grpc/user_client.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace vantor::grpc {
namespace {

namespace asio = boost::asio;
namespace v1 = user::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::RecordedCall;
using fakes::ScriptedReply;

// Production's times, divided by this.
constexpr int kScale = 10;
constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds time) { return time / kScale; }
// How long the metrics stream stays quiet after its first message: six minutes.
constexpr std::chrono::milliseconds kQuiet = scaled(6min);

// The keepalive's times at that scale; only the probe's timeout is longer than its share, so that
// a loaded machine's delays are not taken for a lost service (it has no part in when PINGs go).
KeepaliveTimes scaled_times() {
  const KeepaliveTimes production;
  return {.idle = scaled(production.idle),
          .timeout = 3s,
          .progress_interval = scaled(production.progress_interval),
          .service_ping_interval = scaled(production.service_ping_interval)};
}

std::string team_metrics(std::uint64_t devices) {
  v1::StreamTeamMetricsResponse metrics;
  metrics.set_device_count(devices);
  return metrics.SerializeAsString();
}

// FindTeam of `id`; nullopt when its caller gives up first, after `patience` (the stream is reset).
asio::awaitable<std::optional<Result<v1::FindTeamResponse>>> find_team(Channel channel, std::string id,
                                                                       std::chrono::milliseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer given_up(executor, patience);
  UserClient client(std::move(channel));
  v1::FindTeamRequest request;
  request.set_id(std::move(id));
  auto either = client.find_team(request) || given_up.async_wait(asio::use_awaitable);
  std::variant<Result<v1::FindTeamResponse>, std::monostate> first = co_await std::move(either);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

asio::awaitable<Status> noop(Channel channel) {
  UserClient client(std::move(channel));
  const v1::NoopRequest request;
  Result<v1::NoopResponse> reply = co_await client.noop(request);
  co_return reply.ok() ? Status{} : reply.status();
}

// A metrics stream sends one message and then nothing for six minutes. Meanwhile, round after
// round: a call whose caller leaves after 12 s (our RST_STREAM, nothing back from the service), a
// quiet spell, a call that the service answers after 70 s (probes go while it waits), a quick
// call, and another quiet spell (all at the test's scale). The stream's second message still
// arrives, every answered call is answered, and all of it goes over the one connection.
TEST(QuietStreams, PingsNeverDrawTooManyPingsWhileCallsComeAndGo) {
  fakes::FakeUserService service(0, std::nullopt, fakes::PingPolicy{.min_interval = scaled(5min)});
  service.reply("Noop", v1::NoopResponse());
  service.on("StreamTeamMetrics", [](const RecordedCall&) {
    return ScriptedReply{.messages = {team_metrics(1), team_metrics(2)},
                         .interval = kQuiet};
  });
  service.on("FindTeam", [](const RecordedCall& call) {
    v1::FindTeamRequest request;
    EXPECT_TRUE(request.ParseFromString(call.requests.at(0)));
    v1::FindTeamResponse found;
    found.mutable_team()->set_id(request.id());
    // "left": its caller leaves long before; "slow": answered after 70 s.
    return ScriptedReply{.messages = {found.SerializeAsString()},
                         .delay = request.id() == "left" ? scaled(10min) : scaled(70s)};
  });
  ChannelOptions options;
  options.times.keepalive = scaled_times();
  const Channel channel = Channel::open(service.url(), options).value();
  // The stream on one worker, the calls on another.
  fakes::IoThreads workers(2);

  std::optional<ReplyStream<v1::StreamTeamMetricsResponse>> stream;
  const auto open = [&]() -> asio::awaitable<std::uint64_t> {
    UserClient client(channel);
    v1::StreamTeamMetricsRequest request;
    request.set_id("t-1");
    Result<ReplyStream<v1::StreamTeamMetricsResponse>> opened = co_await client.stream_team_metrics(request);
    if (!opened.ok()) co_return 0;
    stream.emplace(std::move(*opened));
    std::optional<Result<v1::StreamTeamMetricsResponse>> first = co_await stream->next();
    co_return first && first->ok() ? (*first)->device_count() : 0;
  };
  ASSERT_EQ(workers.run(0, open()), 1U);
  const auto second = [&]() -> asio::awaitable<std::uint64_t> {
    std::optional<Result<v1::StreamTeamMetricsResponse>> item = co_await stream->next();
    co_return item && item->ok() ? (*item)->device_count() : 0;
  };
  std::future<std::uint64_t> later = workers.spawn(0, second());

  const auto started = Clock::now();
  int rounds = 0;
  // Each round takes about 110 s (at the scale); all of them end before the stream's second message.
  while (Clock::now() - started < kQuiet - scaled(130s)) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    EXPECT_EQ(workers.run(1, find_team(channel, "left", scaled(12s))), std::nullopt);
    std::this_thread::sleep_for(scaled(10s));
    const std::optional<Result<v1::FindTeamResponse>> slow =
        workers.run(1, find_team(channel, "slow", scaled(10min)), std::chrono::ceil<std::chrono::seconds>(scaled(90s)));
    ASSERT_TRUE(slow);
    ASSERT_TRUE(slow->ok()) << debug_string(slow->status());
    EXPECT_EQ((*slow)->team().id(), "slow");
    const Status quick = workers.run(1, noop(channel));
    EXPECT_TRUE(quick.ok()) << debug_string(quick);
    std::this_thread::sleep_for(scaled(15s));
    ++rounds;
  }
  EXPECT_GE(rounds, 3);

  const auto left = kQuiet + scaled(60s) - (Clock::now() - started);
  EXPECT_EQ(fakes::IoThreads::wait(std::move(later), std::chrono::ceil<std::chrono::seconds>(left)), 2U);
  std::set<std::string> peers;
  for (const RecordedCall& call : service.calls()) peers.insert(call.peer);
  EXPECT_EQ(peers.size(), 1U) << "the connection to the user service was replaced";
  workers.run(0, [&]() -> asio::awaitable<void> {
    stream.reset();
    co_return;
  }());
}

}  // namespace
}  // namespace vantor::grpc
