// Streams that stay quiet for minutes while calls come and go on the same connection: the PINGs of
// the keepalive never draw a grpc++ service's too_many_pings (GOAWAY ENHANCE_YOUR_CALM) at its
// default policy. A single case that runs for six minutes of real time, since that policy counts
// PINGs over five.
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace vantor::server::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::RecordedCall;
using fakes::ScriptedReply;

constexpr std::string_view kAuthorization = "Authorization: Bearer quiet\r\n";
// How long the metrics stream stays quiet after its first message.
constexpr auto kQuiet = 6min;

using QuietStreamsE2e = ServerFixture;

// A metrics stream sends one message and then nothing for six minutes. Meanwhile, round after
// round: a call whose client leaves after 12 s (our RST_STREAM, nothing back from the service), a
// quiet spell, a call that the service answers after 70 s (PINGs go while it waits, as many as the
// service tolerates), a quick call, and another quiet spell. The stream's second message still
// arrives, every answered call is answered, and all of it goes over the one connection.
TEST_F(QuietStreamsE2e, PingsNeverDrawTooManyPingsWhileCallsComeAndGo) {
  service_.reply("Noop", user::v1::NoopResponse());
  user::v1::StreamTeamMetricsResponse metrics;
  metrics.set_device_count(1);
  const std::string first = metrics.SerializeAsString();
  metrics.set_device_count(2);
  const std::string second = metrics.SerializeAsString();
  service_.on("StreamTeamMetrics", [first, second](const RecordedCall&) {
    return ScriptedReply{.messages = {first, second}, .interval = kQuiet};
  });
  service_.on("FindTeam", [](const RecordedCall& call) {
    user::v1::FindTeamRequest request;
    EXPECT_TRUE(request.ParseFromString(call.requests.at(0)));
    user::v1::FindTeamResponse found;
    found.mutable_team()->set_id(request.id());
    // "left": its client leaves long before; "slow": answered after 70 s.
    return ScriptedReply{.messages = {found.SerializeAsString()}, .delay = request.id() == "left" ? 10min : 70s};
  });
  start({"-s"});

  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port_});
  ws.handshake("127.0.0.1", "/v1/teams/t-1/metricsStream");
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"authorization":"Bearer quiet"})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), R"({"deviceCount":"1","onlineDeviceCount":"0"})");
  buffer.consume(buffer.size());
  // The read answers the server's WebSocket Pings meanwhile.
  std::future<std::string> later = std::async(std::launch::async, [&ws, &buffer] {
    beast::error_code ec;
    ws.read(buffer, ec);
    return ec ? "error: " + ec.message() : beast::buffers_to_string(buffer.data());
  });

  const auto started = Clock::now();
  int rounds = 0;
  // Each round takes about 110 s; all of them end before the stream's second message.
  while (Clock::now() - started < kQuiet - 130s) {
    {
      HttpClient leaving("127.0.0.1", port_);
      leaving.send("GET /v1/teams/left HTTP/1.1\r\nHost: x\r\n" + std::string(kAuthorization) + "\r\n");
      std::this_thread::sleep_for(12s);
    }
    std::this_thread::sleep_for(10s);
    std::future<Response> slow = std::async(std::launch::async, [this] {
      HttpClient asking("127.0.0.1", port_);
      return asking.exchange("GET /v1/teams/slow HTTP/1.1\r\nHost: x\r\n" + std::string(kAuthorization) + "\r\n");
    });
    ASSERT_EQ(slow.wait_for(90s), std::future_status::ready) << "round " << rounds;
    EXPECT_EQ(slow.get().result_int(), 200) << "round " << rounds;
    EXPECT_EQ(get("/v1/health").result_int(), 200) << "round " << rounds;
    std::this_thread::sleep_for(15s);
    ++rounds;
  }
  EXPECT_GE(rounds, 3);

  ASSERT_EQ(later.wait_for(kQuiet + 60s - (Clock::now() - started)), std::future_status::ready);
  EXPECT_EQ(later.get(), R"({"deviceCount":"2","onlineDeviceCount":"0"})");
  std::set<std::string> peers;
  for (const RecordedCall& call : service_.calls()) peers.insert(call.peer);
  EXPECT_EQ(peers.size(), 1U) << "the connection to the user service was replaced";
}

}  // namespace
}  // namespace vantor::server::testing
