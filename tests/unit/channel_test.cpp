// The channel against a grpc++ user service: one shared connection, reconnection, dial failures,
// a closed channel, and what the service sees of a call; and against peers that fail a dial their
// own way (a silent one, an HTTP/1 server, a raw HTTP/2 one that goes away at once).
#include "fakes/fake_user_service.h"
#include "fakes/http1_server.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "fakes/silent_listener.h"
#include "fakes/test_authority.h"
#include "grpc/channel.h"
#include "raw_call.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

namespace vantor::grpc {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;

fakes::CallScript echo(std::chrono::milliseconds delay = {}) {
  return [delay](const RecordedCall& call) {
    return ScriptedReply{.messages = {"echo:" + call.requests.at(0)}, .delay = delay};
  };
}

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unused_port() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(ChannelOpen, RefusesAddressesThatNameNoService) {
  for (const std::string_view url : {"", "not a url", "ftp://127.0.0.1:1", "http://:3005", "http://h:99999",
                                     "http:/path-only"}) {
    const Result<Channel> channel = Channel::open(url);
    ASSERT_FALSE(channel.ok()) << url;
    EXPECT_EQ(channel.status().code, StatusCode::kInvalidArgument);
    EXPECT_TRUE(channel.status().message.starts_with("invalid user service address: ")) << channel.status().message;
  }
  EXPECT_TRUE(Channel::open("http://[::1]:3005").ok());
  EXPECT_TRUE(Channel::open("https://users.example").ok());
}

TEST(ChannelConnect, OneAttemptReportsTheOutcome) {
  fakes::FakeUserService service;
  EXPECT_TRUE(Channel::open(service.url()).value().connect().ok());

  const Status failed = Channel::open("http://127.0.0.1:" + std::to_string(unused_port())).value().connect();
  EXPECT_EQ(failed.code, StatusCode::kUnavailable);
  EXPECT_TRUE(failed.message.starts_with("failed to connect to the user service at 127.0.0.1:")) << failed.message;
}

// A dial that gets no answer ends after the connect time, saying which step did not end: an address
// whose listen queue is full (the kernel drops the attempts, as for a host gone from the network),
// an https address that takes the connection but never answers the TLS handshake, and an http one
// that takes it but never sends the SETTINGS that make it an HTTP/2 connection. Both the one
// attempt of start-up and a call that waits for the dial fail so.
TEST(ChannelConnect, ADialWithoutAnAnswerEndsAfterTheConnectTime) {
  using Mode = fakes::SilentListener::Mode;
  struct Case {
    std::string name;
    Mode mode;
    std::string scheme;
    std::string failed;  // the description before the address
    std::string after;   // ... and after it
  };
  const std::vector<Case> cases = {
      {"attempts dropped", Mode::kDropsAttempts, "http", "failed to connect to the user service at 127.0.0.1:",
       ": no answer within 500 ms"},
      {"a TLS handshake never answered", Mode::kNeverAnswers, "https",
       "TLS handshake with the user service at 127.0.0.1:", " failed: no answer within 500 ms"},
      {"a connection never answered", Mode::kNeverAnswers, "http",
       "HTTP/2 connection with the user service at 127.0.0.1:", " failed: no SETTINGS within 500 ms"},
  };
  const fakes::TestAuthority authority;
  fakes::IoThreads workers(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fakes::SilentListener silent(c.mode);
    ChannelOptions options{.trust_anchors_pem = authority.certificate_pem()};
    options.times.connect = std::chrono::milliseconds(500);
    const Channel channel = Channel::open(silent.url(c.scheme), options).value();
    const std::string expected = c.failed + std::to_string(silent.port()) + c.after;

    // Bounded against the kernel's SYN retries (over two minutes), not to time the dial.
    std::future<Status> connected = std::async(std::launch::async, [&channel] { return channel.connect(); });
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Status status = connected.get();
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    EXPECT_EQ(status.message, expected);

    const Result<std::string> call = workers.run(0, test::raw_call(channel, "q"), std::chrono::seconds(30));
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.status().code, StatusCode::kUnavailable);
    EXPECT_EQ(call.status().message, expected);
  }
}

// A peer that answers in HTTP/1 (the REST port of this server given as the user service's
// address, say) makes no HTTP/2 connection: the dial fails at once, saying so, whether the peer
// closes the connection after its reply or keeps it open.
TEST(ChannelConnect, APeerThatAnswersInHttp1MakesNoConnection) {
  using Mode = fakes::Http1Server::Mode;
  fakes::IoThreads workers(1);
  for (const Mode mode : {Mode::kClosesAfterReply, Mode::kKeepsConnectionOpen}) {
    SCOPED_TRACE(mode == Mode::kClosesAfterReply ? "closes after its reply" : "keeps the connection open");
    const fakes::Http1Server http1(mode);
    const Channel channel = Channel::open(http1.url()).value();
    const std::string expected = "HTTP/2 connection with the user service at 127.0.0.1:" +
                                 std::to_string(http1.port()) + " failed: the service does not speak HTTP/2";

    const Status status = channel.connect();
    EXPECT_EQ(status.code, StatusCode::kUnavailable);
    EXPECT_EQ(status.message, expected);

    const Result<std::string> call = workers.run(0, test::raw_call(channel, "q"));
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.status().code, StatusCode::kUnavailable);
    EXPECT_EQ(call.status().message, expected);
  }
}

// A service that is shutting down answers the connection preface with its SETTINGS and a GOAWAY in
// one write, by the codes such a service sends.
struct GoingAway {
  std::string name;
  std::uint32_t code;
};

std::vector<GoingAway> going_away() { return {{"NO_ERROR", 0x0}, {"ENHANCE_YOUR_CALM", 0xb}}; }

// The dials a call that waits for a connection makes, at most, when each goes away at once.
constexpr int kDialsPerCall = 1 + kDialsAfterGoingAway;

const fakes::RawReply kAnswered{.body = fakes::grpc_frame("answered"), .trailers = {{{"grpc-status", "0"}}}};

// A call's reply, or its status message: what a failed call ended with shows in the test's output.
std::string outcome(const Result<std::string>& result) {
  return result.ok() ? *result : "failed: " + result.status().message;
}

// What a call that waited for a connection ends with when each new one went away at once.
std::string went_away_text(const fakes::RawH2Server& server, std::string_view code) {
  return "HTTP/2 connection with the user service at 127.0.0.1:" + std::to_string(server.port()) +
         " ended before it took a call (after GOAWAY from the user service: " + std::string(code) + ")";
}

// Start-up's one attempt makes the HTTP/2 connection once the SETTINGS have come, whatever follows
// them; a call then goes to the next dial, and on past those whose connection goes away too.
TEST(ChannelConnect, SettingsWithAGoawayInOneWriteMakeTheConnection) {
  fakes::IoThreads workers(1);
  for (const GoingAway& c : going_away()) {
    SCOPED_TRACE(c.name);
    fakes::RawH2Server server;
    server.reply(kAnswered);
    server.go_away_at_once(c.code, kDialsPerCall);  // start-up's, and all but the call's last
    const Channel channel = Channel::open(server.url()).value();

    const Status connected = channel.connect();
    EXPECT_TRUE(connected.ok()) << connected.message;
    EXPECT_EQ(outcome(workers.run(0, test::raw_call(channel, "q"))), "answered");
    EXPECT_EQ(server.connections_accepted(), 1 + kDialsPerCall);
  }
}

// A service whose every new connection goes away at once fails the calls that wait with a 503 that
// names the GOAWAY's code, after the dials more that calls waiting for a dial get; the channel does
// not dial it in a loop, and the next call tries anew.
TEST(ChannelConnect, AServiceThatKeepsGoingAwayAtOnceFailsTheCallsThatWait) {
  fakes::IoThreads workers(1);
  for (const GoingAway& c : going_away()) {
    SCOPED_TRACE(c.name);
    fakes::RawH2Server server;
    server.go_away_at_once(c.code);
    const Channel channel = Channel::open(server.url()).value();
    ASSERT_TRUE(channel.connect().ok());

    for (int call = 1; call <= 2; ++call) {
      const Result<std::string> result = workers.run(0, test::raw_call(channel, "q"));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status().code, StatusCode::kUnavailable);
      EXPECT_EQ(result.status().message, went_away_text(server, c.name));
      EXPECT_EQ(server.connections_accepted(), 1 + kDialsPerCall * call);
    }
    EXPECT_EQ(server.streams_opened(), 0);
  }
}

// On a reconnect the calls that wait for the dial go to the next one when the first goes away at
// once, as after any GOAWAY; when the dials more go away too, they end.
TEST(ChannelCalls, CallsWaitingForAReconnectGoPastAConnectionThatWentAwayAtOnce) {
  constexpr int kCalls = 4;
  fakes::IoThreads workers(1);
  for (const GoingAway& c : going_away()) {
    SCOPED_TRACE(c.name);
    fakes::RawH2Server server;
    const Channel channel = Channel::open(server.url()).value();
    server.reply(fakes::RawReply{.close_connection = true});
    EXPECT_FALSE(workers.run(0, test::raw_call(channel, "dropped")).ok());

    // The first connection of the reconnect goes away at once, the next one answers.
    server.reply(kAnswered);
    server.go_away_at_once(c.code, 1);
    std::vector<std::future<Result<std::string>>> waiting;
    for (int i = 0; i < kCalls; ++i) waiting.push_back(workers.spawn(0, test::raw_call(channel.clone(), "q")));
    for (auto& call : waiting) EXPECT_EQ(outcome(fakes::IoThreads::wait(std::move(call))), "answered");
    EXPECT_EQ(server.connections_accepted(), 3);

    // Every connection goes away at once: the calls that wait end, after kDialsPerCall dials each
    // at most.
    server.reply(fakes::RawReply{.close_connection = true});
    EXPECT_FALSE(workers.run(0, test::raw_call(channel, "dropped")).ok());
    server.go_away_at_once(c.code);
    waiting.clear();
    for (int i = 0; i < kCalls; ++i) waiting.push_back(workers.spawn(0, test::raw_call(channel.clone(), "q")));
    for (auto& call : waiting) {
      const Result<std::string> result = fakes::IoThreads::wait(std::move(call));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.status().code, StatusCode::kUnavailable);
      EXPECT_EQ(result.status().message, went_away_text(server, c.name));
    }
    EXPECT_LE(server.connections_accepted(), 3 + kDialsPerCall * kCalls);
  }
}

TEST(ChannelCalls, FailedDialEndsTheCallWithUnavailable) {
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open("http://127.0.0.1:" + std::to_string(unused_port())).value();
  const Result<std::string> result = workers.run(0, test::raw_call(channel, "q"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code, StatusCode::kUnavailable);
  EXPECT_NE(result.status().message.find("Connection refused"), std::string::npos) << result.status().message;
}

TEST(ChannelCalls, LocalhostReachesAServiceOnIpv4Only) {
  fakes::FakeUserService service;  // 127.0.0.1 only, while localhost may resolve to ::1 first
  service.on("FindTeam", echo());
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open("http://localhost:" + std::to_string(service.port())).value();
  EXPECT_EQ(workers.run(0, test::raw_call(channel, "q")).value(), "echo:q");
}

TEST(ChannelCalls, ServiceSeesPathAndMetadataOfThePlainAndTheInterceptedCall) {
  fakes::FakeUserService service;
  service.on("FindTeam", echo());
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open(service.url()).value();

  ASSERT_EQ(workers.run(0, test::raw_call(channel, "plain")).value(), "echo:plain");
  const Interceptor authorize = [](Metadata& metadata, const CallAttributes&) -> std::optional<Status> {
    metadata.set("authorization", "Bearer token-1");
    return std::nullopt;
  };
  ASSERT_EQ(workers.run(0, test::raw_call(channel, "authorized", test::kFindTeam, authorize)).value(),
            "echo:authorized");

  const std::vector<RecordedCall> calls = service.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].method, "/vantor.user.v1.User/FindTeam");
  EXPECT_EQ(calls[0].requests, std::vector<std::string>{"plain"});
  EXPECT_EQ(calls[0].metadata_value("authorization"), nullptr);
  EXPECT_EQ(calls[0].metadata_value("grpc-timeout"), nullptr);
  EXPECT_EQ(calls[0].metadata_value("grpc-accept-encoding"), nullptr);
  ASSERT_NE(calls[1].metadata_value("authorization"), nullptr);
  EXPECT_EQ(*calls[1].metadata_value("authorization"), "Bearer token-1");
}

TEST(ChannelCalls, ServiceStatusPassesThroughWithItsMessage) {
  fakes::FakeUserService service;
  service.fail("FindTeam", ::grpc::StatusCode::NOT_FOUND, "team 42 not found: 100% gone");
  fakes::IoThreads workers(1);
  const Result<std::string> result = workers.run(0, test::raw_call(Channel::open(service.url()).value(), "q"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code, StatusCode::kNotFound);
  EXPECT_EQ(result.status().message, "team 42 not found: 100% gone");
}

TEST(ChannelCalls, ConcurrentCallsFromSeveralThreadsShareOneConnection) {
  fakes::FakeUserService service;
  service.on("FindTeam", echo(std::chrono::milliseconds(100)));  // so that all of them overlap
  fakes::IoThreads workers(4);
  const Channel channel = Channel::open(service.url()).value();

  std::vector<std::future<Result<std::string>>> futures;
  for (int i = 0; i < 64; ++i) {
    // Every caller works on its own clone, as request handlers do.
    futures.push_back(workers.spawn(i % workers.size(), test::raw_call(channel.clone(), std::to_string(i))));
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(fakes::IoThreads::wait(std::move(futures[static_cast<std::size_t>(i)])).value(),
              "echo:" + std::to_string(i));
  }
  std::set<std::string> peers;
  for (const RecordedCall& call : service.calls()) peers.insert(call.peer);
  EXPECT_EQ(service.calls().size(), 64U);
  EXPECT_EQ(peers.size(), 1U);
}

// Calls are started by their own threads while the channel thread reads the replies of others,
// and a large request does not go out in one write: every call still gets its own reply.
TEST(ChannelCalls, CallsStartedWhileOthersAreAnsweredEachGetTheirOwnReply) {
  fakes::FakeUserService service;
  service.on("FindTeam", echo());
  fakes::IoThreads workers(4);
  const Channel channel = Channel::open(service.url()).value();
  constexpr int kCallsPerCaller = 300;
  auto calls = [](Channel handle, int caller) -> boost::asio::awaitable<int> {
    int right = 0;
    for (int i = 0; i < kCallsPerCaller; ++i) {
      std::string request = std::to_string(caller) + "/" + std::to_string(i);
      if (i % 100 == 99) request.append(std::size_t{2} << 20, 'x');
      Result<std::string> reply = co_await test::raw_call(handle, request);
      if (reply.ok() && *reply == "echo:" + request) ++right;
    }
    co_return right;
  };
  std::vector<std::future<int>> futures;
  for (int i = 0; i < 8; ++i) {
    futures.push_back(boost::asio::co_spawn(workers.context(i % workers.size()), calls(channel.clone(), i),
                                            boost::asio::use_future));
  }
  for (auto& future : futures) {
    EXPECT_EQ(fakes::IoThreads::wait(std::move(future), std::chrono::seconds(60)), kCallsPerCaller);
  }
  EXPECT_EQ(service.calls().size(), 8U * kCallsPerCaller);
}

// Replies go back through one mailbox per worker context and channel, or, for a caller on another
// kind of executor (a strand), one at a time: every caller gets its own reply either way.
TEST(ChannelCalls, EveryCallerGetsItsOwnReplyWhateverItsExecutorAndChannel) {
  fakes::FakeUserService service;
  service.on("FindTeam", echo(std::chrono::milliseconds(50)));  // so that all of them overlap
  fakes::IoThreads workers(2);
  const Channel first = Channel::open(service.url()).value();
  const Channel second = Channel::open(service.url()).value();

  std::vector<std::future<Result<std::string>>> futures;
  for (int i = 0; i < 32; ++i) {
    const Channel& channel = i % 2 == 0 ? first : second;
    boost::asio::io_context& context = workers.context(i % workers.size());
    auto call = test::raw_call(channel.clone(), std::to_string(i));
    if (i % 4 < 2) {
      futures.push_back(boost::asio::co_spawn(context, std::move(call), boost::asio::use_future));
    } else {
      futures.push_back(
          boost::asio::co_spawn(boost::asio::make_strand(context), std::move(call), boost::asio::use_future));
    }
  }
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(fakes::IoThreads::wait(std::move(futures[static_cast<std::size_t>(i)])).value(),
              "echo:" + std::to_string(i));
  }
  EXPECT_EQ(service.calls().size(), 32U);
}

TEST(ChannelCalls, CallAfterTheServiceRestartedSucceeds) {
  fakes::IoThreads workers(1);
  auto service = std::make_unique<fakes::FakeUserService>();
  service->on("FindTeam", echo());
  const int port = service->port();
  const Channel channel = Channel::open(service->url()).value();
  ASSERT_EQ(workers.run(0, test::raw_call(channel, "before")).value(), "echo:before");

  service.reset();
  service = std::make_unique<fakes::FakeUserService>(port);
  service->on("FindTeam", echo());
  const Result<std::string> after = workers.run(0, test::raw_call(channel, "after"));
  ASSERT_TRUE(after.ok()) << debug_string(after.status());
  EXPECT_EQ(after.value(), "echo:after");
}

// A reconnect has the same bound: the service's address taken over by a peer that takes the
// connection and says nothing fails the call that dials anew after the connect time.
TEST(ChannelCalls, AReconnectWithoutTheServicesSettingsEndsAfterTheConnectTime) {
  fakes::IoThreads workers(1);
  auto service = std::make_unique<fakes::FakeUserService>();
  service->on("FindTeam", echo());
  const auto port = static_cast<std::uint16_t>(service->port());
  ChannelOptions options;
  options.times.connect = std::chrono::milliseconds(500);
  const Channel channel = Channel::open(service->url(), options).value();
  ASSERT_EQ(workers.run(0, test::raw_call(channel, "before")).value(), "echo:before");

  service.reset();
  const fakes::SilentListener silent(fakes::SilentListener::Mode::kNeverAnswers, port);
  // Bounded against the keepalive's finding (20 s), not to time the dial.
  const Result<std::string> after = workers.run(0, test::raw_call(channel, "after"), std::chrono::seconds(30));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.status().code, StatusCode::kUnavailable);
  EXPECT_EQ(after.status().message, "HTTP/2 connection with the user service at 127.0.0.1:" + std::to_string(port) +
                                        " failed: no SETTINGS within 500 ms");
}

TEST(ChannelCalls, ClosedChannelIsNotReadyBeforeTheInterceptorIsAsked) {
  fakes::FakeUserService service;
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open(service.url()).value();
  channel.close();
  bool asked = false;
  const Interceptor refuse = [&asked](Metadata&, const CallAttributes&) -> std::optional<Status> {
    asked = true;
    return Status(StatusCode::kUnauthenticated, "no");
  };
  const Result<std::string> result = workers.run(0, test::raw_call(channel, "q", test::kFindTeam, refuse));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code, StatusCode::kUnknown);
  EXPECT_EQ(result.status().message, "Service was not ready: transport error");
  EXPECT_TRUE(result.status().unanswered);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(service.calls().empty());
}

TEST(ChannelCalls, CallsInFlightEndWhenTheChannelCloses) {
  fakes::FakeUserService service;
  service.on("FindTeam", echo(std::chrono::seconds(3)));
  fakes::IoThreads workers(1);
  const Channel channel = Channel::open(service.url()).value();
  auto pending = workers.spawn(0, test::raw_call(channel, "q"));
  for (int i = 0; i < 1000 && service.calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(service.calls().size(), 1U);
  channel.close();
  const Result<std::string> result = fakes::IoThreads::wait(std::move(pending));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code, StatusCode::kUnknown);
  EXPECT_EQ(result.status().message, "the channel to the user service was closed");
}

// A stopping server stops its workers, closes the channel, then destroys the workers' contexts:
// once close() has returned, the channel must have nothing more to hand to them.
TEST(ChannelCalls, CloseHandsBackTheCallsInFlightBeforeItReturns) {
  fakes::FakeUserService service;
  service.on("FindTeam", echo(std::chrono::seconds(5)));
  const Channel channel = Channel::open(service.url()).value();
  boost::asio::io_context worker(1);  // run by hand on this thread, then left stopped
  std::vector<std::future<Result<std::string>>> pending;
  for (int i = 0; i < 20; ++i) {
    pending.push_back(boost::asio::co_spawn(worker, test::raw_call(channel, "q"), boost::asio::use_future));
  }
  for (int i = 0; i < 1000 && service.calls().size() < pending.size(); ++i) {
    worker.run_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(service.calls().size(), pending.size());
  channel.close();
  worker.restart();
  worker.poll();  // runs only what is queued already
  for (auto& call : pending) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(call.get().status().message, "the channel to the user service was closed");
  }
}

}  // namespace
}  // namespace vantor::grpc
