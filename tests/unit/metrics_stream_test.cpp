// The metrics connection task against the grpc++ fake user service, over a real loopback socket,
// with a clock of the test's own so that heartbeats of minutes run in milliseconds: the bearer token
// handshake, the relay, the heartbeat, the Close rules and the log records.
#include "fakes/fake_user_service.h"
#include "fakes/io_threads.h"
#include "fakes/raw_h2_server.h"
#include "grpc/channel.h"
#include "server/http/ws/websocket.h"
#include "server/http/ws/ws_frame.h"
#include "log/log.h"
#include "server/v1/device_metrics.h"
#include "server/v1/metrics_relay.h"
#include "server/v1/team_metrics.h"
#include "server/v1/ws_common.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace vantor::server::v1 {
namespace {

namespace asio = boost::asio;
namespace ws = http::ws;
namespace uv1 = user::v1;
using fakes::RecordedCall;
using fakes::ScriptedReply;
using namespace std::chrono_literals;

// Time that moves only when the test says so; lives on the worker thread.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  asio::awaitable<void> sleep_until(time_point when) const override {
    ++sleeps_;
    while (now_ < when) {
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
      sleepers_.push_back(&wake);
      co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      sleepers_.remove(&wake);
      const auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }
  void advance(std::chrono::milliseconds by) {
    now_ += by;
    for (auto* sleeper : sleepers_) sleeper->cancel();
  }
  // How many waits were started: each one arms a timer.
  int sleeps() const { return sleeps_; }

 private:
  time_point now_{std::chrono::hours(1)};
  mutable std::list<asio::steady_timer*> sleepers_;
  mutable int sleeps_ = 0;
};

std::string team_metrics(std::uint64_t devices, std::uint64_t online) {
  uv1::StreamTeamMetricsResponse metrics;
  metrics.set_device_count(devices);
  metrics.set_online_device_count(online);
  return metrics.SerializeAsString();
}

std::string auth(std::string_view authorization) {
  return std::string(R"({"authorization":")") + std::string(authorization) + "\"}";
}

using Handler = asio::awaitable<void> (*)(ws::Sender, ws::MessageStream, AppState, std::string, const Clock&);

// The test's end of one connection task: a plain blocking socket on a loopback connection whose
// other end the task runs on, on the worker.
class Peer {
 public:
  Peer(fakes::IoThreads& worker, const grpc::Channel& channel, const Clock& clock, Handler handler,
       std::string id) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    client_.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    timeval limit{5, 0};
    ::setsockopt(client_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    auto run = [](Handler task_of, asio::ip::tcp::socket::native_handle_type fd, grpc::Channel clone,
                  std::string path_id, const Clock& time) -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      asio::ip::tcp::socket socket(executor, asio::ip::tcp::v4(), fd);
      ws::WebSocket connection = ws::open_websocket(std::move(socket));
      // The task is made before it is awaited: GCC 12 may destroy a temporary argument twice when
      // it is built inside a co_await expression.
      asio::awaitable<void> connection_task = task_of(std::move(connection.sender), std::move(connection.messages),
                                                      AppState{std::move(clone)}, std::move(path_id), time);
      co_await std::move(connection_task);
    };
    task = asio::co_spawn(worker.context(0), run(handler, accepted.release(), channel.clone(), std::move(id), clock),
                          asio::use_future);
  }

  void send(ws::Opcode opcode, std::string_view payload) {
    std::string frame;
    ws::encode_frame(frame, opcode, payload, 0xA1B2C3D4);
    asio::write(client_, asio::buffer(frame));
  }
  void send_raw(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
  void close() { client_.close(); }
  void shutdown_send() { client_.shutdown(asio::ip::tcp::socket::shutdown_send); }

  // The server's next frame; an item of kind end when the server closed the connection (or sent
  // nothing for 5 s: asio waits on past the socket's receive time limit).
  ws::Item receive() {
    for (;;) {
      ws::FrameDecoder::Result decoded = decoder_.decode(in_);
      if (decoded.item) {
        in_.erase(0, decoded.consumed);
        return *decoded.item;
      }
      pollfd readable{client_.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) return ws::make_item(ws::ItemKind::kEnd, "nothing for 5 s");
      char chunk[4096];
      boost::system::error_code ec;
      const std::size_t n = client_.read_some(asio::buffer(chunk), ec);
      if (ec) return ws::make_item(ws::ItemKind::kEnd, ec.message());
      in_.append(chunk, n);
    }
  }

  // The next frame that is not a Ping.
  ws::Item receive_skipping_pings() {
    for (;;) {
      ws::Item item = receive();
      if (item.kind != ws::ItemKind::kPing) return item;
    }
  }

  std::future<void> task;

 private:
  asio::io_context io_;
  asio::ip::tcp::socket client_{io_};
  ws::FrameDecoder decoder_{ws::Role::kClient};
  std::string in_;
};

// The log records of the tasks, captured from stderr, and a clock of the test's own.
class TaskRecords : public testing::Test {
 protected:
  void SetUp() override {
    log::install(log::Filter::parse("vantor_rest_server=trace"), log::Style{.timestamps = false});
    testing::internal::CaptureStderr();
  }
  void TearDown() override {
    if (!stderr_taken_) (void)testing::internal::GetCapturedStderr();
  }

  void advance(fakes::IoThreads& worker, std::chrono::milliseconds by) {
    worker.run(0, [](ManualClock& clock, std::chrono::milliseconds d) -> asio::awaitable<void> {
      clock.advance(d);
      co_return;
    }(clock_, by));
  }

  // Waits for the peer's task to end; then the records written so far.
  std::string finish(Peer& peer) {
    EXPECT_EQ(peer.task.wait_for(10s), std::future_status::ready);
    stderr_taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

  ManualClock clock_;

 private:
  bool stderr_taken_ = false;
};

class MetricsConnection : public TaskRecords {
 protected:
  void start(Handler handler = &team_metrics::handler, std::string id = "team-1") {
    peer_.reset();
    peer_ = std::make_unique<Peer>(worker_, channel_, clock_, handler, std::move(id));
  }

  void send(ws::Opcode opcode, std::string_view payload) { peer_->send(opcode, payload); }
  void send_raw(std::string_view bytes) { peer_->send_raw(bytes); }
  ws::Item receive() { return peer_->receive(); }
  ws::Item receive_skipping_pings() { return peer_->receive_skipping_pings(); }
  void advance(std::chrono::milliseconds by) { TaskRecords::advance(worker_, by); }
  std::string finish() { return TaskRecords::finish(*peer_); }

  // Waits until the fake has recorded `count` calls.
  std::vector<RecordedCall> calls(std::size_t count) {
    for (int i = 0; i < 500 && service_.calls().size() < count; ++i) std::this_thread::sleep_for(10ms);
    return service_.calls();
  }

  // One more call than `calls_before` has come, with this authorization.
  void expect_call_with(std::size_t calls_before, const std::string& authorization) {
    const std::vector<RecordedCall> recorded = calls(calls_before + 1);
    ASSERT_EQ(recorded.size(), calls_before + 1);
    ASSERT_NE(recorded.back().metadata_value("authorization"), nullptr);
    EXPECT_EQ(*recorded.back().metadata_value("authorization"), authorization);
  }

  fakes::FakeUserService service_;
  fakes::IoThreads worker_{1};
  grpc::Channel channel_ = grpc::Channel::open(service_.url()).value();
  std::unique_ptr<Peer> peer_;
};

// A stream that sends `first` and then nothing until it is cancelled.
ScriptedReply open_stream(std::string first) {
  return ScriptedReply{.messages = {std::move(first)}, .interval = 60s,
                       .generate = [](std::size_t) -> std::optional<std::string> { return std::string(); }};
}

// ---- The token handshake ----

struct TokenCase {
  const char* name;
  std::vector<std::pair<ws::Opcode, std::string>> before;  // frames before the AuthMsg
  std::string message;                                     // the AuthMsg text
  std::optional<std::string> metadata;                     // the call's authorization; none: no call
};

TEST_F(MetricsConnection, TokenTable) {
  const std::vector<TokenCase> cases = {
      {"prefix and token", {}, auth("Bearer abc.def"), "Bearer abc.def"},
      // "Bearer " alone would end in a space, which no REST header can: refused as such values are.
      {"empty token", {}, auth("Bearer "), std::nullopt},
      {"extra spaces are kept", {}, auth("Bearer  spaced  out"), "Bearer  spaced  out"},
      {"other keys are skipped", {}, R"({"x":[1,{"y":null}],"authorization":"Bearer t","z":2})", "Bearer t"},
      {"array form", {}, R"(["Bearer t"])", "Bearer t"},
      {"ignored before it: binary, ping, pong, fragments",
       {{ws::Opcode::kBinary, auth("Bearer wrong")}, {ws::Opcode::kPing, "p"}, {ws::Opcode::kPong, "q"}},
       auth("Bearer t"), "Bearer t"},
      {"prefix in lower case", {}, auth("bearer t"), std::nullopt},
      {"no space after the prefix", {}, auth("Bearert"), std::nullopt},
      {"duplicate key", {}, R"({"authorization":"Bearer a","authorization":"Bearer b"})", std::nullopt},
      {"missing key", {}, R"({"token":"Bearer a"})", std::nullopt},
      {"not JSON", {}, "Bearer t", std::nullopt},
      {"two-element array", {}, R"(["Bearer t","x"])", std::nullopt},
      {"close before it", {{ws::Opcode::kClose, ""}}, auth("Bearer t"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeUserService service;
    service.on("StreamTeamMetrics", [](const RecordedCall&) {
      return ScriptedReply{.messages = {team_metrics(1, 1)}};
    });
    fakes::IoThreads worker{1};
    grpc::Channel channel = grpc::Channel::open(service.url()).value();
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted = acceptor.accept();
    auto task = [](asio::ip::tcp::socket::native_handle_type fd, grpc::Channel clone) -> asio::awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      asio::ip::tcp::socket socket(executor, asio::ip::tcp::v4(), fd);
      ws::WebSocket connection = ws::open_websocket(std::move(socket));
      asio::awaitable<void> connection_task = team_metrics::handler(
          std::move(connection.sender), std::move(connection.messages), AppState{std::move(clone)}, "team-1");
      co_await std::move(connection_task);  // made first: see start()
    };
    auto done = asio::co_spawn(worker.context(0), task(accepted.release(), channel.clone()), asio::use_future);
    std::string frames;
    for (const auto& [opcode, payload] : c.before) ws::encode_frame(frames, opcode, payload, 0x01020304);
    // A binary message in fragments before the AuthMsg is ignored too.
    if (c.before.size() > 1) {
      frames += std::string("\x02\x81\x00\x00\x00\x00{", 7) + std::string("\x80\x81\x00\x00\x00\x00}", 7);
    }
    ws::encode_frame(frames, ws::Opcode::kText, c.message, 0x01020304);
    asio::write(client, asio::buffer(frames));
    if (!c.metadata) {
      // A failed handshake: the connection closes without any frame, and no call is made.
      char byte;
      boost::system::error_code ec;
      EXPECT_EQ(client.read_some(asio::buffer(&byte, 1), ec), 0u);
      // A reset when the server closed with the client's later bytes unread.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
      EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(service.calls().empty());
      continue;
    }
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    const std::vector<RecordedCall> recorded = service.calls();
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_NE(recorded[0].metadata_value("authorization"), nullptr);
    EXPECT_EQ(*recorded[0].metadata_value("authorization"), *c.metadata);
  }
}

// A masked client frame whose first byte (FIN bit and opcode) is `first`: fragments, which
// encode_frame does not make.
std::string client_frame(std::uint8_t first, std::string_view payload) {
  std::string frame;
  ws::encode_frame(frame, ws::Opcode::kBinary, payload, 0x01020304);
  frame[0] = static_cast<char>(first);
  return frame;
}

// A text message in fragments: the first a text frame, the rest continuations, FIN on the last.
std::string text_fragments(const std::vector<std::string>& fragments) {
  std::string frames;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const std::uint8_t opcode = i == 0 ? 0x01 : 0x00;
    frames += client_frame(static_cast<std::uint8_t>((i + 1 == fragments.size() ? 0x80 : 0x00) | opcode), fragments[i]);
  }
  return frames;
}

struct FragmentedTokenCase {
  const char* name;
  std::string frames;
  std::optional<std::string> metadata;  // the call's authorization; none: no call
  std::optional<std::uint16_t> closed;  // the code of the Close before the connection ends
};

// A token message sent in fragments (as an intermediary may send it) is joined, control frames
// between its fragments aside, and read as the token, whatever the fragments cut (a character
// among them); it may take 65,536 bytes in all, as one frame may. A longer one closes the
// connection with 1009 (message too big), and no call is made.
TEST_F(MetricsConnection, ATokenSentInFragmentsIsJoined) {
  service_.on("StreamTeamMetrics", [](const RecordedCall&) { return ScriptedReply{.messages = {team_metrics(1, 1)}}; });
  const std::string whole = R"({"x":"\u00e9 )" + std::string("\xC3\xA9") + R"(","authorization":"Bearer frag.ment"})";
  const std::size_t split = whole.find('\xA9');  // inside the raw character
  ASSERT_NE(split, std::string::npos);
  std::string interleaved = client_frame(0x01, whole.substr(0, split));
  interleaved += client_frame(0x89, "ping");
  interleaved += client_frame(0x00, whole.substr(split, 20));
  interleaved += client_frame(0x8A, "pong");
  interleaved += client_frame(0x80, whole.substr(split + 20));
  // Padding in a member of its own brings the message to exactly the limit, or one byte past it.
  auto padded = [](std::size_t size) {
    const std::string head = R"({"pad":")";
    const std::string tail = R"(","authorization":"Bearer padded"})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
  };
  const std::string at_limit = padded(ws::kMaxPayload);
  const std::string past_limit = padded(ws::kMaxPayload + 1);
  const std::vector<FragmentedTokenCase> cases = {
      {"a Ping and a Pong between its fragments", interleaved, "Bearer frag.ment", std::nullopt},
      {"65,536 bytes in three fragments",
       text_fragments({at_limit.substr(0, 30'000), at_limit.substr(30'000, 30'000), at_limit.substr(60'000)}),
       "Bearer padded", std::nullopt},
      {"65,537 bytes", text_fragments({past_limit.substr(0, 40'000), past_limit.substr(40'000)}), std::nullopt,
       ws::kMessageTooBig},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = service_.calls().size();
    start();
    send_raw(c.frames);
    if (c.metadata) {
      EXPECT_EQ(receive_skipping_pings().kind, ws::ItemKind::kText);
      EXPECT_EQ(receive_skipping_pings().kind, ws::ItemKind::kClose);
      expect_call_with(calls_before, *c.metadata);
    } else {
      const ws::Item close = receive();  // nothing before it
      ASSERT_EQ(close.kind, ws::ItemKind::kClose);
      ASSERT_TRUE(close.close.has_value());
      EXPECT_EQ(close.close->code, *c.closed);
      EXPECT_EQ(receive().kind, ws::ItemKind::kEnd);
    }
    EXPECT_EQ(peer_->task.wait_for(10s), std::future_status::ready);
    if (!c.metadata) {
      EXPECT_EQ(service_.calls().size(), calls_before);
    }
  }
  const std::string records = finish();
  EXPECT_EQ(records.find("ERROR"), std::string::npos) << records;
}

TEST_F(MetricsConnection, NoTokenWithinTheLimitEndsTheConnectionWithoutAFrame) {
  start();
  send(ws::Opcode::kPing, "");  // ignored items do not extend the wait
  advance(59s);
  send(ws::Opcode::kBinary, "x");
  advance(1s);
  EXPECT_EQ(receive().kind, ws::ItemKind::kEnd);
  const std::string records = finish();
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_EQ(records.find("Disconnected"), std::string::npos) << records;
}

TEST_F(MetricsConnection, TokenDeadlineIsArmedOnceHoweverManyFramesComeFirst) {
  start();
  std::string frames;
  for (int i = 0; i < 1000; ++i) ws::encode_frame(frames, i % 2 == 0 ? ws::Opcode::kPing : ws::Opcode::kPong, "", 7);
  send_raw(frames);
  send(ws::Opcode::kText, "not a token");
  EXPECT_EQ(receive().kind, ws::ItemKind::kEnd);
  finish();  // the task has ended: its clock is ours to read
  EXPECT_EQ(clock_.sleeps(), 1);
}

TEST_F(MetricsConnection, ProtocolErrorBeforeTheTokenEndsWithoutAFrame) {
  start();
  send_raw(std::string("\x81\x05hello", 7));  // unmasked
  EXPECT_EQ(receive().kind, ws::ItemKind::kEnd);
  finish();
  EXPECT_TRUE(service_.calls().empty());
}

// ---- The relay ----

TEST_F(MetricsConnection, ThreeItemsThenEndGiveThreeTextsAndACloseWithoutCode) {
  service_.on("StreamTeamMetrics", [](const RecordedCall&) {
    return ScriptedReply{.messages = {team_metrics(1, 0), team_metrics(2, 1),
                                      team_metrics(std::numeric_limits<std::uint64_t>::max(), 3)}};
  });
  start(&team_metrics::handler, "t/1 x");
  send(ws::Opcode::kText, auth("Bearer tok"));
  EXPECT_EQ(receive_skipping_pings().payload, R"({"deviceCount":"1","onlineDeviceCount":"0"})");
  EXPECT_EQ(receive_skipping_pings().payload, R"({"deviceCount":"2","onlineDeviceCount":"1"})");
  EXPECT_EQ(receive_skipping_pings().payload,
            R"({"deviceCount":"18446744073709551615","onlineDeviceCount":"3"})");
  ws::Item close = receive_skipping_pings();
  EXPECT_EQ(close.kind, ws::ItemKind::kClose);
  EXPECT_FALSE(close.close.has_value());
  const std::string records = finish();
  EXPECT_NE(records.find("DEBUG vantor_rest_server::v1::team_metrics] Disconnected"), std::string::npos) << records;
  const std::vector<RecordedCall> recorded = service_.calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "/vantor.user.v1.User/StreamTeamMetrics");
  uv1::StreamTeamMetricsRequest request;
  ASSERT_TRUE(request.ParseFromString(recorded[0].requests.at(0)));
  EXPECT_EQ(request.id(), "t/1 x");
  EXPECT_EQ(request.cadence(), 0.2F);
}

TEST_F(MetricsConnection, DeviceMessagesWriteNaNAsNullAndTheTemperatureOnlyWhenSet) {
  service_.on("StreamDeviceMetrics", [](const RecordedCall&) {
    uv1::StreamDeviceMetricsResponse with;
    with.set_device_temp_c(std::nan(""));
    (*with.mutable_oem())["fan"] = 40;
    with.set_current_config_id("c1");
    with.set_online(true);
    uv1::StreamDeviceMetricsResponse without;
    return ScriptedReply{.messages = {with.SerializeAsString(), without.SerializeAsString()}};
  });
  start(&device_metrics::handler, "d1");
  send(ws::Opcode::kText, auth("Bearer tok"));
  EXPECT_EQ(receive_skipping_pings().payload,
            R"({"deviceTempC":null,"oem":{"fan":40.0},"currentConfigId":"c1","desiredConfigId":"","online":true})");
  EXPECT_EQ(receive_skipping_pings().payload, R"({"oem":{},"currentConfigId":"","desiredConfigId":"","online":false})");
  EXPECT_EQ(receive_skipping_pings().kind, ws::ItemKind::kClose);
  finish();
}

TEST_F(MetricsConnection, ErrorItemGivesACloseWithoutCodeAndNoErrorRecord) {
  service_.on("StreamTeamMetrics", [](const RecordedCall&) {
    return ScriptedReply{.messages = {team_metrics(1, 1)},
                         .status = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "went away")};
  });
  start();
  send(ws::Opcode::kText, auth("Bearer tok"));
  EXPECT_EQ(receive_skipping_pings().kind, ws::ItemKind::kText);
  ws::Item close = receive_skipping_pings();
  EXPECT_EQ(close.kind, ws::ItemKind::kClose);
  EXPECT_FALSE(close.close.has_value());
  const std::string records = finish();
  EXPECT_EQ(records.find("ERROR"), std::string::npos) << records;
  EXPECT_NE(records.find("Disconnected"), std::string::npos) << records;
}

struct RefusedCase {
  const char* name;
  std::string authorization;
  std::string record;  // the error record's text
  bool reaches_service;
};

TEST_F(MetricsConnection, RefusedCallsLogAndCloseTheConnectionWithoutAFrame) {
  const std::vector<RefusedCase> cases = {
      {"refused at open", "Bearer expired",
       R"(ERROR vantor_rest_server::v1::team_metrics] Failed requesting metrics: status: Unauthenticated (16), message: "token expired")",
       true},
      // A JSON escape puts a line feed into the token: no valid metadata value.
      {"control character in the token", "Bearer a\\nb",
       R"(ERROR vantor_rest_server::v1::team_metrics] Failed requesting metrics: status: InvalidArgument (3), message: "failed to parse metadata value")",
       false},
  };
  service_.fail("StreamTeamMetrics", ::grpc::StatusCode::UNAUTHENTICATED, "token expired");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = service_.calls().size();
    start();
    send(ws::Opcode::kText, auth(c.authorization));
    EXPECT_EQ(receive().kind, ws::ItemKind::kEnd);  // no Close frame, no Ping
    EXPECT_EQ(peer_->task.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(service_.calls().size(), calls_before + (c.reaches_service ? 1 : 0));
  }
  const std::string records = finish();
  for (const auto& c : cases) EXPECT_NE(records.find(c.record), std::string::npos) << records;
  EXPECT_EQ(records.find("Disconnected"), std::string::npos) << records;
}

struct TokenValueCase {
  const char* name;
  std::string authorization;            // as it stands in the JSON string
  std::optional<std::string> metadata;  // the call's authorization; none: refused before sending
};

// The token goes out only as a value that a REST request's header could have carried past
// authorize: every byte TAB or 0x20-0x7E, and no SP or TAB at its end (an HTTP/1 parser drops it,
// HTTP/2 forbids it). Any other value fails the call before it is sent, as a control character
// does: the error record, and the connection ends without a Close.
TEST_F(MetricsConnection, TokenValuesGoOutOnlyAsARestHeaderCouldCarryThem) {
  const std::vector<TokenValueCase> cases = {
      {"printable ASCII", "Bearer aZ09-._~+/=!#$%&'()*,:;<>?@[]^`{|}", "Bearer aZ09-._~+/=!#$%&'()*,:;<>?@[]^`{|}"},
      {"a token beginning with a space", "Bearer  lead", "Bearer  lead"},
      {"a tab and spaces inside", "Bearer a\\tb  c", "Bearer a\tb  c"},
      {"an empty token", "Bearer ", std::nullopt},
      {"a space at the end", "Bearer abc ", std::nullopt},
      {"a tab at the end", "Bearer abc\\t", std::nullopt},
      {"a byte above 0x7E, sent raw", "Bearer caf\xC3\xA9", std::nullopt},
      {"a byte above 0x7E, escaped", "Bearer caf\\u00e9", std::nullopt},
      {"DEL", "Bearer a\\u007fb", std::nullopt},
      {"a line feed", "Bearer a\\nb", std::nullopt},
  };
  service_.on("StreamTeamMetrics", [](const RecordedCall&) { return ScriptedReply{.messages = {team_metrics(1, 1)}}; });
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = service_.calls().size();
    start();
    send(ws::Opcode::kText, auth(c.authorization));
    if (c.metadata) {
      EXPECT_EQ(receive_skipping_pings().kind, ws::ItemKind::kText);
      expect_call_with(calls_before, *c.metadata);
    } else {
      ++refused;
      EXPECT_EQ(receive().kind, ws::ItemKind::kEnd);  // no Close frame, no Ping
      EXPECT_EQ(peer_->task.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(service_.calls().size(), calls_before);
    }
    EXPECT_EQ(peer_->task.wait_for(10s), std::future_status::ready);
  }
  const std::string records = finish();
  const std::string record =
      R"(ERROR vantor_rest_server::v1::team_metrics] Failed requesting metrics: status: InvalidArgument (3), message: "failed to parse metadata value")";
  std::size_t found = 0;
  for (std::size_t at = records.find(record); at != std::string::npos; at = records.find(record, at + 1)) ++found;
  EXPECT_EQ(found, refused) << records;
}

// ---- Heartbeat and Close ----

TEST_F(MetricsConnection, SilentClientIsDroppedByTheFirstTickPastTenSeconds) {
  service_.on("StreamTeamMetrics", [](const RecordedCall&) { return open_stream(team_metrics(5, 5)); });
  start();
  send(ws::Opcode::kText, auth("Bearer tok"));
  // The first tick completes at once and finds the heartbeat fresh.
  int pings = 0;
  int texts = 0;
  while (pings < 1 || texts < 1) {
    ws::Item item = receive();
    ASSERT_TRUE(item.kind == ws::ItemKind::kPing || item.kind == ws::ItemKind::kText);
    (item.kind == ws::ItemKind::kPing ? pings : texts)++;
    if (item.kind == ws::ItemKind::kPing) {
      EXPECT_EQ(item.payload, "");
    }
  }
  send(ws::Opcode::kText, "only text");  // not a heartbeat
  advance(5s);
  EXPECT_EQ(receive().kind, ws::ItemKind::kPing);
  advance(5s);  // exactly 10 s: still in time
  EXPECT_EQ(receive().kind, ws::ItemKind::kPing);
  advance(5s);
  ws::Item close = receive();
  EXPECT_EQ(close.kind, ws::ItemKind::kClose);
  EXPECT_FALSE(close.close.has_value());
  const std::string records = finish();
  const std::size_t timeout = records.find(
      "INFO  vantor_rest_server::v1::team_metrics] client has not sent heartbeat in over 10s; disconnecting");
  const std::size_t disconnected = records.find("DEBUG vantor_rest_server::v1::team_metrics] Disconnected");
  ASSERT_NE(timeout, std::string::npos) << records;
  ASSERT_NE(disconnected, std::string::npos) << records;
  EXPECT_LT(timeout, disconnected);
  // Leaving drops the reply stream: the call is cancelled at the user service.
  for (int i = 0; i < 300 && service_.cancelled_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.cancelled_calls(), 1);
}

TEST_F(MetricsConnection, ClientSendingPongsEveryFourSecondsStaysAndPingsAreAnswered) {
  service_.on("StreamTeamMetrics", [](const RecordedCall&) { return open_stream(team_metrics(5, 5)); });
  start();
  send(ws::Opcode::kPing, "early");  // not answered while the handshake waits
  send(ws::Opcode::kText, auth("Bearer tok"));
  EXPECT_EQ(receive_skipping_pings().kind, ws::ItemKind::kText);
  for (int i = 0; i < 15; ++i) {  // a minute
    send(ws::Opcode::kPong, "");
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal put in front of a string.
    const std::string payload = std::string("n").append(std::to_string(i));
    send(ws::Opcode::kPing, payload);
    // The Pong answers with the Ping's payload (Pings of ticks may come first).
    ws::Item pong = receive_skipping_pings();
    EXPECT_EQ(pong.kind, ws::ItemKind::kPong);
    EXPECT_EQ(pong.payload, payload);
    advance(4s);
  }
  // Then the client closes with a code and a reason: they come back.
  ws::CloseReason reason{4001, "bye now"};
  send(ws::Opcode::kClose, ws::close_payload(reason));
  ws::Item close = receive_skipping_pings();
  ASSERT_EQ(close.kind, ws::ItemKind::kClose);
  ASSERT_TRUE(close.close.has_value());
  EXPECT_EQ(close.close->code, 4001);
  EXPECT_EQ(close.close->description, "bye now");
  const std::string records = finish();
  EXPECT_EQ(records.find("heartbeat"), std::string::npos) << records;
  for (int i = 0; i < 300 && service_.cancelled_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.cancelled_calls(), 1);
}

TEST_F(MetricsConnection, ClientLeavingCancelsTheStreamAtTheService) {
  service_.on("StreamTeamMetrics", [](const RecordedCall&) { return open_stream(team_metrics(5, 5)); });
  start();
  send(ws::Opcode::kText, auth("Bearer tok"));
  EXPECT_EQ(receive_skipping_pings().kind, ws::ItemKind::kText);
  peer_->close();
  const std::string records = finish();
  EXPECT_NE(records.find("Disconnected"), std::string::npos) << records;
  for (int i = 0; i < 300 && service_.cancelled_calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.cancelled_calls(), 1);
}

// ---- Leaving while the stream opens ----

// The team stream, counting the openings begun, so that a test knows when its call is on its way.
std::atomic<int> openings{0};

asio::awaitable<grpc::Result<std::unique_ptr<MetricsSource>>> counted_open(grpc::UserClient& client,
                                                                              std::string id) {
  ++openings;
  auto opening = open_metrics<uv1::StreamTeamMetricsRequest, uv1::StreamTeamMetricsResponse,
                              &grpc::UserClient::stream_team_metrics>(client, std::move(id));
  co_return co_await std::move(opening);  // made first: see Peer
}

constexpr MetricsCall kCountedCall{log::Target("vantor_rest_server::v1::team_metrics"), &counted_open};

asio::awaitable<void> counted_handler(ws::Sender sender, ws::MessageStream messages, AppState state, std::string id,
                                      const Clock& clock) {
  return run_metrics_connection(kCountedCall, std::move(sender), std::move(messages), std::move(state),
                                std::move(id), clock);
}

// Connection tasks against a user service that allows one concurrent stream: a first stream that
// it never answers holds that one, so that every later call waits in the connection's queue.
class MetricsOpening : public TaskRecords {
 protected:
  void SetUp() override {
    TaskRecords::SetUp();
    service_.reply_with([](const fakes::RawRequest& request) {
      const std::string* authorization = request.header("authorization");
      const std::string token = authorization != nullptr ? *authorization : std::string();
      if (token == "Bearer hold") return fakes::RawReply{.headers = {}, .end_stream = false};
      if (token == "Bearer done") return fakes::RawReply{.trailers = std::vector<fakes::RawHeader>{{"grpc-status", "0"}}};
      return fakes::RawReply{.end_stream = false};  // opened, and no message
    });
    // A stream that ends at once: once its Close has come, the connection has read the service's
    // settings, its limit among them.
    std::unique_ptr<Peer> done = connect("Bearer done");
    EXPECT_EQ(done->receive_skipping_pings().kind, ws::ItemKind::kClose);
    hold_ = connect("Bearer hold");
    for (int i = 0; i < 500 && service_.streams_opened() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(service_.streams_opened(), 2);
  }

  // A client that has sent its token and whose task has begun to open its stream.
  std::unique_ptr<Peer> connect(std::string_view token) {
    auto peer = std::make_unique<Peer>(worker_, channel_, clock_, &counted_handler, "team-1");
    const int before = openings;
    peer->send(ws::Opcode::kText, auth(token));
    for (int i = 0; i < 500 && openings == before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(openings, before);
    return peer;
  }

  fakes::RawH2Server service_{1};
  fakes::IoThreads worker_{1};
  grpc::Channel channel_ = grpc::Channel::open(service_.url()).value();
  std::unique_ptr<Peer> hold_;
};

struct LeavingCase {
  const char* name;
  std::function<void(Peer&)> leave;
  bool reads_close;                       // the client can still read the server's Close
  std::optional<ws::CloseReason> echoed;  // that Close's reason; none: a Close without a code
};

TEST_F(MetricsOpening, ClientLeavingWhileItsStreamWaitsForASlotAbandonsTheCall) {
  const std::vector<LeavingCase> cases = {
      {"closes its socket", [](Peer& peer) { peer.close(); }, false, std::nullopt},
      {"shuts its sending side", [](Peer& peer) { peer.shutdown_send(); }, true, std::nullopt},
      {"sends a Close",
       [](Peer& peer) { peer.send(ws::Opcode::kClose, ws::close_payload(ws::CloseReason{4001, "bye now"})); }, true,
       ws::CloseReason{4001, "bye now"}},
      {"breaks the protocol", [](Peer& peer) { peer.send_raw(std::string("\x81\x05hello", 7)); }, true,
       std::nullopt},
      // Whatever comes first, the client stays watched.
      {"pings, then closes its socket",
       [](Peer& peer) {
         peer.send(ws::Opcode::kPing, "p");
         peer.close();
       },
       false, std::nullopt},
      {"pings, sends a text, then a Close",
       [](Peer& peer) {
         peer.send(ws::Opcode::kPing, "p");
         peer.send(ws::Opcode::kText, "t");
         peer.send(ws::Opcode::kClose, ws::close_payload(ws::CloseReason{4002, "after a ping"}));
       },
       true, ws::CloseReason{4002, "after a ping"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Peer> peer = connect("Bearer queued");
    c.leave(*peer);
    if (c.reads_close) {
      ws::Item close = peer->receive();  // nothing before it: no Ping, no Pong
      ASSERT_EQ(close.kind, ws::ItemKind::kClose);
      ASSERT_EQ(close.close.has_value(), c.echoed.has_value());
      if (c.echoed) {
        EXPECT_EQ(close.close->code, c.echoed->code);
        EXPECT_EQ(close.close->description, c.echoed->description);
      }
      EXPECT_EQ(peer->receive().kind, ws::ItemKind::kEnd);  // and the connection closes
    }
    EXPECT_EQ(peer->task.wait_for(10s), std::future_status::ready);
  }

  // A client that stays: its Pings, sent while its call waits, are answered once the stream opens,
  // by one Pong with the latest payload.
  std::unique_ptr<Peer> last = connect("Bearer last");
  std::string pings;
  ws::encode_frame(pings, ws::Opcode::kPing, "first", 0x01020304);
  ws::encode_frame(pings, ws::Opcode::kPong, "unasked", 0x01020304);
  ws::encode_frame(pings, ws::Opcode::kPing, "early", 0x01020304);
  last->send_raw(pings);  // one write: read together, before the slot is freed
  std::this_thread::sleep_for(100ms);
  hold_->close();  // frees the one slot: its stream is reset
  ws::Item pong = last->receive_skipping_pings();
  EXPECT_EQ(pong.kind, ws::ItemKind::kPong);
  EXPECT_EQ(pong.payload, "early");
  // The abandoned calls never opened: the freed slot went to the last client.
  const std::vector<fakes::RawRequest> requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_NE(requests[2].header("authorization"), nullptr);
  EXPECT_EQ(*requests[2].header("authorization"), "Bearer last");
  EXPECT_EQ(service_.streams_opened(), 3);
  last->send(ws::Opcode::kClose, "");
  EXPECT_EQ(last->receive_skipping_pings().kind, ws::ItemKind::kClose);  // no second Pong before it
  EXPECT_TRUE(service_.wait_for_resets(2, 10s));
  EXPECT_EQ(service_.resets_received(), (std::vector<std::uint32_t>{0x8, 0x8}));  // CANCEL: hold's and last's

  const std::string records = finish(*last);
  EXPECT_EQ(records.find("ERROR"), std::string::npos) << records;  // an abandoned opening is no failure
  std::size_t disconnected = 0;
  for (std::size_t at = records.find("] Disconnected"); at != std::string::npos;
       at = records.find("] Disconnected", at + 1)) {
    ++disconnected;
  }
  EXPECT_EQ(disconnected, 1 + cases.size() + 2) << records;  // done's, each case's, hold's and last's
}

}  // namespace
}  // namespace vantor::server::v1
