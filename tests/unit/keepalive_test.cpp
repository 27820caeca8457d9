// Keepalive of the shared connection: a user service that stops answering while its connection
// stays open (a stopped process, a black-holed network) is found by an unanswered PING, its calls
// fail as on a lost connection, and the channel connects anew; a connection without calls sends
// nothing. These tests wait out the real keepalive times (about 10 s to 20 s each).
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "fakes/tcp_relay.h"
#include "grpc/channel.h"
#include "raw_call.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vantor::grpc {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;

// The bound within which a frozen service must be found: a PING after 10 s of quiet, 10 s for its
// answer, and room for a loaded machine.
constexpr std::chrono::seconds kFoundWithin{30};

TEST(Keepalive, FrozenServiceFailsTheWaitingCallAndTheChannelConnectsAnewOnceItAnswers) {
  fakes::FakeUserService service;
  service.on("FindTeam", [](const RecordedCall& call) {
    return ScriptedReply{.messages = {"echo:" + call.requests.at(0)}};
  });
  fakes::TcpRelay relay(static_cast<std::uint16_t>(service.port()));
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open(relay.url()).value();
  ASSERT_TRUE(workers.run(0, test::raw_call(channel, "before")).ok());

  relay.freeze();
  const Result<std::string> frozen = workers.run(0, test::raw_call(channel, "frozen"), kFoundWithin);
  ASSERT_FALSE(frozen.ok());
  EXPECT_EQ(frozen.status().code, StatusCode::kUnknown);
  EXPECT_EQ(frozen.status().message, "the user service did not answer a PING within 10 s");

  relay.thaw();
  const Result<std::string> after = workers.run(0, test::raw_call(channel, "after"));
  ASSERT_TRUE(after.ok()) << after.status().message;
  EXPECT_EQ(*after, "echo:after");
  const std::vector<RecordedCall> calls = service.calls();
  ASSERT_GE(calls.size(), 2U);
  EXPECT_NE(calls.front().peer, calls.back().peer);  // a new connection
}

TEST(Keepalive, PingsGoOnlyWhileCallsWaitAndAnAnsweredPingKeepsTheCall) {
  fakes::RawH2Server server;
  server.reply({.body = fakes::grpc_frame("ok"), .trailers = std::vector<fakes::RawHeader>{{"grpc-status", "0"}}});
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open(server.url()).value();
  ASSERT_TRUE(workers.run(0, test::raw_call(channel, "x")).ok());

  // Idle past the keepalive time: nothing is sent.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(server.pings_received(), 0);

  // A call the service leaves unanswered: after 10 s of quiet a PING, which the service answers,
  // and the call keeps waiting on the same connection.
  server.reply({.headers = {}, .end_stream = false});
  auto waiting = workers.spawn(0, test::raw_call(channel, "waits"));
  const auto give_up = std::chrono::steady_clock::now() + kFoundWithin;
  while (server.pings_received() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(server.pings_received(), 1);
  // Past the time an unanswered PING would have ended it.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(server.connections_accepted(), 1);
  channel.close();
  EXPECT_FALSE(fakes::IoThreads::wait(std::move(waiting)).ok());
}

}  // namespace
}  // namespace vantor::grpc
