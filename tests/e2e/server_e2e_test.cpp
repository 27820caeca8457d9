// The real vantor-rest-server binary against the grpc++ fake user service, on free ports.
#include "fakes/raw_h2_server.h"
#include "fakes/silent_listener.h"
#include "fakes/tcp_relay.h"
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <future>
#include <regex>
#include <thread>

namespace vantor::server::testing {
namespace {

using namespace std::chrono_literals;
using fakes::FakeUserService;
using user::v1::FindAccountResponse;
using user::v1::GetServerInfoResponse;
using user::v1::NoopResponse;

using ServerE2e = ServerFixture;

// Noop answered after `delay`: a request that is still in flight when the server is stopped.
fakes::CallScript slow_noop(std::chrono::milliseconds delay) {
  return [delay](const fakes::RecordedCall&) {
    fakes::ScriptedReply reply;
    reply.messages.push_back(NoopResponse().SerializeAsString());
    reply.delay = delay;
    return reply;
  };
}

TEST_F(ServerE2e, VersionAndHelpNeedNothingElse) {
  auto version = run({"-V"}, {{"USER_URL", ""}});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(server_->out(), "vantor-rest-server 2.5.5\n");
  EXPECT_EQ(server_->err(), "");

  auto help = run({"--help"}, {{"USER_URL", ""}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(server_->out().find("--systemd"), std::string::npos);
  EXPECT_EQ(server_->err(), "");
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(ServerE2e, RefusedCommandLinesExitOne) {
  for (auto args : std::vector<std::vector<std::string>>{{"-d", "-d"}, {"-x"}, {"serve"}}) {
    auto exit = run(args, {{"USER_URL", service_.url()}});
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(server_->out(), "");
    EXPECT_FALSE(server_->err().empty());
    EXPECT_EQ(server_->err().find("Error: "), std::string::npos);
  }
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(ServerE2e, EmptyUserUrlEndsStartUpWithoutARecord) {
  auto exit = run({}, {{"USER_URL", ""}});
  EXPECT_EQ(exit.status, 1);
  auto err = lines(server_->err());
  ASSERT_EQ(err.size(), 1u) << server_->err();
  EXPECT_TRUE(err[0].starts_with("Error: ")) << err[0];
}

TEST_F(ServerE2e, DeadUserServiceLogsAndFails) {
  auto exit = run({"-s"}, {{"USER_URL", "http://127.0.0.1:" + std::to_string(free_port())}});
  EXPECT_EQ(exit.status, 1);
  auto err = lines(server_->err());
  ASSERT_EQ(err.size(), 2u) << server_->err();
  EXPECT_EQ(err[0], "[ERROR vantor_rest_server] Failed connecting to user service");
  EXPECT_TRUE(err[1].starts_with("Error: ")) << err[1];
}

// A user service address that does not answer within the 10 s connect time, by the step that got
// no answer: one that drops connection attempts (a full listen queue here; a host gone from the
// network alike), and one that takes the connection but never sends the SETTINGS that make it an
// HTTP/2 connection. The description follows the address.
struct Unanswered {
  std::string name;
  fakes::SilentListener::Mode mode;
  std::string failed;  // the description before the address
  std::string after;   // ... and after it
};

std::vector<Unanswered> unanswered() {
  return {
      {"attempts dropped", fakes::SilentListener::Mode::kDropsAttempts, "failed to connect to the user service at ",
       ": no answer within 10 s"},
      {"a connection that says nothing", fakes::SilentListener::Mode::kNeverAnswers,
       "HTTP/2 connection with the user service at ", " failed: no SETTINGS within 10 s"},
  };
}

// Start-up ends after the connect time, as other failed connections do, not after the kernel's SYN
// retries or the keepalive's finding.
TEST_F(ServerE2e, UserServiceThatDoesNotAnswerFailsStartUpAfterTheConnectTime) {
  for (const Unanswered& c : unanswered()) {
    SCOPED_TRACE(c.name);
    const fakes::SilentListener silent(c.mode);
    auto exit = run({"-s"}, {{"USER_URL", silent.url()}});
    EXPECT_EQ(exit.status, 1);
    auto err = lines(server_->err());
    ASSERT_EQ(err.size(), 2u) << server_->err();
    EXPECT_EQ(err[0], "[ERROR vantor_rest_server] Failed connecting to user service");
    EXPECT_EQ(err[1], "Error: status: Unavailable (14), message: \"" + c.failed + "127.0.0.1:" +
                          std::to_string(silent.port()) + c.after + "\"");
  }
}

// Once the server runs, a user service whose address stops answering so fails the calls that wait
// for a connection with 503 after the connect time.
TEST_F(ServerE2e, UserServiceThatDoesNotAnswerIsAnswered503AfterTheConnectTime) {
  service_.reply("Noop", NoopResponse());
  start({"-s"});
  ASSERT_EQ(get("/v1/health").result_int(), 200);
  const auto port = static_cast<std::uint16_t>(service_.port());
  service_.shutdown();
  for (const Unanswered& c : unanswered()) {
    SCOPED_TRACE(c.name);
    const fakes::SilentListener silent(c.mode, port);
    std::future<Response> checked = std::async(std::launch::async, [this] { return get("/v1/health"); });
    // Bounded against the kernel's SYN retries (over two minutes) and the keepalive's finding
    // (20 s), not to time the dial.
    ASSERT_EQ(checked.wait_for(30s), std::future_status::ready);
    const Response reply = checked.get();
    EXPECT_EQ(reply.result_int(), 503);
    EXPECT_EQ(reply.body(), c.failed + "127.0.0.1:" + std::to_string(port) + c.after);
  }
}

// A USER_URL that names an HTTP/1 server (here the REST port of another instance) ends start-up at
// once, saying that the service does not speak HTTP/2.
TEST_F(ServerE2e, UserUrlOfAnHttp1ServerFailsStartUpSayingSo) {
  service_.reply("Noop", NoopResponse());
  start({"-s"});
  const std::string rest_url = "http://127.0.0.1:" + std::to_string(port_);
  ServerProcess second({"-s"}, {{"USER_URL", rest_url}, {"PORT", "0"}});
  const std::optional<Exit> exit = second.wait(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 1);
  auto err = lines(second.err());
  ASSERT_EQ(err.size(), 2u) << second.err();
  EXPECT_EQ(err[0], "[ERROR vantor_rest_server] Failed connecting to user service");
  EXPECT_EQ(err[1], "Error: status: Unavailable (14), message: \"HTTP/2 connection with the user service at 127.0.0.1:" +
                        std::to_string(port_) + " failed: the service does not speak HTTP/2\"");
}

// A user service whose every new connection goes away at once (its SETTINGS and a GOAWAY in one
// write, as from one that is shutting down) is connected, but the probe finds no connection that
// takes it: start-up ends with the probe's status, which names the GOAWAY's code.
TEST_F(ServerE2e, UserServiceThatGoesAwayAtOnceFailsTheProbeSayingSo) {
  fakes::RawH2Server going_away;
  going_away.go_away_at_once(0x0);  // NO_ERROR
  auto exit = run({"-s"}, {{"USER_URL", going_away.url()}, {"PORT", "0"}});
  EXPECT_EQ(exit.status, 1);
  auto err = lines(server_->err());
  ASSERT_EQ(err.size(), 1u) << server_->err();
  EXPECT_EQ(err[0], "Error: status: Unavailable (14), message: \"HTTP/2 connection with the user service at 127.0.0.1:" +
                        std::to_string(going_away.port()) +
                        " ended before it took a call (after GOAWAY from the user service: NO_ERROR)\"");
}

TEST_F(ServerE2e, FailedProbeEndsStartUpWithTheStatus) {
  service_.fail("Noop", ::grpc::StatusCode::NOT_FOUND, "no noop here");
  auto exit = run({"-s"}, {{"USER_URL", service_.url()}, {"PORT", "0"}});
  EXPECT_EQ(exit.status, 1);
  auto err = lines(server_->err());
  ASSERT_EQ(err.size(), 1u) << server_->err();
  EXPECT_TRUE(err[0].starts_with("Error: ")) << err[0];
  EXPECT_NE(err[0].find("NotFound"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("no noop here"), std::string::npos) << err[0];
  ASSERT_EQ(service_.calls().size(), 1u);
  EXPECT_EQ(service_.calls()[0].metadata_value("authorization"), nullptr);
}

TEST_F(ServerE2e, BadPortsFailOnlyAfterTheProbe) {
  service_.reply("Noop", NoopResponse());
  for (std::string port : {"abc", "70000", "", "-1"}) {
    auto exit = run({"-s"}, {{"USER_URL", service_.url()}, {"PORT", port}});
    EXPECT_EQ(exit.status, 1) << port;
    auto err = lines(server_->err());
    ASSERT_EQ(err.size(), 2u) << server_->err();
    EXPECT_EQ(err[0], "[INFO  vantor_rest_server] Connected to user service user_url=" +
                          service_.url());
    EXPECT_TRUE(err[1].starts_with("Error: ")) << err[1];
  }
}

TEST_F(ServerE2e, PortInUse) {
  service_.reply("Noop", NoopResponse());
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor taken(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
  auto port = std::to_string(taken.local_endpoint().port());
  auto exit = run({"-s"}, {{"USER_URL", service_.url()}, {"PORT", port}});
  EXPECT_EQ(exit.status, 1);
  auto err = lines(server_->err());
  ASSERT_EQ(err.size(), 2u) << server_->err();
  EXPECT_TRUE(err[0].starts_with("[INFO  vantor_rest_server] Connected to user service"));
  EXPECT_TRUE(err[1].starts_with("Error: ")) << err[1];
}

TEST_F(ServerE2e, StartUpRecords) {
  service_.reply("Noop", NoopResponse());
  start({"-s"});
  auto err = lines(server_->err());
  ASSERT_EQ(err.size(), 2u) << server_->err();
  EXPECT_EQ(err[0], "[INFO  vantor_rest_server] Connected to user service user_url=" + service_.url());
  EXPECT_EQ(err[1], "[INFO  vantor_rest_server] Listening on 0.0.0.0:" + std::to_string(port_) +
                        " for http");
  server_->signal(SIGTERM);
  auto exit = server_->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  // The stop's start and end, and nothing else.
  err = lines(server_->err());
  ASSERT_EQ(err.size(), 4u) << server_->err();
  EXPECT_EQ(err[2], "[INFO  vantor_rest_server::http] stopping gracefully signal=SIGTERM open_connections=0 time_limit=30s");
  const std::regex stopped(R"(\[INFO  vantor_rest_server::http\] stopped after=\d+\.\d{3}s cut_off=0)");
  EXPECT_TRUE(std::regex_match(err[3], stopped)) << err[3];
}

TEST_F(ServerE2e, TimestampedRecordsAndColour) {
  service_.reply("Noop", NoopResponse());
  start({}, {{"VANTOR_LOG_STYLE", "always"}});
  std::regex layout(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \x1b\[32mINFO \x1b\[0m vantor_rest_server\] Connected to user service user_url=.*)");
  auto err = lines(server_->err());
  ASSERT_FALSE(err.empty());
  EXPECT_TRUE(std::regex_match(err[0], layout)) << err[0];
}

TEST_F(ServerE2e, PasswordInTheUserUrlIsNotLogged) {
  service_.reply("Noop", NoopResponse());
  std::string url = "http://robot:s3cret@127.0.0.1:" + std::to_string(service_.port());
  start({"-s"}, {{"USER_URL", url}});
  auto err = server_->err();
  EXPECT_NE(err.find("user_url=http://robot:***@127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

TEST_F(ServerE2e, HealthNeedsNoAuthorizationAndSendsNone) {
  service_.reply("Noop", NoopResponse());
  start();
  for (std::string_view headers : {"", "Authorization: Bearer abc\r\n"}) {
    auto response = get("/v1/health", headers);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
  }
  auto calls = service_.calls();
  ASSERT_EQ(calls.size(), 3u);  // the probe and two health checks
  for (const auto& call : calls) {
    EXPECT_EQ(call.call(), "Noop");
    EXPECT_EQ(call.metadata_value("authorization"), nullptr);
  }
}

TEST_F(ServerE2e, InfoHandsOutTheTwoClientIds) {
  service_.reply("Noop", NoopResponse());
  start();
  struct Case {
    std::map<std::string, std::string> ids;
    std::string body;
  };
  const Case cases[] = {
      {{{"githubClientId", "abc"}}, R"({"githubClientId":"abc","gitlabClientId":null})"},
      {{}, R"({"githubClientId":null,"gitlabClientId":null})"},
      {{{"githubClientId", "g\"h"}, {"gitlabClientId", "gl"}, {"other", "x"}},
       R"({"githubClientId":"g\"h","gitlabClientId":"gl"})"},
      {{{"GithubClientId", "case"}}, R"({"githubClientId":null,"gitlabClientId":null})"},
      {{{"githubClientId", ""}}, R"({"githubClientId":"","gitlabClientId":null})"},
  };
  for (const auto& c : cases) {
    GetServerInfoResponse info;
    for (const auto& [k, v] : c.ids) (*info.mutable_oauth_client_ids())[k] = v;
    service_.reply("GetServerInfo", info);
    auto response = get("/v1/info");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(field(response, "Content-Type"), "application/json");
  }
}

TEST_F(ServerE2e, UserServiceFailuresBecomeTheMappedStatus) {
  service_.reply("Noop", NoopResponse());
  start();
  service_.fail("GetServerInfo", ::grpc::StatusCode::UNAVAILABLE, "service down");
  service_.fail("Noop", ::grpc::StatusCode::UNAVAILABLE, "noop down");
  auto info = get("/v1/info");
  EXPECT_EQ(info.result_int(), 503);
  EXPECT_EQ(info.body(), "service down");
  EXPECT_EQ(field(info, "Content-Type"), "<none>");
  auto health = get("/v1/health");
  EXPECT_EQ(health.result_int(), 503);
  EXPECT_EQ(health.body(), "noop down");
  service_.fail("Noop", ::grpc::StatusCode::ALREADY_EXISTS, "exists");
  EXPECT_EQ(get("/v1/health").result_int(), 500);
}

TEST_F(ServerE2e, UnmatchedRoutesAnswer404WithNoBody) {
  service_.reply("Noop", NoopResponse());
  start();
  for (std::string_view target : {"/v1/fileGroupMembers", "/health", "/v1/health/", "/v1/teamsX"}) {
    auto response = get(target);
    EXPECT_EQ(response.result_int(), 404) << target;
    EXPECT_EQ(response.body(), "") << target;
  }
  auto c = client();
  auto head = c.exchange("HEAD /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.result_int(), 404);
}

TEST_F(ServerE2e, TraceRecordsOnlyWithTheTraceFlag) {
  service_.reply("Noop", NoopResponse());
  start({"-s"}, {{"VANTOR_LOG", "trace"}});
  EXPECT_EQ(get("/v1/health").result_int(), 200);
  EXPECT_EQ(server_->err().find("TRACE"), std::string::npos) << server_->err();
  server_->signal(SIGINT);
  server_->wait();

  start({"-s", "-t"});
  EXPECT_EQ(get("/v1/health").result_int(), 200);
  EXPECT_EQ(get("/v1/info").result_int(), 500);  // GetServerInfo is not scripted
  EXPECT_TRUE(server_->wait_for_stderr("[TRACE vantor_rest_server::v1::info] get()\n"));
  EXPECT_NE(server_->err().find("[TRACE vantor_rest_server::v1::health] get()\n"), std::string::npos);
}

TEST_F(ServerE2e, SigtermFinishesTheRequestInFlight) {
  service_.reply("Noop", NoopResponse());
  start();
  service_.on("Noop", slow_noop(700ms));
  auto c = client();
  c.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  server_->signal(SIGTERM);
  auto response = c.read();
  EXPECT_EQ(response.result_int(), 200);
  auto exit = server_->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
  EXPECT_EQ(exit->signal, 0);
}

// The ends of the calls in flight reach the stopped workers while their contexts still exist.
TEST_F(ServerE2e, SigintWithCallsInFlightOnAStalledServiceStopsCleanly) {
  service_.reply("Noop", NoopResponse());
  start();
  service_.on("Noop", slow_noop(30s));
  std::deque<HttpClient> clients;  // not movable
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back("127.0.0.1", port_);
    clients.back().send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::size_t seen = 0;
  for (int i = 0; i < 1000 && seen < clients.size(); ++i) {
    seen += calls().size();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(seen, clients.size());
  server_->signal(SIGINT);
  auto exit = server_->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << server_->err();
  EXPECT_EQ(exit->signal, 0);
}

TEST_F(ServerE2e, SigintAndSigquitStopAtOnce) {
  service_.reply("Noop", NoopResponse());
  for (int signal : {SIGINT, SIGQUIT}) {
    start();
    server_->signal(signal);
    auto exit = server_->wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->signal, 0);
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGQUIT";
    EXPECT_NE(server_->err().find("] stopping at once signal=" + name + " open_connections=0\n"), std::string::npos)
        << server_->err();
    EXPECT_NE(server_->err().find("] stopped after="), std::string::npos) << server_->err();
  }
}

// A user service that stops answering while its connection stays open: a waiting request is
// answered with a 5xx once the keepalive finds it gone (within 30 s), and requests succeed again
// once it answers.
TEST_F(ServerE2e, FrozenUserServiceIsAnsweredWithAnErrorAndRequestsSucceedOnceItAnswers) {
  service_.reply("Noop", NoopResponse());
  fakes::TcpRelay relay(static_cast<std::uint16_t>(service_.port()));
  start({"-s"}, {{"USER_URL", relay.url()}});
  ASSERT_EQ(get("/v1/health").result_int(), 200);

  relay.freeze();
  HttpClient waiting = client();
  waiting.set_read_timeout(30s);
  const Response frozen = waiting.exchange("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(frozen.result_int(), 503);
  EXPECT_EQ(frozen.body(), "the user service did not answer a PING within 10 s");

  relay.thaw();
  EXPECT_EQ(get("/v1/health").result_int(), 200);
}

// One client's oversize token fails its own request, with the sizes named, and no one else's.
TEST_F(ServerE2e, TokenPastTheUserServicesHeaderLimitFailsOnlyItsOwnRequest) {
  service_.reply("Noop", NoopResponse());
  FindAccountResponse me;
  me.mutable_account()->set_id("me-id");
  service_.reply("FindAccount", me);
  start({"-s"});
  const std::string big = "Authorization: Bearer " + std::string(9000, 'b') + "\r\n";
  const std::string normal = "Authorization: Bearer " + std::string(1000, 'n') + "\r\n";
  for (int round = 0; round < 3; ++round) {
    const Response refused = get("/v1/users/me", big);
    EXPECT_EQ(refused.result_int(), 500);
    const std::regex text(R"(request headers of \d+ bytes exceed the user service's header list limit of \d+ bytes)");
    EXPECT_TRUE(std::regex_match(refused.body(), text)) << refused.body();
    EXPECT_EQ(get("/v1/users/me", normal).result_int(), 200);
  }
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 3U);
  for (const auto& call : seen) EXPECT_EQ(call.metadata_value("authorization")->size(), 7U + 1000U);
}

}  // namespace
}  // namespace vantor::server::testing
