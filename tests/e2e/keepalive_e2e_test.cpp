// The one connection to the user service on a slow, stopped or quiet link, through the real binary
// and a TCP relay in front of the grpc++ fake: a slow link that still carries an upload is not taken
// as lost, calls beside an upload are not queued behind it, a stopped service is still found while
// an upload runs, and a freeze after quiet streams is found by the next call that waits. And the
// channel against a service process (the quick-start one, on grpc++) stopped and continued by
// signals: after stops that left PINGs counted, a stop for good is found all the same.
#include "fakes/io_threads.h"
#include "fakes/tcp_relay.h"
#include "grpc/channel.h"
#include "grpc/grpc_call.h"
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vantor::server::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::RecordedCall;
using fakes::ScriptedReply;
using fakes::TcpRelay;

constexpr std::string_view kBoundary = "keepalive-boundary";
constexpr std::string_view kPingUnanswered = "the user service did not answer a PING within 10 s";
constexpr std::string_view kSettingsUnanswered = "the user service did not acknowledge SETTINGS within 10 s";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class KeepaliveE2e : public ServerFixture {
 protected:
  // Starts the server with the user service behind a relay over `link`.
  void start_behind(TcpRelay::Link link) {
    service_.reply("Noop", user::v1::NoopResponse());
    user::v1::UploadFileResponse stored;
    stored.mutable_file_info()->set_id("stored");
    service_.reply("UploadFile", stored);
    relay_ = std::make_unique<TcpRelay>(static_cast<std::uint16_t>(service_.port()), link);
    start({"-s"}, {{"USER_URL", relay_->url()}});
  }

  // `request` on a connection of its own; its reply, whenever it comes.
  std::future<Response> exchange(std::string request) {
    return std::async(std::launch::async, [this, request = std::move(request)] {
      HttpClient exchanging("127.0.0.1", port_);
      return exchanging.exchange(request);
    });
  }

  // An upload of `bytes` bytes, sent at once: the server spools it, then sends it on to the user
  // service.
  std::future<Response> upload(std::size_t bytes) {
    const std::string part = "--" + std::string(kBoundary) +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" +
                             std::string(bytes, 'u') + "\r\n--" + std::string(kBoundary) + "--\r\n";
    return exchange("POST /v1/fileUpload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n"
                    "Content-Type: multipart/form-data; boundary=" +
                    std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n\r\n" +
                    part);
  }

  std::future<Response> health() { return exchange("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n"); }

  // The reply, when it comes within `within`. Else the test fails and the server is stopped, which
  // ends every exchange still waiting for it (a read timeout would not: the client's socket waits
  // on after one).
  std::optional<Response> reply_within(std::future<Response>& reply, std::chrono::seconds within) {
    if (reply.wait_for(within) != std::future_status::ready) {
      ADD_FAILURE() << "no reply within " << within.count() << " s";
      server_.reset();
    }
    try {
      return reply.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return std::nullopt;
    }
  }

  // The user service is found gone: `reply` says so (by the probe that went unanswered: `text`)
  // within `within` of `since`.
  void expect_found_gone(std::future<Response>& reply, Clock::time_point since, std::chrono::seconds within,
                         std::string_view text = kPingUnanswered) {
    const std::optional<Response> gone = reply_within(reply, within + 20s);
    ASSERT_TRUE(gone);
    const double found_after = seconds_since(since);
    RecordProperty("found_after_ms", static_cast<int>(found_after * 1000));
    EXPECT_EQ(gone->result_int(), 503);
    EXPECT_EQ(gone->body(), text);
    EXPECT_LT(found_after, static_cast<double>(within.count()));
  }

  // Once the relay thaws, the next call connects anew and is answered.
  void expect_answered_after_thaw() {
    relay_->thaw();
    std::future<Response> after = health();
    const std::optional<Response> reply = reply_within(after, 10s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 200);
  }

  // Waits until the user service has received `count` calls after the start-up probe (each
  // recorded once its request is whole).
  bool wait_for_calls(std::size_t count, std::chrono::seconds within) {
    const auto give_up = Clock::now() + within;
    while (service_.calls().size() < seen_ + count) {
      if (Clock::now() > give_up) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::unique_ptr<TcpRelay> relay_;
};

// A link that passes 80 KB/s towards the user service: a 4 MB upload takes about 50 s, during
// which the service sends nothing for long stretches (its window is large), so PINGs go out; they
// wait behind little of the upload, and the link keeps acknowledging it, so the connection is not
// taken as lost.
TEST_F(KeepaliveE2e, AnUploadOverASlowLinkIsNotTakenForALostService) {
  start_behind({.to_service_rate = 80'000, .small_buffers = true});
  const auto start = Clock::now();
  std::future<Response> uploaded = upload(4'000'000);
  const std::optional<Response> reply = reply_within(uploaded, 150s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200) << reply->body();
  // Not a bound on speed: that the upload went at the link's pace, so that the test shows what it
  // means to.
  EXPECT_GT(seconds_since(start), 30.0);
  const std::vector<RecordedCall> seen = calls();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].call(), "UploadFile");
}

// Beside an upload over a slow link, other calls are answered in about a second (the kernel holds
// little of the upload, and nghttp2 sends their HEADERS ahead of its DATA), and the upload completes.
TEST_F(KeepaliveE2e, CallsBesideAnUploadOverASlowLinkAreAnsweredPromptly) {
  start_behind({.to_service_rate = 80'000, .to_client_rate = 80'000, .small_buffers = true});
  std::future<Response> uploaded = upload(3'000'000);
  // The upload is on its way once the server has spooled it (a moment on loopback).
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 3; ++i) {
    const auto asked = Clock::now();
    std::future<Response> checked = health();
    const std::optional<Response> reply = reply_within(checked, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 200);
    const double took = seconds_since(asked);
    RecordProperty("health_" + std::to_string(i) + "_ms", static_cast<int>(took * 1000));
    EXPECT_LT(took, 8.0) << "GET /v1/health beside the upload";
    std::this_thread::sleep_for(2s);
  }
  EXPECT_EQ(uploaded.wait_for(0s), std::future_status::timeout) << "the upload ended before the calls beside it";
  const std::optional<Response> reply = reply_within(uploaded, 120s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200);
}

struct StopCase {
  std::string name;
  void (TcpRelay::*stop)();
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StoppedDuringAnUpload : public KeepaliveE2e, public ::testing::WithParamInterface<StopCase> {};

// A service that stops while an upload goes to it over a slow link is still found within about
// 20 s: a stopped process behind a link that takes in everything (its TCP acknowledges the PING and
// all that follows) by the PING's unanswered 10 s, and a path that carries nothing by the 10 s
// without anything acknowledged. Every call on the connection fails then, and the next connects
// anew.
TEST_P(StoppedDuringAnUpload, IsFoundAndEveryCallOnTheConnectionFails) {
  start_behind({.to_service_rate = 200'000, .small_buffers = true});
  std::future<Response> uploaded = upload(6'000'000);
  std::this_thread::sleep_for(4s);
  const auto stopped = Clock::now();
  ((*relay_).*GetParam().stop)();
  std::future<Response> beside = health();
  expect_found_gone(uploaded, stopped, 40s);
  expect_found_gone(beside, stopped, 40s);
  expect_answered_after_thaw();
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedDuringAnUpload,
                         ::testing::Values(StopCase{"Swallowing", &TcpRelay::swallow},
                                           StopCase{"BlackHoled", &TcpRelay::black_hole}),
                         [](const auto& test) { return test.param.name; });

struct QuietCase {
  std::string name;
  bool stream_ends;  // the quiet stream's client leaves before the freeze (our RST_STREAM, no reply)
};
void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

class FreezeAfterQuietStreams : public KeepaliveE2e, public ::testing::WithParamInterface<QuietCase> {};

// A download whose client reads nothing leaves the connection quiet: a PING after 10 s is
// answered, and a further PING within 5 minutes would be counted by the service, so SETTINGS
// frames go every 10 s. Then the user service freezes: the next call that waits fails within
// about 20 s by an unacknowledged SETTINGS frame, whether the quiet stream is still open or has
// ended.
TEST_P(FreezeAfterQuietStreams, IsFoundByTheNextCallThatWaits) {
  start_behind({});
  user::v1::FindFileInfoResponse found;
  found.mutable_file_info()->set_filename("endless.bin");
  service_.reply("FindFileInfo", found);
  user::v1::DownloadFileResponse chunk;
  chunk.set_chunk(std::string(64 * 1024, 'e'));
  service_.on("DownloadFile", [message = chunk.SerializeAsString()](const RecordedCall&) {
    return ScriptedReply{.generate = [message](std::size_t) -> std::optional<std::string> { return message; }};
  });
  auto downloader = std::make_unique<HttpClient>("127.0.0.1", port_);
  downloader->send("GET /v1/files/endless HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n");
  ASSERT_TRUE(wait_for_calls(2, 10s));
  // The download stalls within a moment; past 20 s of quiet the PING has gone.
  std::this_thread::sleep_for(25s);
  if (GetParam().stream_ends) {
    downloader.reset();
    std::this_thread::sleep_for(1s);
  }

  relay_->freeze();
  const auto asked = Clock::now();
  std::future<Response> checked = health();
  expect_found_gone(checked, asked, 35s, kSettingsUnanswered);
  expect_answered_after_thaw();
}

INSTANTIATE_TEST_SUITE_P(Streams, FreezeAfterQuietStreams,
                         ::testing::Values(QuietCase{"StillOpen", false}, QuietCase{"Ended", true}),
                         [](const auto& test) { return test.param.name; });

// --- The channel against a service process that stops and continues (SIGSTOP, SIGCONT). ---

constexpr grpc::RpcMethod kNoop{"vantor.user.v1.User", "Noop", "/vantor.user.v1.User/Noop"};

void encode_empty(const void* /*message*/, std::string& /*out*/) {}
std::optional<std::string> decode_any(std::string_view /*bytes*/, void* /*message*/) { return std::nullopt; }

// A Noop; nullopt when its caller gives up first, after `patience`.
asio::awaitable<std::optional<grpc::Status>> noop(grpc::Channel channel, std::chrono::milliseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer given_up(executor, patience);
  grpc::Interceptor none;
  auto either = grpc::unary_call(channel, &none, kNoop, &encode_empty, nullptr, &decode_any, nullptr) ||
                given_up.async_wait(asio::use_awaitable);
  std::variant<grpc::Status, std::monostate> first = co_await std::move(either);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// Stops the process and waits until every thread of it has stopped (a signal takes effect a moment
// after it is sent).
void stop(ServerProcess& process) {
  process.signal(SIGSTOP);
  const std::filesystem::path tasks = "/proc/" + std::to_string(process.pid()) + "/task";
  const auto give_up = Clock::now() + 10s;
  for (bool stopped = false; !stopped && Clock::now() < give_up;) {
    stopped = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "stat");
      const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // "pid (name) S ...": the state follows the name's closing parenthesis.
      const std::size_t state = line.rfind(')') + 2;
      if (state >= line.size() || line[state] != 'T') stopped = false;
    }
    if (!stopped) std::this_thread::sleep_for(1ms);
  }
}

// The sequence of a user service that hiccups, on a clock 5 times faster than the real one: three
// stops of 3.4 s (17 s), each with a Noop whose caller gives up after 2.5 s (a health check that
// gives up at 15 s; 12.5 s here, so that the stop outlasts it by more than a loaded machine's
// delays), then a stop for good with a Noop waiting. The first stop's probe is a PING, answered
// when the service continues; the service then counts further PINGs within 5 minutes, and sends
// nothing that would clear them (each call was given up), so the next probes are SETTINGS frames:
// answered through the next two stops, and not once the service stops for good, which fails the
// waiting Noop after a probe's 2 s of quiet and 3 s without an answer.
TEST(KeepaliveSignals, AServiceStoppedForGoodAfterThreeHiccupsIsFound) {
  ServerProcess service(VANTOR_QUICKSTART_SERVICE_BINARY, {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(service.wait_for_stderr("(port "));
  const std::string said = service.err();
  const std::size_t from = said.find("(port ") + 6;
  const std::string port = said.substr(from, said.find(')', from) - from);
  // A probe after 2 s of quiet; 3 s for its answer, so that a probe sent 2 s into a stop of 3.4 s
  // is answered with time to spare.
  grpc::ChannelOptions options;
  options.times.keepalive.idle = 2s;
  options.times.keepalive.timeout = 3s;
  options.times.keepalive.progress_interval = 200ms;
  const grpc::Channel channel = grpc::Channel::open("http://127.0.0.1:" + port, options).value();
  fakes::IoThreads workers(1);
  const std::optional<grpc::Status> first = workers.run(0, noop(channel, 10s));
  ASSERT_TRUE(first && first->ok());

  for (int hiccup = 0; hiccup < 3; ++hiccup) {
    SCOPED_TRACE("stop " + std::to_string(hiccup + 1));
    stop(service);
    std::future<std::optional<grpc::Status>> given_up = workers.spawn(0, noop(channel, 2500ms));
    std::this_thread::sleep_for(3400ms);
    service.signal(SIGCONT);
    EXPECT_EQ(fakes::IoThreads::wait(std::move(given_up)), std::nullopt);
    std::this_thread::sleep_for(1s);
  }

  stop(service);
  const auto stopped = Clock::now();
  // Bounded against a wait of minutes, not to time the finding.
  const std::optional<grpc::Status> found = workers.run(0, noop(channel, 60s), 90s);
  RecordProperty("found_after_ms", static_cast<int>(seconds_since(stopped) * 1000));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->code, grpc::StatusCode::kUnavailable);
  EXPECT_EQ(found->message, "the user service did not acknowledge SETTINGS within 3 s");
  service.signal(SIGCONT);
}

}  // namespace
}  // namespace vantor::server::testing
