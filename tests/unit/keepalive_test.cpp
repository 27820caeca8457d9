// Keepalive of the shared connection: a user service that stops answering while its connection
// stays open (a stopped process, a black-holed network) is found by an unanswered PING, its calls
// fail as on a lost connection, and the channel connects anew; a connection without calls sends
// nothing; and over a slow TLS link, a call is not queued behind a large one. These tests wait out
// the real keepalive times (about 10 s to 20 s each).
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "fakes/tcp_relay.h"
#include "fakes/test_authority.h"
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
  EXPECT_EQ(frozen.status().code, StatusCode::kUnavailable);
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

// Over TLS through a link of 80 KB/s each way, a call beside a 2 MB request is answered in about
// a second: the kernel holds little of the large request (and the TLS layer one batch of it), so
// the small call's HEADERS and DATA go out ahead of the rest.
TEST(SlowLink, OverTlsACallBesideALargeRequestIsAnsweredPromptly) {
  const fakes::TestAuthority authority;
  const fakes::TestCertificate certificate = authority.issue({"localhost"}, {"127.0.0.1"});
  fakes::FakeUserService service(0, fakes::ServerTls{certificate.certificate_pem, certificate.private_key_pem});
  service.on("FindTeam", [](const RecordedCall& call) {
    return ScriptedReply{.messages = {std::to_string(call.requests.at(0).size())}};
  });
  fakes::TcpRelay relay(static_cast<std::uint16_t>(service.port()),
                        {.to_service_rate = 80'000, .to_client_rate = 80'000, .small_buffers = true});
  fakes::IoThreads workers(2);
  const Channel channel =
      Channel::open("https://127.0.0.1:" + std::to_string(relay.port()), ChannelOptions{authority.certificate_pem()})
          .value();
  ASSERT_EQ(workers.run(1, test::raw_call(channel, "first"), std::chrono::seconds(30)).value(), "5");

  auto large = workers.spawn(0, test::raw_call(channel, std::string(2'000'000, 'x')));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto asked = std::chrono::steady_clock::now();
  const Result<std::string> small = workers.run(1, test::raw_call(channel, "small"), std::chrono::seconds(60));
  ASSERT_TRUE(small.ok()) << small.status().message;
  EXPECT_EQ(*small, "5");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(8));
  EXPECT_EQ(large.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the large call ended first";
  const Result<std::string> large_reply = fakes::IoThreads::wait(std::move(large), std::chrono::seconds(60));
  ASSERT_TRUE(large_reply.ok()) << large_reply.status().message;
  EXPECT_EQ(*large_reply, "2000000");
}

}  // namespace
}  // namespace vantor::grpc
