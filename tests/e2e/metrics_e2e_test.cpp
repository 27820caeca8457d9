// The metrics streams through the real binary: the handshake refusals as a plain HTTP client sees
// them, a whole stream read by Beast's WebSocket client (an independent implementation of the
// protocol: it checks our accept key, masks its frames and answers our Pings by itself), and the
// frames a raw client finds when it reads again after a pause.
#include "raw_client.h"
#include "resource_fixture.h"
#include "server_process.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vantor::server::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using fakes::RecordedCall;
using fakes::ScriptedReply;

using Client = websocket::stream<asio::ip::tcp::socket>;

class MetricsE2e : public ResourceFixture {
 protected:
  void SetUp() override { start_traced(); }

  // A Beast client on `target` that has sent its token. No authorization header: the upgrade asks
  // for no credentials.
  std::unique_ptr<Client> follow(asio::io_context& io, const std::string& target) {
    auto ws = std::make_unique<Client>(io);
    ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
    ws->handshake("127.0.0.1", target);
    ws->text(true);
    ws->write(asio::buffer(std::string(R"({"authorization":"Bearer e2e-token"})")));
    return ws;
  }
};

struct RefusalCase {
  std::string headers;
  std::string reason;
};

TEST_F(MetricsE2e, HandshakeRefusalsTraceFirstAndAnswerWithTheirReasons) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<RefusalCase> cases = {
      {"", "No WebSocket Upgrade header found"},
      {"Upgrade: websocket\r\n", "No Connection upgrade"},
      {"Upgrade: websocket\r\nConnection: Upgrade\r\n", "WebSocket version header is required"},
      {"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 14\r\n" + key,
       "Unsupported WebSocket version"},
      {"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n", "Handshake error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Response refused = send("GET", "/v1/devices/d%2F1/metricsStream", c.headers);
    EXPECT_EQ(refused.result_int(), 400);
    EXPECT_EQ(refused.reason(), c.reason);
    EXPECT_EQ(refused.body(), "");
  }
  expect_trace("device_metrics", "get_ws(d/1)");
  for (auto [scope, module] : {std::pair{"facilities", "facility_metrics"}, std::pair{"teams", "team_metrics"},
                               std::pair{"users", "user_metrics"}}) {
    EXPECT_EQ(send("GET", std::string("/v1/") + scope + "/x/metricsStream").reason(),
              "No WebSocket Upgrade header found");
    expect_trace(module, "get_ws(x)");
  }
  // Only GET is routed.
  EXPECT_EQ(send("POST", "/v1/teams/x/metricsStream").result_int(), 404);
  EXPECT_TRUE(calls().empty());
}

TEST_F(MetricsE2e, BeastClientReceivesEveryMessageThenACloseWithoutCode) {
  service_.on("StreamAccountMetrics", [](const RecordedCall&) {
    ScriptedReply reply;
    for (std::uint64_t n : {3u, 2u, 1u}) {
      user::v1::StreamAccountMetricsResponse metrics;
      metrics.set_device_count(n);
      metrics.set_online_device_count(n - 1);
      reply.messages.push_back(metrics.SerializeAsString());
    }
    return reply;
  });
  asio::io_context io;
  const std::unique_ptr<Client> client = follow(io, "/v1/users/u-1/metricsStream");
  Client& ws = *client;
  std::vector<std::string> texts;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    EXPECT_TRUE(ws.got_text());
    texts.push_back(beast::buffers_to_string(buffer.data()));
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::none);
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"deviceCount":"3","onlineDeviceCount":"2"})",
                                              R"({"deviceCount":"2","onlineDeviceCount":"1"})",
                                              R"({"deviceCount":"1","onlineDeviceCount":"0"})"}));
  const std::vector<RecordedCall> recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].call(), "StreamAccountMetrics");
  ASSERT_NE(recorded[0].metadata_value("authorization"), nullptr);
  EXPECT_EQ(*recorded[0].metadata_value("authorization"), "Bearer e2e-token");
  const auto request = request_of<user::v1::StreamAccountMetricsRequest>(recorded[0]);
  EXPECT_EQ(request.id(), "u-1");
  EXPECT_EQ(request.cadence(), 0.2F);
  EXPECT_TRUE(server_->wait_for_stderr("vantor_rest_server::v1::user_metrics] Disconnected"));
}

// A client frame with FIN set, masked, of fewer than 126 bytes of payload.
std::string masked_frame(std::uint8_t opcode, std::string_view payload) {
  const std::uint8_t key[4] = {0x1F, 0x8C, 0x35, 0xE2};
  std::string out{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// A metrics client on a socket of its own whose buffers and segments are small (set before it
// connects): the kernel sizes the server's send buffer by the segments it sends, so that buffer
// fills after some tens of KB once the client stops reading, not after megabytes.
class SlowReader {
 public:
  explicit SlowReader(unsigned short port)
      : client_(port, [](int socket) {
          const int buffer = 4096;
          const int segment = 536;
          ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
          ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
          ::setsockopt(socket, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }) {
    client_.give_up_sending_after(std::chrono::seconds(10));
  }

  RawClient& client() { return client_; }

  // The reply head, up to its blank line.
  std::string head() {
    while (client_.received().find("\r\n\r\n") == std::string::npos && client_.receive(kSilence)) {
    }
    const std::size_t end = client_.received().find("\r\n\r\n");
    return client_.take(end == std::string::npos ? end : end + 4);
  }

  // The next frame whole (its header bytes, then its payload), or nullopt when the connection
  // ended or stayed silent. The server's frames here have payloads of under 126 bytes.
  std::optional<std::string> frame() {
    while (!whole_frame() && client_.receive(kSilence)) {
    }
    if (!whole_frame()) return std::nullopt;
    return client_.take(first_frame_size());
  }

 private:
  static constexpr std::chrono::seconds kSilence{10};
  // The size of the frame that the bytes received begin with, of which two have come.
  std::size_t first_frame_size() const {
    return 2 + std::size_t{static_cast<std::uint8_t>(client_.received()[1]) & 0x7Fu};
  }
  bool whole_frame() const { return client_.received().size() >= 2 && client_.received().size() >= first_frame_size(); }

  RawClient client_;
};

// The bytes of a frame as text, for a failure message.
std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 32)) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned>(static_cast<std::uint8_t>(c)));
    out += digits;
  }
  return out;
}

// The 13 bytes of the n-th Ping's payload: its Pong, 15 bytes in all, is as long as a frame can be
// and still be kept inside its string object rather than in memory of its own.
std::string ping_payload(std::size_t n) {
  char payload[14];
  std::snprintf(payload, sizeof payload, "ping %08zu", n % 100'000'000);
  return payload;
}

// A client that stops reading while the server answers its Pings: the server's send buffer fills,
// a write waits, and the Pongs queue behind it. Once the client reads again, every frame arrives
// whole, and every Pong carries its Ping's payload, in order.
TEST_F(MetricsE2e, FramesQueuedWhileTheClientStopsReadingArriveIntact) {
  service_.on("StreamTeamMetrics", [](const RecordedCall&) {
    ScriptedReply reply;
    reply.interval = std::chrono::milliseconds(200);
    reply.generate = [](std::size_t n) -> std::optional<std::string> {
      user::v1::StreamTeamMetricsResponse metrics;
      metrics.set_device_count(n + 1);
      return metrics.SerializeAsString();
    };
    return reply;
  });
  SlowReader reader(port_);
  RawClient& client = reader.client();
  ASSERT_TRUE(client.send_all(
      "GET /v1/teams/t-1/metricsStream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  ASSERT_TRUE(reader.head().starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(client.send_all(masked_frame(0x1, R"({"authorization":"Bearer e2e-token"})")));
  // The first message: the relay runs, and answers each Ping from here on.
  const std::optional<std::string> first = reader.frame();
  ASSERT_TRUE(first);
  ASSERT_EQ(static_cast<std::uint8_t>((*first)[0]), 0x81) << hex(*first);

  // Pings until the server has stopped reading them for a while (its queue is full behind a write
  // that waits for room), or until there are many times more Pongs than its send buffer holds: its
  // receive buffer may grow large enough to take them all. Then a pause, and the client reads
  // again, with room for more at once.
  constexpr std::size_t kMostPings = 20'000;
  const std::size_t ping_size = masked_frame(0x9, ping_payload(0)).size();
  std::string unsent;
  std::size_t made = 0;
  std::size_t sent_bytes = 0;
  for (;;) {
    if (unsent.empty()) {
      if (made == kMostPings) break;
      for (std::size_t i = 0; i < 1000; ++i) unsent += masked_frame(0x9, ping_payload(made++));
    }
    const std::size_t n = client.send_some(unsent, std::chrono::milliseconds(500));
    if (n == 0) break;
    unsent.erase(0, n);
    sent_bytes += n;
  }
  // A Ping sent in part is finished once the server reads again.
  const std::size_t pings = (sent_bytes + ping_size - 1) / ping_size;
  std::string rest = unsent.substr(0, pings * ping_size - sent_bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int larger = 256 * 1024;
  ::setsockopt(client.descriptor(), SOL_SOCKET, SO_RCVBUF, &larger, sizeof larger);

  std::size_t pongs = 0;
  while (pongs < pings) {
    if (pongs + 1 == pings && !rest.empty()) {
      ASSERT_TRUE(client.send_all(rest));
      rest.clear();
    }
    const std::optional<std::string> frame = reader.frame();
    ASSERT_TRUE(frame) << "the connection ended after " << pongs << " Pongs of " << pings << "\n" << server_->err();
    const std::string_view payload = std::string_view(*frame).substr(2);
    switch (static_cast<std::uint8_t>((*frame)[0])) {
      case 0x8A:
        ASSERT_EQ(payload, ping_payload(pongs)) << hex(*frame);
        ++pongs;
        break;
      case 0x89:  // the heartbeat
        ASSERT_EQ(payload, "") << hex(*frame);
        break;
      case 0x81:
        ASSERT_TRUE(payload.starts_with(R"({"deviceCount":")") && payload.ends_with("}")) << hex(*frame);
        break;
      default: FAIL() << "after " << pongs << " Pongs: " << hex(*frame);
    }
  }
}

struct OpeningCase {
  std::string name;
  bool ping_first;   // a Ping before leaving: it must not end the watch on the client
  bool sends_close;  // else the client closes its socket
};

// The client is watched while its stream opens, whatever it sends: leaving, with or without a Close
// and after a Ping or not, cancels the call at once, not when the stream opens.
TEST_F(MetricsE2e, ClientLeavingWhileItsStreamOpensCancelsTheCallAtOnce) {
  // The service answers nothing, not even the reply's headers, for a minute: the stream is opening.
  service_.on("StreamTeamMetrics", [](const RecordedCall&) { return ScriptedReply{.delay = std::chrono::minutes(1)}; });
  const std::vector<OpeningCase> cases = {
      {"sends a Close", false, true},
      {"pings, then sends a Close", true, true},
      {"pings, then leaves", true, false},
  };
  int cancelled = 0;
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::unique_ptr<Client> ws = follow(io, "/v1/teams/t-1/metricsStream");
    timeval limit{5, 0};  // a read that would wait for the stream's opening fails instead
    ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<RecordedCall> recorded;  // calls() returns each call once
    for (int i = 0; i < 500 && recorded.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      recorded = calls();
    }
    ASSERT_EQ(recorded.size(), 1u);
    if (c.ping_first) ws->ping("still here");
    if (c.sends_close) {
      // Beast's close waits for the server's Close in answer.
      beast::error_code ec;
      ws->close(websocket::close_reason(static_cast<websocket::close_code>(4001), "leaving"), ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(ws->reason().code, 4001);
      EXPECT_EQ(ws->reason().reason, "leaving");
    } else {
      ws->next_layer().close();
    }
    ++cancelled;
    const auto left = std::chrono::steady_clock::now();
    while (service_.cancelled_calls() < cancelled && std::chrono::steady_clock::now() - left < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(service_.cancelled_calls(), cancelled);
    cancelled = service_.cancelled_calls();
  }
  EXPECT_TRUE(server_->wait_for_stderr("vantor_rest_server::v1::team_metrics] Disconnected"));
}

struct WatchCase {
  std::string name;
  std::string path;
  std::optional<::grpc::Status> refused;  // the user service's answer to the stream, else 2 messages
  std::string out;
  std::string err;
  int status;
};

// The tool prints the messages, then one line that says how the stream ended, without library
// source locations.
TEST_F(MetricsE2e, WatchMetricsSaysHowTheStreamEndedInOneLine) {
  const std::vector<WatchCase> cases = {
      {"relayed, then closed", "/v1/teams/t-1/metricsStream", std::nullopt,
       "{\"deviceCount\":\"2\",\"onlineDeviceCount\":\"1\"}\n{\"deviceCount\":\"1\",\"onlineDeviceCount\":\"0\"}\n",
       "vantor-watch-metrics: closed by the server (no close code)\n", 0},
      {"stream refused", "/v1/teams/t-2/metricsStream", ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such team"), "",
       "vantor-watch-metrics: the connection ended without a Close frame before any message (as it does when the "
       "token or the id is refused, or when the server stops at once)\n",
       1},
      {"no such route", "/v1/nothing", std::nullopt, "",
       "vantor-watch-metrics: the server refused the upgrade: HTTP 404 Not Found\n", 1},
      {"not a stream", "/v1/teams/t-3", std::nullopt, "",
       "vantor-watch-metrics: the server refused the upgrade: HTTP 401 Unauthorized\n", 1},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    service_.on("StreamTeamMetrics", [&c](const RecordedCall&) {
      ScriptedReply reply;
      if (c.refused) {
        reply.status = *c.refused;
        return reply;
      }
      for (std::uint64_t n : {2u, 1u}) {
        user::v1::StreamTeamMetricsResponse metrics;
        metrics.set_device_count(n);
        metrics.set_online_device_count(n - 1);
        reply.messages.push_back(metrics.SerializeAsString());
      }
      return reply;
    });
    ServerProcess tool(VANTOR_WATCH_METRICS_BINARY,
                       {"ws://127.0.0.1:" + std::to_string(port_) + c.path, "e2e-token"});
    const auto exit = tool.wait(std::chrono::seconds(30));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, c.status);
    EXPECT_EQ(tool.out(), c.out);
    EXPECT_EQ(tool.err(), c.err);
  }
}

// Asked for, the usage is the tool's output; a wrong command line gets it on standard error.
TEST(WatchMetrics, HelpIsTheOutputAndAWrongCommandLineIsRefused) {
  struct Case {
    std::vector<std::string> args;
    bool on_stdout;
    int status;
  };
  const Case cases[] = {
      {{"--help"}, true, 0}, {{"-h"}, true, 0}, {{}, false, 2}, {{"ws://h:1/", "token", "more"}, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0] + " (" + std::to_string(c.args.size()) + ")");
    ServerProcess tool(VANTOR_WATCH_METRICS_BINARY, c.args);
    const auto exit = tool.wait(std::chrono::seconds(30));
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, c.status);
    const std::string usage = c.on_stdout ? tool.out() : tool.err();
    EXPECT_TRUE(usage.starts_with("usage: vantor-watch-metrics ws://")) << usage;
    EXPECT_EQ(c.on_stdout ? tool.err() : tool.out(), "");
  }
}

// Reads until the server's Close (which Beast answers), or a failure.
beast::error_code read_to_close(Client& ws) {
  beast::error_code ec;
  for (beast::flat_buffer buffer; !ec; buffer.clear()) ws.read(buffer, ec);
  return ec;
}

// A stop while streams relay. At once (SIGINT, SIGQUIT): the calls that the stop ends are handed
// back to workers that no longer run; whatever stays undelivered must go while those workers' event
// loops still exist. Gracefully (SIGTERM): each stream is closed, its call ending while the workers
// run. The tool, following one more stream, says how it ended: a stop at once leaves it without a
// Close frame, which it does not put down to a refused token or id, since messages came.
TEST_F(MetricsE2e, StopWithStreamsRelayingEndsCleanly) {
  struct Case {
    int signal;
    std::string tool_err;
    int tool_status;
  };
  const std::string at_once =
      "vantor-watch-metrics: the connection ended without a Close frame (as it does when the server stops at once)\n";
  const Case cases[] = {
      {SIGINT, at_once, 1},
      {SIGQUIT, at_once, 1},
      {SIGTERM,
       "vantor-watch-metrics: the server went away (close code 1001: it is stopping); connect again to go on following "
       "the stream\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    if (c.signal != SIGINT) start_traced();
    service_.on("StreamTeamMetrics", [](const RecordedCall&) {
      ScriptedReply reply;
      reply.interval = std::chrono::milliseconds(2);
      reply.generate = [](std::size_t) -> std::optional<std::string> {
        user::v1::StreamTeamMetricsResponse metrics;
        metrics.set_device_count(1);
        return metrics.SerializeAsString();
      };
      return reply;
    });
    asio::io_context io;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
      Client& ws = *clients.emplace_back(follow(io, "/v1/teams/t-" + std::to_string(i) + "/metricsStream"));
      beast::flat_buffer buffer;
      ws.read(buffer);  // the stream relays
    }
    ServerProcess tool(VANTOR_WATCH_METRICS_BINARY,
                       {"ws://127.0.0.1:" + std::to_string(port_) + "/v1/teams/tool/metricsStream", "e2e-token"});
    for (int i = 0; i < 500 && tool.out().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(tool.out().empty()) << tool.err();
    server_->signal(c.signal);
    // A graceful stop waits for each client's answer to its Close: they read on and answer it.
    if (c.signal == SIGTERM) {
      for (auto& client : clients) EXPECT_EQ(read_to_close(*client), websocket::error::closed);
    }
    const auto tool_exit = tool.wait(std::chrono::seconds(10));
    ASSERT_TRUE(tool_exit);
    EXPECT_EQ(tool_exit->status, c.tool_status);
    EXPECT_EQ(tool.err(), c.tool_err);
    auto exit = server_->wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << server_->err();
    EXPECT_EQ(exit->signal, 0);
  }
}

// A graceful stop tells every stream to go at once, whatever it is doing (relaying, waiting for
// the user service to open its stream, waiting for its token): a Close with 1001 (going away), so
// that its client connects to another instance. The stop waits for the clients' answers, then the
// process exits 0; its start and its end are logged.
TEST_F(MetricsE2e, SigtermClosesEveryStreamWithGoingAwayAndWaitsForTheAnswers) {
  service_.on("StreamTeamMetrics", [](const RecordedCall& call) {
    user::v1::StreamTeamMetricsRequest request;
    if (!call.requests.empty()) (void)request.ParseFromString(call.requests[0]);
    if (request.id() == "opening") return ScriptedReply{.delay = std::chrono::minutes(1)};
    ScriptedReply reply;
    reply.interval = std::chrono::milliseconds(100);
    reply.generate = [](std::size_t n) -> std::optional<std::string> {
      user::v1::StreamTeamMetricsResponse metrics;
      metrics.set_device_count(n);
      return metrics.SerializeAsString();
    };
    return reply;
  });
  asio::io_context io;
  std::unique_ptr<Client> relaying = follow(io, "/v1/teams/relaying/metricsStream");
  beast::flat_buffer first;
  relaying->read(first);
  std::unique_ptr<Client> opening = follow(io, "/v1/teams/opening/metricsStream");
  std::vector<RecordedCall> recorded;  // calls() returns each call once
  for (int i = 0; i < 500 && recorded.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (RecordedCall& call : calls()) recorded.push_back(std::move(call));
  }
  ASSERT_EQ(recorded.size(), 2u);
  Client waiting(io);
  waiting.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
  waiting.handshake("127.0.0.1", "/v1/teams/waiting/metricsStream");
  // And the tool, which answers the Close by itself.
  ServerProcess tool(VANTOR_WATCH_METRICS_BINARY,
                     {"ws://127.0.0.1:" + std::to_string(port_) + "/v1/teams/tool/metricsStream", "e2e-token"});
  for (int i = 0; i < 500 && tool.out().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(tool.out().empty()) << tool.err();

  server_->signal(SIGTERM);
  const auto tool_exit = tool.wait(std::chrono::seconds(10));
  ASSERT_TRUE(tool_exit);
  EXPECT_EQ(tool_exit->status, 0);
  EXPECT_EQ(tool.err(),
            "vantor-watch-metrics: the server went away (close code 1001: it is stopping); connect again to go on "
            "following the stream\n");
  // Three clients have not read their Close yet: the server waits for them.
  EXPECT_FALSE(server_->wait(std::chrono::milliseconds(300))) << server_->err();
  for (Client* ws : {relaying.get(), opening.get(), &waiting}) {
    EXPECT_EQ(read_to_close(*ws), websocket::error::closed);
    EXPECT_EQ(ws->reason().code, websocket::close_code::going_away);
  }
  const auto exit = server_->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << server_->err();
  EXPECT_EQ(exit->signal, 0);

  std::vector<std::string> stop_records;
  for (const std::string& line : lines(server_->err())) {
    if (line.starts_with("[INFO  vantor_rest_server::http]")) stop_records.push_back(line);
  }
  ASSERT_EQ(stop_records.size(), 2u) << server_->err();
  EXPECT_EQ(stop_records[0],
            "[INFO  vantor_rest_server::http] stopping gracefully signal=SIGTERM open_connections=4 time_limit=30s");
  EXPECT_TRUE(std::regex_match(stop_records[1],
                               std::regex(R"(\[INFO  vantor_rest_server::http\] stopped after=\d+\.\d{3}s cut_off=0)")))
      << stop_records[1];
  // The opening was abandoned: its call cancelled at the user service.
  for (int i = 0; i < 500 && service_.cancelled_calls() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(service_.cancelled_calls(), 1);
}

}  // namespace
}  // namespace vantor::server::testing
