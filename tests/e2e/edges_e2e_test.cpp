// The edges of the HTTP layer through the real binary: request framing that two peers could read
// differently, clients that leave while their call waits, a stop during a request head, status
// messages with white space at their ends, and the descriptor limit.
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>

namespace vantor::server::testing {
namespace {

using namespace std::chrono_literals;
using user::v1::GetServerInfoResponse;
using user::v1::NoopResponse;

namespace asio = boost::asio;
using asio::ip::tcp;

using EdgesE2e = ServerFixture;

// Occurrences of `needle` in `text`.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls `done` until it holds or ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A Noop that is answered only after a minute, or when the caller cancels it.
void stall_noop(fakes::FakeUserService& service) {
  service.on("Noop", [](const fakes::RecordedCall&) {
    fakes::ScriptedReply reply;
    reply.messages.push_back(NoopResponse().SerializeAsString());
    reply.delay = 60s;
    return reply;
  });
}

TEST_F(EdgesE2e, AmbiguousFramingIsRefusedAndTheConnectionCloses) {
  service_.reply("Noop", NoopResponse());
  start();
  // Each head is followed by a second request: it must never be answered.
  const std::string smuggled = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string head;
    unsigned status;
  };
  const Case cases[] = {
      {"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \"chunked\"\r\n\r\n", 400},
      {"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n"
       "Content-Length: 3\r\n\r\nabc",
       400},
      {"POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST /v1/health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET /v1/health HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n", 400},
      {"GET /v1/health HTTP/1.1\r\n\r\n", 400},
      {"GET /v1/health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"GET /v1/health HTTP/1.0\r\nHost: x\r\nHost: y\r\nConnection: keep-alive\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto raw = client();
    raw.send(c.head + smuggled);
    std::string all = raw.read_to_end();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.head << all;
    EXPECT_EQ(count(all, "HTTP/1.1 "), 1u) << c.head << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << c.head << all;
  }
  // A well-framed chunked body still keeps the connection.
  auto kept = client();
  auto chunked = kept.exchange("POST /v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.result_int(), 404);
  EXPECT_TRUE(chunked.keep_alive());
  EXPECT_EQ(kept.exchange(smuggled).result_int(), 200);
}

TEST_F(EdgesE2e, AClientThatLeavesCancelsItsCall) {
  service_.reply("Noop", NoopResponse());
  start();
  stall_noop(service_);
  asio::io_context io;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  const std::string request = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Closed outright, and only its sending side shut after a complete request: both are taken as
  // the client having gone, since the two cannot be told apart while nothing is written.
  for (bool half_close : {false, true}) {
    const int cancelled = service_.cancelled_calls();
    const std::size_t started = service_.calls().size();
    tcp::socket socket(io);
    socket.connect(server);
    asio::write(socket, asio::buffer(request));
    ASSERT_TRUE(eventually([&] { return service_.calls().size() > started; })) << half_close;
    if (half_close) {
      socket.shutdown(tcp::socket::shutdown_send);
    } else {
      socket.close();
    }
    EXPECT_TRUE(eventually([&] { return service_.cancelled_calls() == cancelled + 1; })) << half_close;
  }
}

TEST_F(EdgesE2e, PipelinedRequestsReadWhileACallWaitsAreKept) {
  service_.reply("Noop", NoopResponse());
  start();
  service_.on("Noop", [](const fakes::RecordedCall&) {
    fakes::ScriptedReply reply;
    reply.messages.push_back(NoopResponse().SerializeAsString());
    reply.delay = 300ms;
    return reply;
  });
  service_.reply("GetServerInfo", GetServerInfoResponse());
  auto c = client();
  c.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the first call waits; the second request has arrived
  c.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().result_int(), 200);
  auto info = c.read();
  EXPECT_EQ(info.result_int(), 200);
  EXPECT_EQ(info.body(), R"({"githubClientId":null,"gitlabClientId":null})");
  EXPECT_EQ(c.read().result_int(), 200);
  EXPECT_EQ(service_.cancelled_calls(), 0);
}

TEST_F(EdgesE2e, AStopDuringARequestHeadStillAnswersIt) {
  service_.reply("Noop", NoopResponse());
  start();
  auto c = client();
  c.send("GET /v1/health HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(200ms);
  server_->signal(SIGTERM);
  std::this_thread::sleep_for(200ms);
  c.send("st: x\r\n\r\n");
  auto response = c.read();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(field(response, "Connection"), "close");
  auto exit = server_->wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

TEST_F(EdgesE2e, StatusMessagesKeepTheirWhiteSpace) {
  service_.reply("Noop", NoopResponse());
  start();
  service_.fail("GetServerInfo", ::grpc::StatusCode::UNAVAILABLE, "  padded  ");
  auto info = get("/v1/info");
  EXPECT_EQ(info.result_int(), 503);
  EXPECT_EQ(info.body(), "  padded  ");
}

// The "Max open files" soft and hard limits of a process.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    std::string hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The lowest descriptor number a process has free.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::set<rlim_t> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    open.insert(std::stoull(entry.path().filename().string()));
  }
  rlim_t lowest = 0;
  while (open.contains(lowest)) ++lowest;
  return lowest;
}

TEST_F(EdgesE2e, TheDescriptorLimitIsRaisedAndAServerOutOfDescriptorsWaitsForThem) {
  service_.reply("Noop", NoopResponse());
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 512) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  rlimit low = own;
  low.rlim_cur = 256;  // inherited by the server
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  auto [soft, hard] = open_file_limits(server_->pid());
  EXPECT_EQ(soft, hard);
#ifdef VANTOR_SERVER_SANITIZED
  // Its type checks open a pipe to learn whether an object's memory is readable; without a
  // descriptor to spare, every type not checked before is reported as a broken object.
  GTEST_SKIP() << "a sanitized server cannot run out of descriptors without false reports";
#endif

  // Once it serves (it says that it listens a moment before its accept loop runs), leave the
  // server no descriptor to spare (every number below the limit is taken, as when a parent hands
  // down many) and open more connections than it may accept.
  ASSERT_EQ(get("/v1/health").result_int(), 200);
  rlimit none{lowest_free_descriptor(server_->pid()), own.rlim_max};
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  asio::io_context io;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port_);
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < 64; ++i) {
    sockets.emplace_back(io);
    boost::system::error_code refused;
    sockets.back().connect(server, refused);
    if (refused) {
      // Queued connections wait for the server; a refusal means that its listener is gone.
      std::optional<Exit> exit = server_->wait(1s);
      FAIL() << "connection " << i << ": " << refused.message() << "; the server "
             << (exit ? fmt::format("ended (status {}, signal {})", exit->status, exit->signal)
                      : std::string("still runs"))
             << "\n" << server_->err();
    }
  }
  std::this_thread::sleep_for(2500ms);
  const std::size_t warnings = count(server_->err(), "accepting a connection failed");
  EXPECT_GE(warnings, 1u) << server_->err();
  EXPECT_LE(warnings, 4u) << server_->err();

  // With descriptors again, the waiting connections are served.
  ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &own, nullptr), 0);
  for (auto& socket : sockets) {
    asio::write(socket, asio::buffer(std::string_view("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  for (auto& socket : sockets) {
    std::array<char, 12> status{};
    asio::read(socket, asio::buffer(status));
    EXPECT_EQ(std::string_view(status.data(), status.size()), "HTTP/1.1 200");
  }
  EXPECT_FALSE(server_->wait(0ms)) << server_->err();
}

}  // namespace
}  // namespace vantor::server::testing
