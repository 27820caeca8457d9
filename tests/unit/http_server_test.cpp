// The HTTP layer over real sockets: a server on 127.0.0.1, port 0, with a route table of test
// handlers, driven by a blocking client.
#include "server/v1/error.h"
#include "server/http/extract/handler.h"
#include "server/http/body/content_decoder.h"
#include "server/http/memory/body_region.h"
#include "server/http/body/json_body.h"
#include "server/http/server.h"
#include "server/http/body/spooled_form.h"
#include "server/http/upgrade.h"
#include "server/http/ws/websocket.h"
#include "server/http/ws/ws_frame.h"
#include "server/v1/ws_common.h"
#include "log/log.h"
#include "replies/waiting_reply.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoders.h"
#include "held_files.h"
#include "http_client.h"

#include <array>
#include <filesystem>
#include <sstream>
#include <atomic>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace vantor::server::http::extract {

struct Even {
  int value;
};

// A synchronous extractor: the route's "n" must be an even number.
template <>
struct FromRequest<Even> {
  static Extracted<Even> extract(Request& request) {
    std::string_view n = request.match_info("n");
    int value = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return Reply::text(400, "not a number");
      value = value * 10 + (c - '0');
    }
    if (value % 2 != 0) return Reply::text(400, "odd");
    return Even{value};
  }
};

struct WholeBody {
  std::string text;
};

// An asynchronous extractor: the whole body, at most 16 bytes.
template <>
struct FromRequest<WholeBody> {
  static boost::asio::awaitable<Extracted<WholeBody>> extract(Request& request) {
    std::string text;
    char buffer[5];
    for (;;) {
      BodyRead got = co_await request.read_body(buffer);
      if (got.error != BodyError::kNone) co_return Reply::text(400, std::string(describe(got.error)));
      if (got.size == 0) break;
      text.append(buffer, got.size);
      if (text.size() > 16) co_return Reply::text(413, "too large");
    }
    co_return WholeBody{std::move(text)};
  }
};

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Greeting {
  std::string text;
};
struct NeverRegistered {};

asio::awaitable<Reply> hello(Request&) { co_return Reply::text(200, "hello"); }

asio::awaitable<Reply> greeting(const Greeting& data, Request& request) {
  co_return Reply(200, data.text + " " + std::string(request.match_info("id")));
}

asio::awaitable<Reply> needs_missing(const NeverRegistered&) { co_return Reply(200, "ran"); }

asio::awaitable<Reply> even(Even number) { co_return Reply(200, std::to_string(number.value)); }

asio::awaitable<Reply> echo(Even, WholeBody body) { co_return Reply(200, body.text); }

asio::awaitable<v1::HandlerResult> fails(Request&) {
  co_return v1::TonicError(grpc::StatusCode::kAlreadyExists, "exists");
}

asio::awaitable<v1::HandlerResult> succeeds(Request&) { co_return Reply::json(200, "{}"); }

asio::awaitable<Reply> slow(Request&) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 300ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Reply(200, "slow done");
}

asio::awaitable<Reply> stall(Request&) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 20s);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Reply(200, "stall done");
}

// Blocks its worker's thread, as a long piece of work would keep the worker busy, for as many
// rounds as the query says (one by default), each kBlockRound long and counted as it begins, with
// a turn of the worker's queue between two (what came meanwhile is taken from the sockets then).
constexpr auto kBlockRound = 1s;
std::atomic<int> block_rounds_begun{0};
asio::awaitable<Reply> blocks(Request& request) {
  const int rounds = request.query() == "2" ? 2 : 1;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      const auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
    ++block_rounds_begun;
    std::this_thread::sleep_for(kBlockRound);
  }
  co_return Reply(200, "unblocked");
}

// Waits for a long time, and counts the waits that were cancelled.
std::atomic<int> cancelled_waits{0};
asio::awaitable<Reply> waits(Request&) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 60s);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) ++cancelled_waits;
  co_return Reply(200, "waited");
}

asio::awaitable<Reply> json_echo(Request& request) {
  auto text = co_await body::read_json_body(request);
  if (auto* refused = std::get_if<Reply>(&text)) co_return std::move(*refused);
  co_return Reply(200, std::string(std::get<body::BodyBytes>(text).view()));
}

// Reads a JSON body, waits a moment, then echoes it.
asio::awaitable<Reply> json_slow_echo(Request& request) {
  auto text = co_await body::read_json_body(request);
  if (auto* refused = std::get_if<Reply>(&text)) co_return std::move(*refused);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 300ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Reply(200, std::string(std::get<body::BodyBytes>(text).view()));
}

// Reads a JSON body, then keeps it while it waits for a long time (until its client leaves).
std::atomic<int> bodies_kept{0};
asio::awaitable<Reply> json_waits(Request& request) {
  auto text = co_await body::read_json_body(request);
  if (auto* refused = std::get_if<Reply>(&text)) co_return std::move(*refused);
  ++bodies_kept;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, 60s);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Reply(200, std::string(std::get<body::BodyBytes>(text).view()));
}

// The count of "file" parts of a spooled form.
asio::awaitable<Reply> spool(Request& request) {
  auto form = co_await body::read_spooled_form(request, "file");
  if (auto* refused = std::get_if<Reply>(&form)) co_return std::move(*refused);
  co_return Reply(200, std::to_string(std::get<std::vector<body::SpooledFile>>(form).size()));
}

asio::awaitable<Reply> throws(Request&) {
  throw std::runtime_error("boom\nline");
  co_return Reply(200);
}

asio::awaitable<Reply> status(Request& request) {
  co_return Reply(static_cast<unsigned>(std::stoi(std::string(request.match_info("code")))), "x");
}

asio::awaitable<Reply> headers(Request& request) {
  Reply reply(200, std::string(request.header("x-in").value_or("none")));
  reply.header("X-Out", "a\r\nInjected: yes");
  reply.header("Bad Name", "dropped");
  co_return reply;
}

class Pieces : public BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::optional<Piece>> next() override {
    if (next_ == pieces_.size()) co_return std::nullopt;
    co_return Piece{pieces_[next_++]};
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

asio::awaitable<Reply> chunked(Request&) {
  co_return Reply::streamed(200, std::make_unique<Pieces>(std::vector<std::string>{"ab", "", "cde"}),
                            std::nullopt, "application/octet-stream");
}

asio::awaitable<Reply> sized(Request&) {
  co_return Reply::streamed(200, std::make_unique<Pieces>(std::vector<std::string>{"ab", "cde"}), 5);
}

asio::awaitable<void> upgraded(Upgraded connection) {
  std::string text = "taken over " + std::string(connection.head.target());
  co_await asio::async_write(connection.stream, asio::buffer(text), asio::use_awaitable);
  connection.stream.socket().shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<Reply> take_over(Request&) { co_return Reply::take_over(upgraded); }

// Holds the taken-over connection until the client closes it.
asio::awaitable<void> held(Upgraded connection) {
  co_await asio::async_write(connection.stream, asio::buffer("held", 4), asio::use_awaitable);
  std::array<char, 64> scratch;
  for (;;) {
    auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

asio::awaitable<Reply> hold(Request&) { co_return Reply::take_over(held); }

// Holds the taken-over connection until the client closes it; asked to leave by a graceful stop,
// it says "stopping" (and holds on all the same).
asio::awaitable<void> leaves_when_asked(Upgraded connection) {
  auto& socket = connection.stream.socket();
  connection.place->on_stop([&socket] {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer("stopping", 8), ignored);
  });
  auto greeting = asio::async_write(connection.stream, asio::buffer("held", 4), asio::use_awaitable);
  co_await std::move(greeting);
  std::array<char, 64> scratch;
  for (;;) {
    auto reading = connection.stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(reading);
    if (ec) break;
  }
}

asio::awaitable<Reply> leave(Request&) { co_return Reply::take_over(leaves_when_asked); }

// A WebSocket that waits for its client's bearer token as a metrics stream does; once it has come,
// it says "token" and reads the client's frames until the client leaves.
asio::awaitable<void> awaits_token(ws::WebSocket socket) {
  const v1::Clock& clock = v1::Clock::steady();
  const auto deadline = clock.now() + v1::kTokenWait;
  v1::Result<std::string> token = co_await v1::receive_bearer_token(socket.messages, clock, deadline);
  if (!token) co_return;
  asio::awaitable<bool> said = socket.sender.text("token");
  co_await std::move(said);
  for (;;) {
    const ws::Item item = co_await socket.messages.next();
    if (item.kind == ws::ItemKind::kEnd || item.kind == ws::ItemKind::kError || item.kind == ws::ItemKind::kClose) {
      break;
    }
  }
}

// Counts the upgrades it has been asked for.
std::atomic<int> websockets_asked{0};
asio::awaitable<Reply> websocket(Request&) {
  ++websockets_asked;
  co_return ws::upgrade_to_websocket(awaits_token);
}

// A streamed body whose first piece comes at once and whose second never does (until its client
// leaves).
class Stalls : public BodyStream {
 public:
  asio::awaitable<std::optional<Piece>> next() override {
    if (first_) {
      first_ = false;
      co_return Piece{"first"};
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 60s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }

 private:
  bool first_ = true;
};

asio::awaitable<Reply> stalls(Request&) {
  co_return Reply::streamed(200, std::make_unique<Stalls>(), std::nullopt, "application/octet-stream");
}

// A reply far larger than a socket's buffers.
asio::awaitable<Reply> large(Request&) { co_return Reply(200, std::string(32 << 20, 'l')); }

// A reply of 12 MiB, more than a socket takes at once (its send buffer grows to 4 MiB at most by
// default), whose bytes tell where they are (a cycle of 251, prime to every power of two).
constexpr std::size_t kPatternedReply = 12 << 20;
const std::string& patterned_body() {
  static const std::string body = [] {
    std::string text(kPatternedReply, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('!' + i % 251 % 94);
    return text;
  }();
  return body;
}
asio::awaitable<Reply> patterned(Request&) { co_return Reply(200, patterned_body()); }

App test_app() {
  App app;
  app.app_data(std::make_shared<const Greeting>(Greeting{"hi"}));
  app.mount(Scope("/t")
                  .route("/hello", "hello", Method::kGet, handler<&hello>)
                  .route("/greet/{id}", "greet", Method::kGet, handler<&greeting>)
                  .route("/missing", "missing", Method::kGet, handler<&needs_missing>)
                  .route("/even/{n}", "even", Method::kGet, handler<&even>)
                  .route("/echo/{n}", "echo", Method::kPost, handler<&echo>)
                  .route("/fails", "fails", Method::kGet, handler<&fails>)
                  .route("/succeeds", "succeeds", Method::kGet, handler<&succeeds>)
                  .route("/slow", "slow", Method::kGet, handler<&slow>)
                  .route("/stall", "stall", Method::kGet, handler<&stall>)
                  .route("/waits", "waits", Method::kGet, handler<&waits>)
                  .route("/blocks", "blocks", Method::kGet, handler<&blocks>)
                  .route("/json", "json", Method::kPost, handler<&json_echo>)
                  .route("/json-slow", "json_slow", Method::kPost, handler<&json_slow_echo>)
                  .route("/json-waits", "json_waits", Method::kPost, handler<&json_waits>)
                  .route("/spool", "spool", Method::kPost, handler<&spool>)
                  .route("/throws", "throws", Method::kGet, handler<&throws>)
                  .route("/status/{code}", "status", Method::kGet, handler<&status>)
                  .route("/headers", "headers", Method::kGet, handler<&headers>)
                  .route("/chunked", "chunked", Method::kGet, handler<&chunked>)
                  .route("/sized", "sized", Method::kGet, handler<&sized>)
                  .route("/upgrade", "upgrade", Method::kGet, handler<&take_over>)
                  .route("/hold", "hold", Method::kGet, handler<&hold>)
                  .route("/leave", "leave", Method::kGet, handler<&leave>)
                  .route("/websocket", "websocket", Method::kGet, handler<&websocket>)
                  .route("/stalls", "stalls", Method::kGet, handler<&stalls>)
                  .route("/large", "large", Method::kGet, handler<&large>)
                  .route("/patterned", "patterned", Method::kGet, handler<&patterned>));
  return app;
}

// A running server; stopped (immediately) by the destructor unless a test stopped it.
class TestServer {
 public:
  explicit TestServer(Limits limits = {}, unsigned workers = 2) : runtime_(workers) {
    tcp::acceptor listener(control_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    server_.emplace(control_.get_executor(), runtime_, test_app, limits);
    EXPECT_FALSE(server_->adopt(listener));
    endpoint_ = server_->local_endpoint();
    asio::co_spawn(control_, server_->serve(), [this](std::exception_ptr e, std::error_code ec) {
      result_.set_value(e ? std::make_error_code(std::errc::io_error) : ec);
    });
    thread_ = std::thread([this] { control_.run(); });
  }

  ~TestServer() {
    if (!stopped_) stop(StopMode::kImmediate);
    control_.stop();
    thread_.join();
  }

  std::error_code stop(StopMode mode) {
    server_->stop(mode);
    stopped_ = true;
    auto done = result_.get_future();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  }

  tcp::endpoint endpoint() const { return endpoint_; }

 private:
  asio::io_context control_;
  Runtime runtime_;
  std::optional<Server> server_;
  tcp::endpoint endpoint_;
  std::promise<std::error_code> result_;
  std::thread thread_;
  bool stopped_ = false;
};

using testing::field;
using testing::HeldFiles;
using testing::Response;
using Client = testing::HttpClient;

constexpr std::string_view kGetHello = "GET /t/hello HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServer, RepliesAndKeepsTheConnectionOpen) {
  TestServer server;
  Client client(server.endpoint());
  for (int i = 0; i < 3; ++i) {
    auto response = client.exchange(kGetHello);
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "hello");
    EXPECT_EQ(field(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(field(response, "Content-Length"), "5");
    EXPECT_NE(field(response, "Date"), "<none>");
    EXPECT_TRUE(response.keep_alive());
  }
}

TEST(HttpServer, AbsoluteFormTargetsAreRoutedOnTheirPath) {
  TestServer server;
  Client client(server.endpoint());
  EXPECT_EQ(client.exchange("GET http://x/t/hello HTTP/1.1\r\nHost: x\r\n\r\n").body(), "hello");
  EXPECT_EQ(client.exchange("GET HTTP://x:80/t/even/8?q=1 HTTP/1.1\r\nHost: x\r\n\r\n").body(), "8");
  EXPECT_EQ(client.exchange("GET http://x HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 404);
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server;
  Client client(server.endpoint());
  client.send(std::string("GET /t/slow HTTP/1.1\r\nHost: x\r\n\r\n") + std::string(kGetHello) +
              "GET /t/even/4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body(), "slow done");
  EXPECT_EQ(client.read().body(), "hello");
  EXPECT_EQ(client.read().body(), "4");
  // Requests that arrive while a handler that has read its body waits are kept for after it.
  client.send("POST /t/json-slow HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Content-Length: 7\r\n\r\n[1,2,3]");
  std::this_thread::sleep_for(100ms);
  client.send(std::string(kGetHello) + "GET /t/even/6 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body(), "[1,2,3]");
  EXPECT_EQ(client.read().body(), "hello");
  EXPECT_EQ(client.read().body(), "6");
}

TEST(HttpServer, UnmatchedRequestsGetAnEmpty404AndTheConnectionStays) {
  TestServer server;
  Client client(server.endpoint());
  for (std::string_view raw : {
           "GET /t/nothing HTTP/1.1\r\nHost: x\r\n\r\n",
           "HEAD /t/hello HTTP/1.1\r\nHost: x\r\n\r\n",
           "POST /t/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
           "PATCH /t/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
           "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET /t/hello/ HTTP/1.1\r\nHost: x\r\n\r\n",
       }) {
    auto response = client.exchange(raw);
    EXPECT_EQ(response.result_int(), 404) << raw;
    EXPECT_EQ(response.body(), "") << raw;
    EXPECT_EQ(field(response, "Content-Type"), "<none>") << raw;
    EXPECT_EQ(field(response, "Content-Length"), "0") << raw;
    EXPECT_TRUE(response.keep_alive()) << raw;
  }
  EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
}

constexpr std::string_view kHelloStart = "GET /t/hello HTTP/1.1\r\nHost: x\r\n";

// A head that is `size` bytes as sent (request line through the blank line that ends it, every
// CR LF counted): `start`, then fields "X-<n>: aaa" of about `line` bytes each.
std::string head_of(std::size_t size, std::size_t line, std::string_view start = kHelloStart) {
  std::string head(start);
  constexpr std::size_t kShortest = 16;  // room left for a last field of at least one byte
  for (std::size_t n = 0; head.size() + 2 < size; ++n) {
    const std::string name = "X-" + std::to_string(n) + ": ";
    const std::size_t left = size - 2 - head.size();
    std::size_t length = std::max(line, name.size() + 3);  // a value of a byte at least
    if (left < length + kShortest) length = left;
    head += name + std::string(length - name.size() - 2, 'a') + "\r\n";
  }
  return head + "\r\n";
}

// `count` fields "X-<n>: a": 2,000 of them make a head of 20,924 bytes.
std::string short_fields(int count) {
  std::string head(kHelloStart);
  for (int n = 0; n < count; ++n) head += "X-" + std::to_string(n) + ": a\r\n";
  return head + "\r\n";
}

// How a head goes out: in one write, or in pieces that each arrive on their own. A piece that
// ends a byte into a line leaves the parser too little to look ahead in, and so nothing to count.
enum class Sending { kWhole, kOddSizes, kByteIntoALine };

std::string describe(Sending sending) {
  switch (sending) {
    case Sending::kWhole: return "in one write";
    case Sending::kOddSizes: return "in pieces of 997 bytes";
    case Sending::kByteIntoALine: return "in pieces of 64 lines and a byte";
  }
  return "";
}

void send_in_pieces(Client& client, std::string_view head, Sending sending) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.size();
    if (sending == Sending::kOddSizes) end = std::min(head.size(), at + 997);
    if (sending == Sending::kByteIntoALine) {
      end = at;
      for (int lines = 0; lines < 64 && end < head.size(); ++lines) end = head.find("\r\n", end) + 2;
      end = std::min(head.size(), end + 1);
    }
    client.send(head.substr(at, end - at));
    at = end;
    std::this_thread::sleep_for(1ms);
  }
}

// The 431 that a head over the limit gets: no body, and the connection closes.
void expect_head_refused(Client& client, const std::string& what) {
  const std::string all = client.read_to_end();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << what << "\n" << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << what;
  EXPECT_NE(all.find("Content-Length: 0\r\n"), std::string::npos) << what;
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << what;
}

TEST(HttpServer, BadRequestsAreRefusedAndClosed) {
  struct Case {
    std::string raw;
    unsigned status;
  };
  const Case cases[] = {
      {"GET /t/hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20'000, 'a') + "\r\n\r\n", 431},
      {"GET /t/hello HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"GET /t/hello HTTP/1.1\r\nHost: x\r\nX-Ctl: a\x01z\r\n\r\n", 400},
      {"GET /t/hello HTTP/1.1\r\nHost: x\r\nauthorization: a\x7f\r\n\r\n", 400},
      {"GET /t/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"G@T /t/hello HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /t/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      // A folded line in the first of the reads a longer head takes.
      {head_of(8'000, 9, "GET /t/hello HTTP/1.1\r\nHost: x\r\nX-Fold: a\r\n b\r\n"), 400},
  };
  TestServer server;
  for (const auto& c : cases) {
    Client client(server.endpoint());
    client.send(c.raw);
    std::string all = client.read_to_end();
    std::string status_line = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_TRUE(all.starts_with(status_line)) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  }
}

// The head limit counts the head as the client sent it, however its fields are cut and however
// it arrives: many short fields count as one long one does (the parser's own limit counts only
// the bytes it has not yet taken, field by field, so a head of short fields got through it).
TEST(HttpServer, TheHeadLimitCountsTheHeadAsSent) {
  struct Case {
    std::string name;
    std::string head;
    bool served;
  };
  const Case heads[] = {
      {"one long field, 20,000 bytes", head_of(20'000, 20'000), false},
      {"one long field at the limit", head_of(16 * 1024, 16 * 1024), true},
      {"one long field a byte over", head_of(16 * 1024 + 1, 16 * 1024), false},
      {"short fields, 16,000 bytes", head_of(16'000, 8), true},
      {"2,000 short fields, 20,924 bytes", short_fields(2'000), false},
      {"short fields a byte under", head_of(16 * 1024 - 1, 9), true},
      {"short fields at the limit", head_of(16 * 1024, 9), true},
      {"short fields a byte over", head_of(16 * 1024 + 1, 9), false},
      {"fields of 100 bytes a byte over", head_of(16 * 1024 + 1, 100), false},
  };
  TestServer server;
  for (const auto& c : heads) {
    for (Sending sending : {Sending::kWhole, Sending::kOddSizes, Sending::kByteIntoALine}) {
      const std::string what = c.name + ", sent " + describe(sending);
      Client client(server.endpoint());
      send_in_pieces(client, c.head, sending);
      if (!c.served) {
        expect_head_refused(client, what);
        continue;
      }
      auto response = client.read();
      EXPECT_EQ(response.body(), "hello") << what;
      EXPECT_EQ(client.exchange(kGetHello).body(), "hello") << what;  // the connection stays
    }
  }
}

// Each head of a connection is counted from its own first byte: neither the heads nor the bodies
// before it count, nor its own body.
TEST(HttpServer, EachPipelinedHeadIsCountedFromItsOwnStart) {
  const std::string at_limit = head_of(16 * 1024, 9);
  {
    TestServer server;
    Client client(server.endpoint());
    client.send(at_limit + at_limit + at_limit);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.read().body(), "hello");
  }
  {
    TestServer server;
    Client client(server.endpoint());
    client.send(std::string(kGetHello) + head_of(16 * 1024 + 1, 9));
    EXPECT_EQ(client.read().body(), "hello");
    expect_head_refused(client, "a head over the limit after a request");
  }
  {
    // A POST whose head is at the limit, its body in the same write.
    const std::string post = head_of(
        16 * 1024, 9, "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 3\r\n");
    TestServer server;
    Client client(server.endpoint());
    client.send(post + "[1]" + at_limit);
    EXPECT_EQ(client.read().body(), "[1]");
    EXPECT_EQ(client.read().body(), "hello");
  }
}

TEST(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer server;
  {
    Client client(server.endpoint());
    auto response = client.exchange("GET /t/hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(response.body(), "hello");
    EXPECT_EQ(field(response, "Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    Client client(server.endpoint());
    auto response = client.exchange("GET /t/hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(field(response, "Connection"), "keep-alive");
    EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
  }
  {
    Client client(server.endpoint());
    auto response = client.exchange("GET /t/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(field(response, "Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HttpServer, ExtractorsRunInOrderAndTheirRefusalIsTheReply) {
  TestServer server;
  Client client(server.endpoint());
  struct Case {
    std::string raw;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /t/even/42 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "42"},
      {"GET /t/even/7 HTTP/1.1\r\nHost: x\r\n\r\n", 400, "odd"},
      {"GET /t/even/x HTTP/1.1\r\nHost: x\r\n\r\n", 400, "not a number"},
      {"POST /t/echo/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello there", 200, "hello there"},
      {"POST /t/echo/2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200, "abc"},
      {"POST /t/echo/2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n7\r\ndefghij\r\n0\r\n\r\n",
       200, "abcdefghij"},
      {"POST /t/echo/2 HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"POST /t/echo/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789", 413,
       "too large"},
      // The first refusal wins: the body is never read for an odd number.
      {"POST /t/echo/3 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 400, "odd"},
      {"GET /t/greet/abc HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hi abc"},
      {"GET /t/missing HTTP/1.1\r\nHost: x\r\n\r\n", 500, std::string(kAppDataMissing)},
      {"GET /t/fails HTTP/1.1\r\nHost: x\r\n\r\n", 500, "exists"},
      {"GET /t/succeeds HTTP/1.1\r\nHost: x\r\n\r\n", 200, "{}"},
  };
  for (const auto& c : cases) {
    auto response = client.exchange(c.raw);
    EXPECT_EQ(response.result_int(), c.status) << c.raw;
    EXPECT_EQ(response.body(), c.body) << c.raw;
  }
  auto failed = client.exchange("GET /t/fails HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(field(failed, "Content-Type"), "<none>");
}

TEST(HttpServer, BadChunkedBodyIsReportedToTheReader) {
  TestServer server;
  Client client(server.endpoint());
  auto response = client.exchange(
      "POST /t/echo/2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(response.result_int(), 400);
  EXPECT_EQ(response.body(), describe(BodyError::kMalformed));
}

TEST(HttpServer, ExpectContinue) {
  TestServer server;
  {
    // The reader asks for the body: "100 Continue" first, then the reply.
    Client client(server.endpoint());
    client.send("POST /t/echo/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto interim = client.read();
    EXPECT_EQ(interim.result_int(), 100);
    client.send("abc");
    auto response = client.read();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "abc");
    EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
  }
  {
    // Refused before the body is wanted: no "100 Continue", and the connection closes.
    Client client(server.endpoint());
    auto response =
        client.exchange("POST /t/echo/3 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(response.result_int(), 400);
    EXPECT_EQ(field(response, "Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HttpServer, UnreadBodiesAreReadAwayOrTheConnectionCloses) {
  Limits limits;
  limits.drain_limit = 1000;
  TestServer server(limits);
  {
    Client client(server.endpoint());
    auto response = client.exchange("GET /t/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" +
                                    std::string(1000, 'x'));
    EXPECT_TRUE(response.keep_alive());
    EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
  }
  {
    Client client(server.endpoint());
    auto response = client.exchange("GET /t/hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" +
                                    std::string(1001, 'x'));
    EXPECT_EQ(response.body(), "hello");
    EXPECT_EQ(field(response, "Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
}

TEST(HttpServer, StatusLinesAndBodylessStatuses) {
  TestServer server;
  Client client(server.endpoint());
  {
    Client raw(server.endpoint());
    raw.send("GET /t/status/600 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = raw.read_to_end();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 600 \r\n")) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\nx")) << all;
  }
  for (int code : {204, 304}) {
    auto response = client.exchange("GET /t/status/" + std::to_string(code) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.result_int(), code);
    EXPECT_EQ(response.body(), "");
    EXPECT_EQ(field(response, "Content-Length"), "<none>");
  }
  EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
}

TEST(HttpServer, HandlerHeadersCannotBreakTheFraming) {
  TestServer server;
  Client client(server.endpoint());
  auto response = client.exchange("GET /t/headers HTTP/1.1\r\nHost: x\r\nX-In: seen\r\n\r\n");
  EXPECT_EQ(response.body(), "seen");
  EXPECT_EQ(field(response, "X-Out"), "a  Injected: yes");
  EXPECT_EQ(field(response, "Injected"), "<none>");
  EXPECT_EQ(field(response, "Bad Name"), "<none>");
}

TEST(HttpServer, StreamedBodies) {
  TestServer server;
  Client client(server.endpoint());
  auto chunked = client.exchange("GET /t/chunked HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(chunked.body(), "abcde");
  EXPECT_EQ(field(chunked, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(field(chunked, "Content-Type"), "application/octet-stream");
  auto sized = client.exchange("GET /t/sized HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(sized.body(), "abcde");
  EXPECT_EQ(field(sized, "Content-Length"), "5");
  EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
}

TEST(HttpServer, TakeOverHandsTheConnectionToTheUpgradeHandler) {
  TestServer server;
  Client client(server.endpoint());
  client.send("GET /t/upgrade HTTP/1.1\r\nHost: x\r\nUpgrade: test\r\nConnection: upgrade\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "taken over /t/upgrade");
}

// Connects `upgraded` and has its connection taken over by the handler of `path`, which says "held".
void take_over_at(tcp::socket& upgraded, const tcp::endpoint& server, std::string_view path) {
  upgraded.connect(server);
  asio::write(upgraded, asio::buffer("GET " + std::string(path) +
                                     " HTTP/1.1\r\nHost: x\r\nUpgrade: test\r\nConnection: upgrade\r\n\r\n"));
  std::array<char, 4> held_text{};
  asio::read(upgraded, asio::buffer(held_text));
  ASSERT_EQ(std::string_view(held_text.data(), 4), "held");
}

// A taken-over connection keeps its place under the limit of open connections until it closes.
TEST(HttpServer, TakenOverConnectionsCountUnderTheConnectionLimit) {
  TestServer server(Limits{.max_connections = 1});
  asio::io_context io;
  tcp::socket upgraded(io);
  take_over_at(upgraded, server.endpoint(), "/t/hold");

  tcp::socket second(io);
  second.connect(server.endpoint());  // the kernel completes it; the server does not take it yet
  timeval limit{5, 0};
  ::setsockopt(second.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(second, asio::buffer(kGetHello));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.available(), 0u) << "answered while the taken-over connection held the only place";

  upgraded.close();
  std::string reply;
  boost::system::error_code ec;
  std::array<char, 512> chunk;
  while (reply.find("hello") == std::string::npos && !ec) {
    const std::size_t n = second.read_some(asio::buffer(chunk), ec);
    reply.append(chunk.data(), n);
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

// A client of the test's own on a blocking socket, for connections in the states that matter to a
// full connection table; every wait is bounded by poll().
class Peer {
 public:
  explicit Peer(const tcp::endpoint& server, int receive_buffer = 0) : socket_(io_) {
    socket_.open(tcp::v4());
    if (receive_buffer > 0) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    socket_.connect(server);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // As send(), but false where the server has closed the connection.
  bool try_send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // The client sends nothing more: the server sees it leave once the request is whole.
  void shut_sending() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // The server has answered (or closed the connection), looking without waiting.
  bool answered() {
    while (read_some(std::chrono::steady_clock::now())) {
    }
    return closed_ || !received_.empty();
  }

  // Reads until `text` has come; false when it has not within `wait`.
  bool receive(std::string_view text, std::chrono::milliseconds wait = 2s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (received_.find(text) == std::string::npos) {
      if (!read_some(until)) return false;
    }
    return true;
  }

  // Whether the server closes the connection within `wait`, whatever it sends first.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!closed_) {
      if (!read_some(until)) return closed_;
    }
    return true;
  }

  const std::string& received() const { return received_; }

  // Whether bytes have come (or the connection has ended) within `wait`, without reading them:
  // a client that reads nothing leaves its receive buffer full.
  bool bytes_came(std::chrono::milliseconds wait) {
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    return ::poll(&readable, 1, static_cast<int>(wait.count())) > 0;
  }
  // Whether the connection has ended (reset or closed by the server), looking without reading.
  bool ended() {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
           info.tcpi_state != TCP_ESTABLISHED;
  }
  // Reads until `total` bytes have come in all; false when they have not within `wait`.
  bool receive_bytes(std::size_t total, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (received_.size() < total) {
      if (!read_some(until)) return false;
    }
    return true;
  }
  // Reads to the connection's end, at most `wait`: how it ended (eof: closed in order).
  boost::system::error_code read_to_end(std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (read_some(until)) {
    }
    return closed_ ? end_ : asio::error::timed_out;
  }

 private:
  // False when nothing more came by `until`, or the connection has ended.
  bool read_some(std::chrono::steady_clock::time_point until) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd readable{socket_.native_handle(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    if (ec) {
      closed_ = true;
      end_ = ec;
      return false;
    }
    received_.append(chunk.data(), n);
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string received_;
  bool closed_ = false;
  boost::system::error_code end_;  // how it ended, once closed_
};

constexpr std::string_view kUpgradeToWebSocket =
    "GET /t/websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Brings a connection into one of the states below.
using Occupy = std::function<void(Peer&)>;

// With nothing in progress:
void idle_keep_alive(Peer& peer) {
  peer.send(kGetHello);
  ASSERT_TRUE(peer.receive("hello"));
}
void awaiting_token(Peer& peer) {
  peer.send(kUpgradeToWebSocket);
  ASSERT_TRUE(peer.receive("\r\n\r\n"));
  ASSERT_TRUE(peer.received().starts_with("HTTP/1.1 101 ")) << peer.received();
}
void head_not_begun(Peer&) {}
// With a request in progress:
void head_begun(Peer& peer) { peer.send("GET /t/hel"); }
void body_being_read(Peer& peer) {
  peer.send("POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[1,");
}
void handler_running(Peer& peer) { peer.send("GET /t/waits HTTP/1.1\r\nHost: x\r\n\r\n"); }
void reply_being_written(Peer& peer) {
  peer.send("GET /t/large HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(peer.receive("HTTP/1.1 200 "));
}
void download_waiting(Peer& peer) {
  peer.send("GET /t/stalls HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(peer.receive("first"));
}
void websocket_past_its_token(Peer& peer) {
  awaiting_token(peer);
  std::string frame;
  ws::encode_frame(frame, ws::Opcode::kText, R"({"authorization":"Bearer t"})", 0xA1B2C3D4);
  peer.send(frame);
  ASSERT_TRUE(peer.receive("token"));
}

struct FullTableCase {
  const char* name;
  std::array<Occupy, 4> occupants;  // in this order, on the two workers in turn
  std::optional<std::size_t> taken;  // the one that makes room for a new connection, if one does
};

// At the limit of open connections, a new connection takes the place of the one of the whole
// server that has held its place longest without progress: with no request in progress (between
// requests, before its first, or upgraded and waiting for its token) since it became idle, or with
// its request head arriving since that began. That one is closed at once as its time limit would
// close it (a WebSocket without a Close frame); the others stay. Requests whose head is complete
// are never taken: the new one waits, as before, until one of them closes. (A fresh connection
// was taken before a head that had been arriving for a second: clients that hold heads made fresh
// ones close for each other.)
TEST(HttpServer, AFullConnectionTableMakesRoomWithItsLongestIdleConnection) {
  const FullTableCase cases[] = {
      {"idle keep-alive connections", {idle_keep_alive, idle_keep_alive, idle_keep_alive, idle_keep_alive}, 0},
      {"WebSockets waiting for their token", {awaiting_token, awaiting_token, awaiting_token, awaiting_token}, 0},
      {"connections whose head has not begun", {head_not_begun, head_not_begun, head_not_begun, head_not_begun}, 0},
      // The new connection goes to the first worker; the longest-idle connection is on the second.
      {"the longest-idle of either worker, past one in progress",
       {handler_running, awaiting_token, idle_keep_alive, head_not_begun}, 1},
      {"heads arriving", {head_begun, head_begun, head_begun, head_begun}, 0},
      // The one that has held its place longest without progress, idle or with its head arriving.
      {"a head arriving longer than a connection has been idle",
       {head_begun, handler_running, head_not_begun, head_begun}, 0},
      {"a connection idle longer than a head has been arriving",
       {head_not_begun, handler_running, head_begun, head_begun}, 0},
      {"the head arriving longest, past requests whose heads are complete",
       {body_being_read, head_begun, handler_running, head_begun}, 1},
      {"requests in progress", {body_being_read, handler_running, reply_being_written, body_being_read}, std::nullopt},
      {"streams in progress",
       {download_waiting, websocket_past_its_token, download_waiting, websocket_past_its_token}, std::nullopt},
  };
  for (const FullTableCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(Limits{.max_connections = 4});
    std::vector<std::unique_ptr<Peer>> occupants;
    for (const Occupy& occupy : c.occupants) {
      // A small receive buffer, so that a large reply stays in the writing.
      occupants.push_back(std::make_unique<Peer>(server.endpoint(), 4096));
      occupy(*occupants.back());
      std::this_thread::sleep_for(50ms);  // taken in, and idle in this order
    }
    const std::vector<std::string> before = [&] {
      std::vector<std::string> received;
      for (const auto& occupant : occupants) received.push_back(occupant->received());
      return received;
    }();

    Peer fresh(server.endpoint());
    fresh.send(kGetHello);
    if (c.taken) {
      EXPECT_TRUE(fresh.receive("hello")) << "not answered at once";
      EXPECT_TRUE(occupants[*c.taken]->closed_within(2s)) << "the longest-idle connection stays";
      EXPECT_EQ(occupants[*c.taken]->received(), before[*c.taken]) << "sent something as it closed";
    } else {
      EXPECT_FALSE(fresh.receive("hello", 500ms)) << "answered beside four requests in progress";
      occupants.front().reset();  // its client leaves, and with it the request
      EXPECT_TRUE(fresh.receive("hello")) << "not answered once a place was free";
    }
    for (std::size_t i = 0; i < occupants.size(); ++i) {
      if (occupants[i] && i != c.taken) {
        EXPECT_FALSE(occupants[i]->closed_within(100ms)) << "occupant " << i;
      }
    }
  }
}

// Waits (5 s at most) until `rounds` rounds of /t/blocks have begun in all.
bool block_rounds_reach(int rounds) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (block_rounds_begun < rounds) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

constexpr std::string_view kBlock = "GET /t/blocks HTTP/1.1\r\nHost: x\r\n\r\n";

// Bytes that a read has taken have come, though what awaits the read has not resumed yet: a read
// that takes a new connection's first byte as it begins completes through its worker's queue, and
// the reader of a WebSocket's token resumes through hops of its own. One worker is kept busy
// while the bytes come and a new connection asks for room, so that its room is sought with such a
// read complete: the connection that read stays, and a connection that is idle indeed goes.
TEST(HttpServer, BytesThatAReadTookCountAsComeAtAFullTable) {
  {
    SCOPED_TRACE("a connection whose first segment is one byte");
    TestServer server(Limits{.max_connections = 4}, 1);
    Peer longest_idle(server.endpoint());  // its first byte comes while the worker is busy
    std::this_thread::sleep_for(50ms);
    Peer busy(server.endpoint());
    const int begun = block_rounds_begun;
    busy.send(kBlock);
    ASSERT_TRUE(block_rounds_reach(begun + 1));
    longest_idle.send("G");
    Peer one_byte(server.endpoint());  // taken in while the worker is busy; its byte is there
    one_byte.send("G");
    Peer idle(server.endpoint());
    Peer fresh(server.endpoint());
    fresh.send(kGetHello);
    ASSERT_TRUE(busy.receive("unblocked", 5s));
    one_byte.send(kGetHello.substr(1));
    EXPECT_TRUE(one_byte.receive("hello")) << "closed after its request began";
    longest_idle.send(kGetHello.substr(1));
    EXPECT_TRUE(longest_idle.receive("hello"));
    EXPECT_TRUE(fresh.receive("hello"));
    EXPECT_TRUE(idle.closed_within(2s));
  }
  {
    SCOPED_TRACE("a WebSocket whose token frame has just come whole");
    TestServer server(Limits{.max_connections = 3}, 1);
    Peer socket(server.endpoint());
    awaiting_token(socket);
    std::string frame;
    ws::encode_frame(frame, ws::Opcode::kText, R"({"authorization":"Bearer t"})", 0xA1B2C3D4);
    socket.send(frame.substr(0, 8));  // the frame begins: its rest is read against the pace
    std::this_thread::sleep_for(100ms);
    Peer idle(server.endpoint());
    std::this_thread::sleep_for(50ms);
    Peer busy(server.endpoint());
    const int begun = block_rounds_begun;
    busy.send("GET /t/blocks?2 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(block_rounds_reach(begun + 1));
    socket.send(frame.substr(8));  // taken from the socket between the two rounds
    ASSERT_TRUE(block_rounds_reach(begun + 2));
    Peer fresh(server.endpoint());
    fresh.send(kGetHello);
    ASSERT_TRUE(busy.receive("unblocked", 5s));
    EXPECT_TRUE(socket.receive("token")) << "closed with its token read";
    EXPECT_TRUE(fresh.receive("hello"));
    EXPECT_TRUE(idle.closed_within(2s));
  }
}

// A read may take the bytes in its socket the moment it begins, its completion queued behind the
// worker's choice of a connection to close for a new one: the socket tells nothing of them then,
// and the connection is closed as one whose head stalls. Closed so, it is never served, whatever
// its read brought, and its place is given up once: the count of open connections stays exact.
// A head of over 4 KiB comes whole while the worker is busy and the table is full: the worker
// takes its first 4 KiB as it gets to the socket and the rest with a read that completes through
// its queue, behind the choice made meanwhile for a new connection. (Before, such a connection was
// served on its closed socket: a WebSocket upgrade then gave its place up a second time, and once
// the count of open connections had passed zero the server accepted no more.)
TEST(HttpServer, AConnectionClosedForANewOneIsNeverServed) {
  TestServer server(Limits{.max_connections = 2}, 1);
  std::vector<std::unique_ptr<Peer>> peers;
  Peer& arriving = *peers.emplace_back(std::make_unique<Peer>(server.endpoint()));
  arriving.send("GET /t/websocket HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(50ms);
  Peer& busy = *peers.emplace_back(std::make_unique<Peer>(server.endpoint()));
  const int begun = block_rounds_begun;
  busy.send(kBlock);
  ASSERT_TRUE(block_rounds_reach(begun + 1));
  const int asked = websockets_asked;
  arriving.send("X-Pad: " + std::string(6000, 'p') + "\r\n" + std::string(kUpgradeToWebSocket.substr(36)));
  std::this_thread::sleep_for(100ms);
  Peer& fresh = *peers.emplace_back(std::make_unique<Peer>(server.endpoint()));  // the table is full
  fresh.send(kGetHello);
  ASSERT_TRUE(busy.receive("unblocked", 5s));
  EXPECT_TRUE(fresh.receive("hello"));
  EXPECT_TRUE(arriving.closed_within(2s)) << "the head arriving longest stays";
  EXPECT_EQ(arriving.received(), "") << "a reply on a connection closed for a new one";
  EXPECT_EQ(websockets_asked, asked) << "served after it was closed for a new one";
  peers.clear();
  std::this_thread::sleep_for(200ms);
  // Every place is free again, each given up once: as many connections as the table holds are
  // served side by side.
  for (int i = 0; i < 2; ++i) peers.push_back(std::make_unique<Peer>(server.endpoint()));
  for (auto& peer : peers) peer->send(kGetHello);
  for (auto& peer : peers) EXPECT_TRUE(peer->receive("hello")) << "not accepted: the count of open connections drifted";
}

TEST(HttpServer, AThrowingHandlerGets500AndTheServerGoesOn) {
  TestServer server;
  {
    Client client(server.endpoint());
    auto response = client.exchange("GET /t/throws HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(response.result_int(), 500);
    EXPECT_EQ(field(response, "Connection"), "close");
  }
  Client client(server.endpoint());
  EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
}

TEST(HttpServer, IdleAndSlowClientsAreClosed) {
  Limits limits;
  limits.idle_timeout = 200ms;
  limits.head_timeout = 200ms;
  TestServer server(limits);
  {
    Client client(server.endpoint());
    EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
    EXPECT_TRUE(client.closed_by_server());  // idle after a request
  }
  {
    Client client(server.endpoint());
    client.send("GET /t/hel");  // never finishes its head
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    Client client(server.endpoint());
    EXPECT_TRUE(client.closed_by_server());  // never sends anything
  }
}

// Every connection leaves one debug record of why it closed: a time limit, a size limit, a
// malformed head, a client that left, or a client that asked to close.
TEST(HttpServer, LogsWhyEachConnectionClosedOnceAtDebugLevel) {
  log::install(log::Filter::parse("vantor_rest_server::http=debug"), log::Style{.timestamps = false});
  ::testing::internal::CaptureStderr();
  {
    Limits limits;
    limits.idle_timeout = 200ms;
    limits.head_timeout = 200ms;
    TestServer server(limits);
    {
      Client client(server.endpoint());
      client.send("GET /t/hel");  // never finishes its head
      EXPECT_TRUE(client.closed_by_server());
    }
    {
      Client client(server.endpoint());
      EXPECT_EQ(client.exchange("GET /t/hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").body(),
                "hello");
      EXPECT_TRUE(client.closed_by_server());
    }
    {
      Client client(server.endpoint());
      EXPECT_EQ(
          client.exchange("GET /t/hello HTTP/1.1\r\nHost: x\r\nX: " + std::string(20'000, 'a') + "\r\n\r\n")
              .result_int(),
          431);
    }
    {
      Client client(server.endpoint());
      EXPECT_EQ(client.exchange("G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n").result_int(), 400);
    }
    {
      Client client(server.endpoint());
      EXPECT_EQ(client.exchange(kGetHello).body(), "hello");
      EXPECT_TRUE(client.closed_by_server());  // idle after a request
    }
    server.stop(StopMode::kGraceful);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  log::install(log::Filter::parse(""), log::Style{});

  using ::testing::HasSubstr;
  EXPECT_THAT(err, HasSubstr("connection closed peer=127.0.0.1:"));
  for (std::string_view reason : {"reason=request head not received within the head time limit",
                                  "reason=the client asked to close",
                                  "reason=request head over the size limit",
                                  "reason=malformed request head",
                                  "reason=idle longer than the keep-alive time limit"}) {
    EXPECT_THAT(err, HasSubstr(reason)) << err;
  }
  std::size_t records = 0;
  for (std::size_t at = err.find("connection closed"); at != std::string::npos;
       at = err.find("connection closed", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 5u) << err;  // once per connection
}

TEST(HttpServer, GracefulStopFinishesRequestsInFlightAndClosesIdleConnections) {
  TestServer server;
  Client idle(server.endpoint());
  EXPECT_EQ(idle.exchange(kGetHello).body(), "hello");
  Client busy(server.endpoint());
  busy.send("GET /t/slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the request is in its handler
  auto stopped = std::async(std::launch::async, [&] { return server.stop(StopMode::kGraceful); });
  auto response = busy.read();
  EXPECT_EQ(response.body(), "slow done");
  EXPECT_EQ(field(response, "Connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_FALSE(stopped.get());
  EXPECT_ANY_THROW(Client late(server.endpoint()));
}

// A taken-over connection is among those a graceful stop waits for: it is asked to leave at once,
// and the stop ends when it has closed.
TEST(HttpServer, GracefulStopAsksTakenOverConnectionsToLeaveAndWaitsForThem) {
  TestServer server;
  asio::io_context io;
  tcp::socket upgraded(io);
  take_over_at(upgraded, server.endpoint(), "/t/leave");

  auto stopped = std::async(std::launch::async, [&] { return server.stop(StopMode::kGraceful); });
  // Asio reads on past a socket's receive time limit: a wait of its own bounds this one.
  pollfd readable{upgraded.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1) << "not asked to leave";
  std::array<char, 8> asked{};
  boost::system::error_code ec;
  asio::read(upgraded, asio::buffer(asked), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string_view(asked.data(), asked.size()), "stopping");
  // The connection is still open: the stop waits for it.
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  upgraded.close();
  EXPECT_FALSE(stopped.get());
}

TEST(HttpServer, ImmediateStopDoesNotWait) {
  TestServer server;
  Client busy(server.endpoint());
  busy.send("GET /t/stall HTTP/1.1\r\nHost: x\r\n\r\n");  // would take 20 s
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.stop(StopMode::kImmediate));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Polls `done` until it holds or ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

constexpr std::string_view kJsonHead = "POST /t/json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";

TEST(HttpServer, AClientThatLeavesCancelsItsHandler) {
  TestServer server;
  const int before = cancelled_waits;
  {
    Client client(server.endpoint());
    client.send("GET /t/waits HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);  // the handler waits
  }
  EXPECT_TRUE(eventually([&] { return cancelled_waits == before + 1; }));
  // A pipelined request that arrives while a handler runs is kept for after it.
  Client client(server.endpoint());
  client.send(std::string("GET /t/slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  client.send(kGetHello);
  EXPECT_EQ(client.read().body(), "slow done");
  EXPECT_EQ(client.read().body(), "hello");
  EXPECT_EQ(cancelled_waits, before + 1);
}

TEST(HttpServer, JsonBodiesMustArriveWholeInTime) {
  Limits limits;
  limits.body_timeout = 300ms;
  TestServer server(limits);
  {
    Client client(server.endpoint());
    auto response = client.exchange(std::string(kJsonHead) + "Content-Length: 2\r\n\r\n{}");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "{}");
  }
  // One byte at a time keeps each read within its limit, but not the whole body.
  Client client(server.endpoint());
  client.send(std::string(kJsonHead) + "Content-Length: 100\r\n\r\n[");
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    client.send("1");
  }
  std::string all = client.read_to_end();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 408 ")) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
}

// The rest of a body comes in time while its worker is busy elsewhere until past the deadline:
// what came in time is taken, and the request is served.
TEST(HttpServer, BodyBytesThatCameInTimeAreTakenWhenTheirWorkerLooksLate) {
  Limits limits;
  limits.body_timeout = 600ms;
  TestServer server(limits, 1);
  Peer client(server.endpoint());
  client.send(std::string(kJsonHead) + "Content-Length: 7\r\n\r\n[1,");
  std::this_thread::sleep_for(100ms);  // the rest of its body is awaited
  Peer busy(server.endpoint());
  const int begun = block_rounds_begun;
  busy.send(kBlock);
  ASSERT_TRUE(block_rounds_reach(begun + 1));
  client.send("2,3]");
  EXPECT_TRUE(client.receive("[1,2,3]", 5s)) << client.received();
}

TEST(HttpServer, JsonBodiesDrawOnOneMemoryBudget) {
  Limits limits;
  limits.body_memory = 64 * 1024;
  TestServer server(limits);
  // Declared lengths take nothing ahead of the bytes received: these two hold a few KiB.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<Client>(server.endpoint()));
    slow.back()->send(std::string(kJsonHead) + "Content-Length: 2000000\r\n\r\n[");
  }
  std::this_thread::sleep_for(100ms);
  Client small(server.endpoint());
  auto served = small.exchange(std::string(kJsonHead) + "Content-Length: 3\r\n\r\n[1]");
  EXPECT_EQ(served.result_int(), 200);
  EXPECT_TRUE(served.keep_alive());
  // A body that needs more than is left is refused, and its connection closes.
  Client large(server.endpoint());
  large.send(std::string(kJsonHead) + "Content-Length: 100000\r\n\r\n" + std::string(100000, ' '));
  std::string all = large.read_to_end();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 503 ")) << all.substr(0, 200);
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  // Once the slow bodies have gone, their memory is free again.
  slow.clear();
  std::this_thread::sleep_for(100ms);
  Client again(server.endpoint());
  auto whole = again.exchange(std::string(kJsonHead) + "Content-Length: 40000\r\n\r\n[" +
                              std::string(39998, ' ') + "]");
  EXPECT_EQ(whole.result_int(), 200);
}

// Compressed bodies one after another reuse their workers' decoder states: however many arrive, a
// worker makes no more than the two states of a coding that it keeps.
TEST(HttpServer, CompressedBodiesReuseTheirWorkersDecoderStates) {
  TestServer server;  // two workers
  // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal put in front of a string.
  const std::string document = std::string("[").append(50'000, ' ').append("]");
  const std::pair<const char*, std::string> codings[] = {{"zstd", testing::zstd(document)},
                                                         {"gzip", testing::gzip(document)}};
  for (const auto& [coding, packed] : codings) {
    SCOPED_TRACE(coding);
    const std::uint64_t made = body::decoder_states_made();
    for (int i = 0; i < 40; ++i) {
      Client client(server.endpoint());
      const auto reply = client.exchange(std::string(kJsonHead) + "Content-Encoding: " + coding +
                                         "\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" +
                                         packed);
      EXPECT_EQ(reply.result_int(), 200);
      EXPECT_EQ(reply.body().size(), document.size());
    }
    EXPECT_LE(body::decoder_states_made() - made, 4u);
  }
}

// Clients whose compressed bodies have not arrived yet hold nothing of their workers': 64 send the
// head of a zstd JSON request, and only then its body, about 100 bytes that stand for 2 MB of one
// byte in a frame that states an 8 MiB window (as the zstd tool writes at -19 from a pipe), and
// never its end. Each body is decoded as it comes, into the room its worker keeps and with a
// decoder state that it keeps, and refused as too dense: the 64 map no more regions and make no
// more states than the two workers keep. (When each took its room with its head, and its state
// grew the frame's window, every one of them mapped a region and made a state of its own.)
TEST(HttpServer, ABurstOfSmallZstdBodiesDecodesIntoWhatItsWorkersKeep) {
  constexpr int kClients = 64;
  TestServer server;  // two workers
  const std::string coded = testing::zstd_streamed(std::string(2'000'000, 'a'), 19, 23);
  ASSERT_LT(coded.size(), 200u);
  std::ostringstream chunk;
  chunk << std::hex << coded.size() << "\r\n" << coded << "\r\n";
  const std::uint64_t mapped = memory::BodyRegion::mapped_so_far();
  const std::uint64_t made = body::decoder_states_made();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.endpoint()));
    clients.back()->send(std::string(kJsonHead) + "Content-Encoding: zstd\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  std::this_thread::sleep_for(200ms);  // the heads are read
  for (auto& client : clients) client->send(chunk.str());
  for (auto& client : clients) {
    const Response reply = client->read();
    EXPECT_EQ(reply.result_int(), 400);
    EXPECT_EQ(reply.body(), "Error that occur during reading payload: can not decode content-encoding");
  }
  EXPECT_LE(memory::BodyRegion::mapped_so_far() - mapped, 4u);
  EXPECT_LE(body::decoder_states_made() - made, 4u);
}

// Clients whose plain bodies have not arrived hold none of their workers' room: 64 send the head
// of a JSON request of 20,000 bytes, half of them of a declared length and half chunked, and
// nothing more, and none of them takes a region while it waits. Then each in turn sends its body
// and has it echoed, read into the regions its worker keeps. (When each took its room with its
// head, every one of them mapped a region of its own.)
TEST(HttpServer, ClientsWhosePlainBodiesHaveNotArrivedHoldNoRoom) {
  constexpr int kClients = 64;
  TestServer server;  // two workers
  const std::string document = std::string("[").append(19'998, ' ').append("]");
  std::ostringstream chunked;
  chunked << std::hex << document.size() << "\r\n" << document << "\r\n0\r\n\r\n";
  const std::uint64_t mapped = memory::BodyRegion::mapped_so_far();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.endpoint()));
    const bool sized = i % 2 == 0;
    clients.back()->send(std::string(kJsonHead) +
                         (sized ? "Content-Length: 20000\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n"));
  }
  std::this_thread::sleep_for(200ms);  // the heads are read
  EXPECT_EQ(memory::BodyRegion::mapped_so_far() - mapped, 0u);
  for (int i = 0; i < kClients; ++i) {
    const Response reply = clients[i]->exchange(i % 2 == 0 ? document : chunked.str());
    EXPECT_EQ(reply.result_int(), 200);
    EXPECT_EQ(reply.body(), document);
  }
  EXPECT_LE(memory::BodyRegion::mapped_so_far() - mapped, 4u);
}

// A body read whole stays counted while its handler runs, not only while it arrives.
TEST(HttpServer, AJsonBodyIsCountedUntilItsHandlerHasFinished) {
  Limits limits;
  limits.body_memory = 64 * 1024;
  TestServer server(limits);
  // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal put in front of a string.
  const std::string body = std::string("[").append(39998, ' ').append("]");
  const std::string sized = "Content-Length: 40000\r\n\r\n" + body;
  const int kept = bodies_kept;
  auto holder = std::make_unique<Client>(server.endpoint());
  holder->send("POST /t/json-waits HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + sized);
  // Once the holder's body has been read, a second one no longer fits beside it.
  ASSERT_TRUE(eventually([&] { return bodies_kept == kept + 1; }));
  Client other(server.endpoint());
  other.send(std::string(kJsonHead) + "Connection: close\r\n" + sized);
  const std::string refused = other.read_to_end();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 200);
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos);
  // The holder's client leaves: its handler is cancelled and the body's memory is free again.
  holder.reset();
  EXPECT_TRUE(eventually([&] {
    Client again(server.endpoint());
    return again.exchange(std::string(kJsonHead) + sized).result_int() == 200;
  }));
}

// Upload forms spooled to a directory of the test's own.
class SpooledForms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_scratch_directory("vantor-spool");
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
  }

  // The files held in the directory, named or not (open descriptors of this process).
  HeldFiles held() const { return testing::held_files(dir_, "self"); }

  // Waits (bounded) until the server holds at least `files` files of `bytes` bytes in all.
  bool holds_at_least(std::size_t files, std::uintmax_t bytes) const {
    for (int i = 0; i < 500; ++i) {
      const HeldFiles now = held();
      if (now.files >= files && now.bytes >= bytes) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::filesystem::path dir_;
};

constexpr std::string_view kSpoolHead =
    "POST /t/spool HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
    "Content-Type: multipart/form-data; boundary=b\r\n\r\n";

// One chunk of a chunked body.
std::string chunk_of(std::string_view bytes) {
  std::ostringstream size;
  size << std::hex << bytes.size();
  return size.str() + "\r\n" + std::string(bytes) + "\r\n";
}

std::string file_part(std::string_view content) {
  return "--b\r\nContent-Disposition: form-data; name=file; filename=f\r\n\r\n" + std::string(content) + "\r\n";
}

std::string form_end() { return chunk_of("--b--\r\n") + "0\r\n\r\n"; }

// A refusal for want of room: 503, the connection closed.
void expect_no_room(Client& client) {
  const std::string all = client.read_to_end();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 503 ")) << all.substr(0, 200);
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(all.ends_with(body::kNoRoomForForm)) << all;
}

// Every form draws on one budget of bytes and of files, with unnamed files (a descriptor each)
// and with named ones (a descriptor only while written or read); a form that would pass it is
// refused and its files removed, and what the others hold is untouched.
TEST_F(SpooledForms, FormsDrawOnOneBudgetOfBytesAndFiles) {
  for (const std::size_t descriptors : {std::size_t{10}, std::size_t{2}}) {
    SCOPED_TRACE(descriptors);
    Limits limits;
    limits.spool_bytes = 100'000;
    limits.spool_files = 3;
    limits.spool_descriptors = descriptors;
    TestServer server(limits);
    Client holding(server.endpoint());
    holding.send(std::string(kSpoolHead) + chunk_of(file_part(std::string(60'000, 'a'))));
    // The reader holds back the last few bytes, which may begin a delimiter.
    ASSERT_TRUE(holds_at_least(1, 59'990));
    const auto before = held();
    // 40,010 bytes more would pass the budget.
    Client large(server.endpoint());
    large.send(std::string(kSpoolHead) + chunk_of(file_part(std::string(40'010, 'b'))) + form_end());
    expect_no_room(large);
    EXPECT_EQ(held(), before);
    Client fits(server.endpoint());
    EXPECT_EQ(fits.exchange(std::string(kSpoolHead) + chunk_of(file_part(std::string(40'000, 'c'))) + form_end())
                  .body(),
              "1");
    // Two files more would pass the three allowed.
    Client many(server.endpoint());
    many.send(std::string(kSpoolHead) + chunk_of(file_part("") + file_part("") + file_part("")) + form_end());
    expect_no_room(many);
    holding.send(chunk_of(file_part("") + file_part("")) + form_end());
    EXPECT_EQ(holding.read().body(), "3");
    EXPECT_EQ(held(), HeldFiles{});
  }
}

// Named files hold a descriptor of the budget while they are written: a form that finds none
// free is refused.
TEST_F(SpooledForms, NamedFilesHoldADescriptorWhileWritten) {
  Limits limits;
  limits.spool_descriptors = 1;
  TestServer server(limits);
  Client writing(server.endpoint());
  writing.send(std::string(kSpoolHead) + chunk_of("--b\r\nContent-Disposition: form-data; name=file\r\n\r\nopen"));
  ASSERT_TRUE(holds_at_least(1, 0));
  Client other(server.endpoint());
  other.send(std::string(kSpoolHead) + chunk_of(file_part("x")) + form_end());
  expect_no_room(other);
  writing.send(chunk_of("\r\n--b--\r\n") + "0\r\n\r\n");
  EXPECT_EQ(writing.read().body(), "1");
  Client after(server.endpoint());
  EXPECT_EQ(after.exchange(std::string(kSpoolHead) + chunk_of(file_part("x")) + form_end()).body(), "1");
  EXPECT_EQ(held(), HeldFiles{});
}

// A form must keep its minimum rate over every window once the grace has passed: a trickle is
// answered 408 and closed, its files removed, and so is one that began with a burst worth minutes
// of the rate; a steady form well above the rate is read whole.
TEST_F(SpooledForms, AFormBelowItsMinimumRateIsRefused) {
  Limits limits;
  limits.upload_min_rate = 1000;
  limits.upload_rate_grace = 300ms;
  limits.upload_rate_window = 1s;  // the steady form would have to stall for about as long
  TestServer server(limits);
  Client trickle(server.endpoint());
  trickle.send(std::string(kSpoolHead) + chunk_of(file_part("x")));
  Client burst(server.endpoint());
  burst.send(std::string(kSpoolHead) + chunk_of(file_part(std::string(200'000, 'b'))));
  Client steady(server.endpoint());
  steady.send(std::string(kSpoolHead) + chunk_of("--b\r\nContent-Disposition: form-data; name=file\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    steady.send(chunk_of(std::string(4000, 's')));
    try {
      burst.send(chunk_of("b"));  // refused and closed by now, it may throw
    } catch (const std::exception&) {
    }
  }
  steady.send(chunk_of("\r\n--b--\r\n") + "0\r\n\r\n");
  EXPECT_EQ(steady.read().body(), "1");
  for (Client* slow : {&trickle, &burst}) {
    const std::string all = slow->read_to_end();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 408 ")) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(all.ends_with(body::kFormTooSlow)) << all;
  }
  EXPECT_EQ(held(), HeldFiles{});
}

// Clients whose bodies have not begun to arrive hold none of the body budget, and those whose
// bodies have begun hold what came, a small block beyond it at most: beside 48 clients that sent
// only the head of a JSON body (of a declared 8 KiB, chunked or gzip-coded) or of an upload form,
// and 24 that sent a head and the first bytes of a JSON body or a form, a small JSON body and a
// small form are read. (When a head took its body's first piece at once, 8 KiB of a plain body,
// 16 KiB of a coded one and 64 KiB of a form, the first few such clients took the whole budget.)
TEST_F(SpooledForms, ClientsHoldOfTheBudgetWhatTheirBodiesBrought) {
  Limits limits;
  limits.body_memory = 64 * 1024;
  // Their pace is not what gives the budget back here.
  limits.held_rate_grace = 60s;
  limits.upload_rate_grace = 60s;
  TestServer server(limits);
  const std::string heads[] = {
      std::string(kJsonHead) + "Content-Length: 8192\r\n\r\n",
      std::string(kJsonHead) + "Transfer-Encoding: chunked\r\n\r\n",
      std::string(kJsonHead) + "Content-Encoding: gzip\r\nContent-Length: 8192\r\n\r\n",
      std::string(kSpoolHead),
  };
  const std::string begun[] = {
      std::string(kJsonHead) + "Content-Length: 8192\r\n\r\n[",
      std::string(kJsonHead) + "Transfer-Encoding: chunked\r\n\r\n2000\r\n[",
      std::string(kSpoolHead) + chunk_of("--b\r\n"),
  };
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 12; ++i) {
    for (const std::string& head : heads) {
      waiting.push_back(std::make_unique<Client>(server.endpoint()));
      waiting.back()->send(head);
    }
  }
  for (int i = 0; i < 8; ++i) {
    for (const std::string& start : begun) {
      waiting.push_back(std::make_unique<Client>(server.endpoint()));
      waiting.back()->send(start);
    }
  }
  std::this_thread::sleep_for(200ms);  // what they sent is read
  Client json(server.endpoint());
  const Response read = json.exchange(std::string(kJsonHead) + "Content-Length: 3\r\n\r\n[1]");
  EXPECT_EQ(read.result_int(), 200);
  EXPECT_EQ(read.body(), "[1]");
  Client form(server.endpoint());
  EXPECT_EQ(form.exchange(std::string(kSpoolHead) + chunk_of(file_part("x")) + form_end()).body(), "1");
}

// A budget of 64 KiB whose holders must bring 1,000 bytes a second, looked at from 300 ms on in
// windows of 1 s: a pace that a test keeps, or falls below, within seconds.
Limits small_paced_budget() {
  Limits limits;
  limits.body_memory = 64 * 1024;
  limits.held_min_rate = 1000;
  limits.held_rate_grace = 300ms;
  limits.held_rate_window = 1s;
  return limits;
}

// Clients that have each sent the head of a JSON body of `length` bytes and its first 9,000 (past
// the first 8 KiB: three pages of room).
std::vector<std::unique_ptr<Client>> begun_bodies(const TestServer& server, int count, std::size_t length) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(server.endpoint()));
    clients.back()->send(std::string(kJsonHead) + "Content-Length: " + std::to_string(length) + "\r\n\r\n[" +
                         std::string(8999, ' '));
  }
  return clients;
}

// A JSON request whose body of `length` bytes comes whole with its head.
std::string whole_json_request(std::size_t length) {
  return std::string(kJsonHead) + "Content-Length: " + std::to_string(length) + "\r\n\r\n[" +
         std::string(length - 2, ' ') + "]";
}

// A body held in memory must keep its pace: five clients that each send 9,000 bytes of a JSON body
// of 20,000 and then a byte every 100 ms take nearly the whole budget, and are answered 408 about a
// window after their burst, their budget given back, so that bodies beside them are read once
// they have gone (one that came while they held the budget, once their burst was past, made one of
// them give way, and was read too). A body that keeps its pace is read whole. (Before, such clients
// held the budget until the whole-body limit, a minute, a byte now and then keeping each read in
// time.)
TEST(HttpServer, JsonBodiesThatStopComingGiveTheirBudgetBack) {
  TestServer server(small_paced_budget());
  std::vector<std::unique_ptr<Client>> trickling = begun_bodies(server, 5, 20'000);
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  const std::string six_thousand = whole_json_request(6000);
  Client beside(server.endpoint());
  EXPECT_EQ(beside.exchange(six_thousand).result_int(), 200);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    for (auto& client : trickling) {
      try {
        client->send(" ");
      } catch (const std::exception&) {  // answered and closed by now
      }
    }
  }
  for (auto& client : trickling) {
    const std::string all = client->read_to_end();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 408 ")) << all.substr(0, 200);
    EXPECT_TRUE(all.ends_with("Error that occur during reading payload: the body did not arrive in time")) << all;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  Client again(server.endpoint());
  EXPECT_EQ(again.exchange(six_thousand).result_int(), 200);

  Client steady(server.endpoint());
  steady.send(std::string(kJsonHead) + "Content-Length: 20000\r\n\r\n[");
  for (int i = 0; i < 19; ++i) {
    std::this_thread::sleep_for(100ms);
    steady.send(std::string(1000, ' '));  // 10 KB/s
  }
  steady.send(std::string(998, ' ') + "]");
  const Response read = steady.read();
  EXPECT_EQ(read.result_int(), 200);
  EXPECT_EQ(read.body().size(), 20'000u);
}

// A compressed body that waits for its next bytes holds of the budget what its decoded bytes reach
// (and its decoder's state), not the room its decoding grew ahead of them: a gzip member of 600,000
// bytes, decoded and then waiting for the rest of its body, leaves room beside it in a budget of
// 1.25 MiB for a plain body of 400,000 bytes. (When that room grew in doublings, the waiting body
// held over 1 MiB and the other one got 503.)
TEST(HttpServer, ADecodedBodyThatWaitsHoldsWhatItsBytesReach) {
  Limits limits;
  limits.body_memory = 1280 * 1024;
  TestServer server(limits);
  const std::string member = testing::gzip(std::string("[").append(599'999, ' '));
  Client waiting(server.endpoint());
  waiting.send(std::string(kJsonHead) + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
               chunk_of(member));
  std::this_thread::sleep_for(300ms);  // decoded, it waits for more
  Client other(server.endpoint());
  const std::string body = std::string("[").append(399'998, ' ').append("]");
  const Response read = other.exchange(std::string(kJsonHead) + "Content-Length: 400000\r\n\r\n" + body);
  EXPECT_EQ(read.result_int(), 200);
  EXPECT_EQ(read.body().size(), body.size());
}

// When the budget is full, the holders that hold most seconds of their pace give way to bodies
// that hold few instead of those being refused: four clients that send 9,000 bytes of a JSON body
// and then 1,200 bytes a second (just above the minimum of 1,000: ten seconds of it held) fill the
// budget beside an upload of 40,000 bytes at 10 KB/s (which holds its age). The upload grows past
// what is left, and a body of 6,000 bytes and a form come whole beside them: the slow ones give
// way (408, as below the pace), and the upload, the body and the form are read. (Before, the
// upload and the body got 503.) One worker: room is
// made among the holders of the body's own worker, and with two the upload's could not take what
// the other worker's slow ones held beyond that worker's share.
TEST_F(SpooledForms, TheSlowestHoldersGiveWayToFasterBodies) {
  TestServer server(small_paced_budget(), 1);
  std::vector<std::unique_ptr<Client>> slow = begun_bodies(server, 4, 100'000);
  Client upload(server.endpoint());
  upload.send(std::string(kJsonHead) + "Content-Length: 40000\r\n\r\n[" + std::string(8999, ' '));
  std::vector<bool> answered(slow.size(), false);
  // The slow ones send half a tenth after the upload: a holder whose bytes have come is passed
  // over while they wait to be read.
  const auto keep_pace = [&](int tenths, std::size_t upload_bytes) {
    for (int tenth = 0; tenth < tenths; ++tenth) {
      std::this_thread::sleep_for(50ms);
      if (upload_bytes > 0) upload.send(std::string(upload_bytes, ' '));
      std::this_thread::sleep_for(50ms);
      for (std::size_t i = 0; i < slow.size(); ++i) {
        try {
          if (!answered[i]) slow[i]->send(std::string(120, ' '));
        } catch (const std::exception&) {  // answered and closed
          answered[i] = true;
        }
      }
    }
  };
  keep_pace(10, 1000);
  Client quick(server.endpoint());
  EXPECT_EQ(quick.exchange(whole_json_request(6000)).result_int(), 200);
  Client form(server.endpoint());
  EXPECT_EQ(form.exchange(std::string(kSpoolHead) + chunk_of(file_part("x")) + form_end()).body(), "1");
  keep_pace(20, 1000);
  upload.send(std::string(999, ' ') + "]");
  const Response read = upload.read();
  EXPECT_EQ(read.result_int(), 200);
  EXPECT_EQ(read.body().size(), 40'000u);
  int gave_way = 0;
  for (auto& client : slow) {
    client->set_read_timeout(1s);
    const std::string all = client->read_to_end();
    // Still held; or refused as it grew, when no holder was slower than it.
    if (all.empty() || all.starts_with("HTTP/1.1 503 ")) continue;
    EXPECT_TRUE(all.starts_with("HTTP/1.1 408 ")) << all.substr(0, 200);
    EXPECT_TRUE(all.ends_with("Error that occur during reading payload: the body did not arrive in time")) << all;
    ++gave_way;
  }
  EXPECT_GE(gave_way, 1);
}

// A client whose JSON body of `length` bytes comes `burst` bytes at once and then `step` bytes each
// time keep_pace() is called (every 100 ms), reconnecting with its burst, when `reconnect`, once
// the server has answered or closed it.
class PacedBody {
 public:
  PacedBody(const tcp::endpoint& server, std::size_t length, std::size_t burst, std::size_t step, bool reconnect)
      : server_(server), length_(length), burst_(burst), step_(step), reconnect_(reconnect) {
    begin();
  }

  // False once the server has answered it (and it does not reconnect).
  bool keep_pace() {
    if (peer_->answered() || !peer_->try_send(std::string(step_, ' '))) {
      answers_.push_back(status_of(peer_->received()));
      if (!reconnect_) return false;
      begin();
    }
    return true;
  }
  // The status of each answer so far ("closed" for a connection closed without one).
  const std::vector<std::string>& answers() const { return answers_; }
  bool answered() { return peer_->answered(); }

 private:
  static std::string status_of(const std::string& reply) {
    return reply.starts_with("HTTP/1.1 ") ? reply.substr(9, 3) : "closed";
  }
  void begin() {
    peer_ = std::make_unique<Peer>(server_);
    peer_->send(std::string(kJsonHead) + "Content-Length: " + std::to_string(length_) + "\r\n\r\n[" +
                std::string(burst_ - 1, ' '));
  }

  tcp::endpoint server_;
  std::size_t length_;
  std::size_t burst_;
  std::size_t step_;
  bool reconnect_;
  std::unique_ptr<Peer> peer_;
  std::vector<std::string> answers_;
};

// How many of `answers` are `status`.
std::size_t count_of(const std::vector<std::string>& answers, std::string_view status) {
  return static_cast<std::size_t>(std::ranges::count(answers, status));
}

// A budget of 256 KiB whose holders must bring 1,000 bytes a second, looked at from 300 ms on in
// windows of 1 s: a burst is told from a pace after 20 ms, and a holder that holds more than a
// second of its pace may give way.
Limits crowded_budget() {
  Limits limits = small_paced_budget();
  limits.body_memory = 256 * 1024;
  return limits;
}

// Room is made on the worker of the body that asks, without waiting: a client that leaves meanwhile
// (and with it the handler that asked) loses nothing of the budget, and nothing crosses to another
// worker. Clients keep a budget full with bursts of 20,000 bytes and crawls, reconnecting as they
// are answered; beside them, forms coded gzip (a file of 300,000 bytes in a few hundred) are sent
// whole and then half-closed, so that their handler is cancelled while the form decodes and asks
// for room, again and again. The server goes on, and once every client has gone the whole budget
// is free: a body of nearly all of it is read. (Before, room was asked of every worker in turn and
// the client's leaving cancelled the asking across threads: the server crashed, and what had been
// taken for the body was lost.)
TEST_F(SpooledForms, ClientsThatLeaveWhileRoomIsMadeLoseNoBudget) {
  const Limits limits = crowded_budget();
  TestServer server(limits);
  const std::string content = testing::gzip(file_part(std::string(300'000, 'a')) + "--b--\r\n");
  const std::string form = "POST /t/spool HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(content.size()) +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\n\r\n" + content;
  std::atomic<bool> running{true};
  std::atomic<int> forms_sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      while (running) {
        Peer peer(server.endpoint());
        if (!peer.try_send(form)) continue;
        peer.shut_sending();
        peer.closed_within(2s);
        ++forms_sent;
      }
    });
  }
  std::vector<std::unique_ptr<PacedBody>> crawling;
  for (int i = 0; i < 56; ++i) {  // more than the budget holds; 8 of them come back
    crawling.push_back(std::make_unique<PacedBody>(server.endpoint(), 100'000, 20'000, 150, i < 8));
  }
  for (int tenth = 0; tenth < 30; ++tenth) {
    std::this_thread::sleep_for(100ms);
    for (auto& body : crawling) body->keep_pace();
  }
  running = false;
  for (auto& sender : senders) sender.join();
  EXPECT_GT(forms_sent, 8);
  crawling.clear();
  std::this_thread::sleep_for(500ms);  // the server sees them leave
  // Each worker may hold its share (a quarter of the budget) and the pool (a half): one body of
  // nearly that much on each in turn (two connections in a row go to the two workers).
  for (int worker = 0; worker < 2; ++worker) {
    Client whole(server.endpoint());
    const Response read = whole.exchange(whole_json_request(limits.body_memory * 3 / 4 - 16 * 1024));
    EXPECT_EQ(read.result_int(), 200) << read.body();
  }
}

// A burst is no pace: an honest upload at 40 KB/s is read whole beside clients that each send
// 20,000 bytes of a JSON body at once and then crawl (1,500 bytes a second), which come after it
// began and fill the budget; bodies that come whole are read too. The crawlers, each holding over
// 13 s of its pace (more than six windows), make nobody give way; the upload, which holds next to
// nothing while it waits and whose pieces pass, and the whole bodies take their room. (Before, the
// upload, waiting between its pieces, counted as holding the capacity of two empty strings and was
// made to give way to bodies whose burst looked fast: 408.)
TEST_F(SpooledForms, BurstsAreNoPaceAndHonestUploadsAreRead) {
  TestServer server(crowded_budget());
  Peer upload(server.endpoint());
  upload.send(std::string(kSpoolHead) + chunk_of("--b\r\nContent-Disposition: form-data; name=file; filename=f\r\n\r\n"));
  const auto send_upload = [&upload] { upload.send(chunk_of(std::string(4000, 'u'))); };
  for (int tenth = 0; tenth < 5; ++tenth) {
    std::this_thread::sleep_for(100ms);
    send_upload();
  }
  std::vector<std::unique_ptr<PacedBody>> crawling;
  for (int i = 0; i < 16; ++i) {
    crawling.push_back(std::make_unique<PacedBody>(server.endpoint(), 100'000, 20'000, 150, false));
  }
  // The crawlers send half a tenth after the upload: a holder whose bytes have come is passed over
  // while they wait to be read, and a slow worker (a sanitizer's) reads them late.
  for (int tenth = 0; tenth < 20; ++tenth) {
    std::this_thread::sleep_for(50ms);
    send_upload();
    std::this_thread::sleep_for(50ms);
    for (auto& body : crawling) body->keep_pace();
    if (tenth % 5 == 4) {
      Client quick(server.endpoint());
      EXPECT_EQ(quick.exchange(whole_json_request(6000)).result_int(), 200);
    }
  }
  upload.send(chunk_of("\r\n--b--\r\n") + "0\r\n\r\n");
  EXPECT_TRUE(upload.receive("\r\n\r\n1")) << upload.received().substr(0, 200);
  EXPECT_TRUE(upload.received().starts_with("HTTP/1.1 200 ")) << upload.received().substr(0, 200);
}

// An honest body that has just begun is not judged by a pace it has not had the time to show:
// clients keep a budget full with bursts of 20,000 bytes that then crawl (300 bytes a second, in
// pieces every half second), some of them coming back when their next bytes are due once they are
// answered; beside them honest uploads begin (40 KB/s), and JSON bodies (20,000 bytes at once, then
// 10 KB/s), each making room for its first bytes (a JSON body keeps what was freed for it, up to
// its length), and a moment later a body of 60,000 bytes comes whole and makes room too, while the
// honest one is young. The crawlers give way; every honest body is read whole, and so is every
// whole one. (Before, a body that had made others give way had no pace at all for its first two
// hundredths of a window: it held the longest time there is, and was the first to give way to the
// next body that asked, 408.) Windows of 30 s: a body is young for its first 600 ms, which a busy
// machine does not outlast between the two.
TEST_F(SpooledForms, HonestBodiesBeginningBesideReconnectingBurstsAreRead) {
  Limits limits = crowded_budget();
  limits.body_memory = 1024 * 1024;
  limits.held_min_rate = 240;
  limits.held_rate_window = 30s;
  TestServer server(limits, 1);  // room is made among the holders of the body's own worker
  std::vector<std::unique_ptr<PacedBody>> crawling;
  for (int i = 0; i < 56; ++i) {  // more than the budget holds; 8 of them come back
    crawling.push_back(std::make_unique<PacedBody>(server.endpoint(), 100'000, 20'000, 150, i < 8));
  }
  const auto crawl = [&] {
    for (auto& body : crawling) body->keep_pace();
  };
  for (int half = 0; half < 3; ++half) {
    std::this_thread::sleep_for(500ms);
    crawl();
  }
  // An honest body: its head and first piece, then a piece every tenth of a second; its end, and
  // what its reply says once whole.
  struct Honest {
    std::string head;
    std::string piece;
    std::string end;
    std::string answer;
  };
  constexpr int kPieces = 10;
  const std::string json_length = std::to_string(2 + 20'000 + kPieces * 1000);
  const Honest kinds[] = {
      {std::string(kSpoolHead) + chunk_of("--b\r\nContent-Disposition: form-data; name=file; filename=f\r\n\r\n"),
       chunk_of(std::string(4000, 'u')), chunk_of("\r\n--b--\r\n") + "0\r\n\r\n", "\r\n\r\n1"},
      {std::string(kJsonHead) + "Content-Length: " + json_length + "\r\n\r\n[" + std::string(20'000, ' '),
       std::string(1000, ' '), "]", std::string(1000, ' ') + "]"},
  };
  constexpr std::size_t kHonest = 8;
  struct Begun {
    std::unique_ptr<Peer> peer;
    const Honest* kind;
    int sent = 0;
  };
  std::vector<Begun> honest;
  std::vector<int> whole_statuses;
  const auto send_pieces = [&] {
    for (Begun& body : honest) {
      if (body.sent > kPieces || !body.peer->try_send(body.sent < kPieces ? body.kind->piece : body.kind->end)) continue;
      ++body.sent;
    }
  };
  const auto all_sent = [&] {
    return honest.size() == kHonest && std::ranges::all_of(honest, [](const Begun& body) { return body.sent > kPieces; });
  };
  // In tenths of a second: an honest body begun every fifth, its first piece with its head, and a
  // whole body just after it; the crawlers' round in between.
  for (int tenth = 1; !all_sent() && tenth < 100; ++tenth) {
    std::this_thread::sleep_for(100ms);
    if (tenth % 5 == 0 && honest.size() < kHonest) {
      const Honest& kind = kinds[honest.size() % 2];
      honest.push_back(Begun{std::make_unique<Peer>(server.endpoint()), &kind});
      honest.back().peer->send(kind.head);
      send_pieces();
      std::this_thread::sleep_for(30ms);
      Client whole(server.endpoint());
      whole_statuses.push_back(whole.exchange(whole_json_request(60'000)).result_int());
    } else {
      send_pieces();
    }
    if (tenth % 5 == 2) crawl();
  }
  ASSERT_EQ(honest.size(), kHonest);
  EXPECT_EQ(whole_statuses, std::vector<int>(kHonest, 200));
  for (Begun& body : honest) {
    SCOPED_TRACE(body.kind->head.substr(0, 20));
    EXPECT_EQ(body.sent, kPieces + 1);
    EXPECT_TRUE(body.peer->receive(body.kind->answer, 5s)) << body.peer->received().substr(0, 200);
    EXPECT_TRUE(body.peer->received().starts_with("HTTP/1.1 200 ")) << body.peer->received().substr(0, 300);
  }
}

// A JSON body of `length` bytes that comes whole is read, and `holder` gives way to it: 408, its
// connection closed.
void expect_gives_way_to_a_whole_body(const TestServer& server, Peer& holder, std::size_t length) {
  Client whole(server.endpoint());
  const Response read = whole.exchange(whole_json_request(length));
  EXPECT_EQ(read.result_int(), 200) << read.body();
  EXPECT_TRUE(holder.closed_within(2s));
  EXPECT_TRUE(holder.received().starts_with("HTTP/1.1 408 ")) << holder.received().substr(0, 200);
}

// What a zstd form's decoder holds of the budget once it has decoded `coded` (0: it could not).
std::size_t zstd_decoder_holds(std::string_view coded) {
  memory::BodyBudget probe(64 << 20);
  const auto decoder = body::make_content_decoder("zstd", &probe);
  for (body::BodyBytes step; !coded.empty() || step.size() == 64 * 1024;) {
    step.clear();
    if (decoder->decode_step(coded, step, 64 * 1024) != body::DecodeOutcome::kOk) return 0;
  }
  return decoder->budget_held();
}

// A holder gives way for all that its giving way frees, counted whole: an upload form coded zstd
// with a window of 512 KiB, half of it sent, waits for its next bytes holding its decoder's window
// and buffers (over 900 KB); a body of 100,000 bytes that comes whole finds too little of the budget
// free (80 KiB beside the form), and the form gives way for it (408), its decoder's memory going to
// the body. (Before, a waiting form counted as holding the capacity of its empty buffers, a few
// dozen bytes, so that it never freed enough, and the body was refused with 503.)
TEST_F(SpooledForms, AHolderFreesItsDecodersMemoryWhenItGivesWay) {
  std::string file;
  while (file.size() < 700'000) file += "{\"part\":" + std::to_string(file.size() * 7919 % 100'003) + "}";
  const std::string coded = testing::zstd(file_part(file) + "--b--\r\n", 3, 19);
  const std::string_view half = std::string_view(coded).substr(0, coded.size() / 2);
  const std::size_t decoder_holds = zstd_decoder_holds(half);
  ASSERT_GT(decoder_holds, 512u * 1024);
  Limits limits = crowded_budget();
  // Beside the decoder, room for what the form holds while it reads: a piece and a decoded step.
  limits.body_memory = decoder_holds + 80 * 1024;
  TestServer server(limits, 1);  // room is made among the holders of the body's own worker
  Peer form(server.endpoint());
  form.send("POST /t/spool HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Encoding: zstd\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\n\r\n");
  // In small pieces, each read and decoded while the next is on its way: what the form holds
  // beside its decoder while it reads stays within the budget.
  for (std::size_t at = 0; at < half.size(); at += 256) {
    form.send(chunk_of(half.substr(at, 256)));
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(300ms);  // decoded so far, it waits
  expect_gives_way_to_a_whole_body(server, form, 100'000);
}

// What is left of a coded body is not known in the unit of what it holds: its bytes stand for any
// number of decoded ones, and a length it declares buys nothing that its bytes do not pay for. A
// zstd form whose frame states a window of 256 KiB, and a gzip JSON body that decoded 700 KB from a
// few hundred bytes, each declare a length a byte more than they will send, and send blocks that
// decode to nothing at 6 KB/s: what they hold stands for minutes of that. A JSON body of 400 KB
// that comes whole finds too little of the budget free, and the holder gives way to it (408).
// (Before, the holder's measure was the time to send the one byte it had to come, and the body
// was refused: 503.)
TEST_F(SpooledForms, ACodedBodyBuysNoRoomWithTheLengthItDeclares) {
  const std::string part_head = "--b\r\nContent-Disposition: form-data; name=file; filename=f\r\n\r\n";
  const std::uint32_t raw_part_head = static_cast<std::uint32_t>(part_head.size()) << 3;  // a raw block
  const std::string zstd_start = std::string("\x28\xb5\x2f\xfd\x00\x40", 6) +  // a window of 256 KiB
                                 std::string{static_cast<char>(raw_part_head & 0xff),
                                             static_cast<char>((raw_part_head >> 8) & 0xff), '\0'} +
                                 part_head;
  struct Case {
    const char* what;
    std::string head;    // but its length
    std::string start;   // sent with the head
    std::string nothing;  // 600 bytes that decode to nothing
    std::string_view gave_way;
  } cases[] = {
      {"a zstd form", "POST /t/spool HTTP/1.1\r\nHost: x\r\nContent-Encoding: zstd\r\n"
                      "Content-Type: multipart/form-data; boundary=b\r\n",
       zstd_start, std::string(600, '\0'),  // empty raw blocks
       body::kFormTooSlow},
      {"a gzip JSON body", std::string(kJsonHead) + "Content-Encoding: gzip\r\n",
       testing::gzip_begun("[" + std::string(700'000, ' ')), [] {
         std::string blocks;
         for (int i = 0; i < 120; ++i) blocks.append("\x00\x00\x00\xff\xff", 5);  // empty stored blocks
         return blocks;
       }(),
       "Error that occur during reading payload: the body did not arrive in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits limits = small_paced_budget();
    limits.body_memory = 1024 * 1024;
    TestServer server(limits, 1);  // room is made among the holders of the body's own worker
    constexpr int kTenths = 10;
    const std::size_t length = c.start.size() + kTenths * c.nothing.size() + 1;
    Peer holder(server.endpoint());
    holder.send(c.head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + c.start);
    for (int tenth = 0; tenth < kTenths; ++tenth) {
      std::this_thread::sleep_for(100ms);
      holder.send(c.nothing);
    }
    std::this_thread::sleep_for(50ms);  // all but its last byte read, it waits
    expect_gives_way_to_a_whole_body(server, holder, 400'000);
    EXPECT_TRUE(holder.received().ends_with(c.gave_way)) << holder.received().substr(0, 300);
  }
}

// A JSON body of `lumps` lumps of `lump` bytes each, sent `every` apart from its head on, and read
// whole: what its reply said.
class LumpyBody {
 public:
  LumpyBody(const tcp::endpoint& server, std::size_t lump, int lumps, std::chrono::milliseconds every)
      : peer_(server), lump_(lump), lumps_(lumps), every_(every), next_(std::chrono::steady_clock::now()) {
    peer_.send(std::string(kJsonHead) + "Content-Length: " + std::to_string(lump * lumps) + "\r\n\r\n");
  }

  // Sends its next lump once it is due; false once all have gone, or the server has answered.
  bool keep_pace() {
    if (sent_ == lumps_ || peer_.answered()) return false;
    if (std::chrono::steady_clock::now() < next_) return true;
    std::string bytes(lump_, ' ');
    if (sent_ == 0) bytes.front() = '[';
    if (sent_ + 1 == lumps_) bytes.back() = ']';
    if (!peer_.try_send(bytes)) return false;
    ++sent_;
    next_ += every_;
    return sent_ < lumps_;
  }
  int sent() const { return sent_; }
  Peer& peer() { return peer_; }

 private:
  Peer peer_;
  std::size_t lump_;
  int lumps_;
  std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point next_;
  int sent_ = 0;
};

// A body sent in lumps is not taken for a burst: a client a round trip away that sends a window's
// worth at a time has sent one lump and nothing since until its second one comes, and has not
// shown a pace yet (until 0.6 s, in windows of 10 s). Clients keep a budget of 4 MiB full with
// bursts of 60,000 bytes that then crawl (300 bytes a second), a sixth more of them than it holds,
// those that are answered coming back when their next bytes are due (a second at most), so that
// room is asked for again and again (the bench's lumpy phases, scaled down); beside them a JSON
// body sent in four lumps (64 KiB every 250 ms, 128 KiB every 500 ms) is read whole, the crawlers
// giving way to it. (Before, a body whose only bytes were its first lump had a pace of nothing from
// 0.2 s until its second lump came, and was the first to give way: 408.)
TEST(HttpServer, BodiesSentInLumpsAreNotTakenForBursts) {
  struct Case {
    const char* what;
    std::size_t lump;
    std::chrono::milliseconds every;
  } cases[] = {{"64 KiB every 250 ms", 64 * 1024, 250ms}, {"128 KiB every 500 ms", 128 * 1024, 500ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Limits limits;
    limits.body_memory = 4 * 1024 * 1024;
    TestServer server(limits, 1);  // room is made among the holders of the body's own worker
    std::vector<std::unique_ptr<PacedBody>> crawling;
    for (int i = 0; i < 80; ++i) {  // the budget holds 68 of them
      crawling.push_back(std::make_unique<PacedBody>(server.endpoint(), 1'000'000, 60'000, 300, true));
    }
    // Each crawler once a second, a tenth of them every tenth, as clients that do not know of one
    // another send.
    int tenth = 0;
    const auto crawl = [&] {
      for (std::size_t i = tenth++ % 10; i < crawling.size(); i += 10) crawling[i]->keep_pace();
    };
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(100ms);
      crawl();
    }
    LumpyBody lumpy(server.endpoint(), c.lump, 4, c.every);
    for (int hundredth = 1; lumpy.keep_pace(); ++hundredth) {
      std::this_thread::sleep_for(10ms);
      if (hundredth % 10 == 0) crawl();
    }
    EXPECT_EQ(lumpy.sent(), 4);
    EXPECT_TRUE(lumpy.peer().receive("]", 5s)) << lumpy.peer().received().substr(0, 200);
    EXPECT_TRUE(lumpy.peer().received().starts_with("HTTP/1.1 200 ")) << lumpy.peer().received().substr(0, 200);
    std::vector<std::string> answers;
    for (auto& body : crawling) answers.insert(answers.end(), body->answers().begin(), body->answers().end());
    EXPECT_GE(count_of(answers, "408"), 1u);  // crawlers gave way
  }
}

// A crowd of young holders that come back at once cannot keep the room that steady honest bodies
// need: clients each send 100,000 bytes of a JSON body at once and nothing more, more of them than
// a budget of 1 MiB holds, and come back as soon as they are answered (their bursts, the fastest
// there are at their first read, take the room of those that have shown no pace); beside them
// three JSON bodies of 300,000 bytes come at 100 KB/s (windows of 5 s: what each holds stands for
// 1.5 s of its pace at most, 3 s should it come at half that), and are read whole. A body that has not shown a pace yet gives way to
// a body that pays for what it asks (a window of its pace at most), and an honest one that took
// the room of others keeps of it, while it waits, only what its bytes take. (Before, the steady
// bodies gave way within their first tenth of a second: 408.)
TEST(HttpServer, AYoungCrowdThatComesBackAtOnceDoesNotKeepTheRoomOfSteadyBodies) {
  Limits limits;
  limits.body_memory = 1024 * 1024;
  limits.held_rate_window = 5s;
  TestServer server(limits, 1);  // room is made among the holders of the body's own worker
  std::vector<std::unique_ptr<PacedBody>> crowd;
  for (int i = 0; i < 12; ++i) crowd.push_back(std::make_unique<PacedBody>(server.endpoint(), 1'000'000, 100'000, 0, true));
  const auto come_back = [&] {
    for (auto& body : crowd) {
      if (body->answered()) body->keep_pace();
    }
  };
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(10ms);
    come_back();
  }
  std::vector<std::unique_ptr<LumpyBody>> steady;
  for (int i = 0; i < 3; ++i) steady.push_back(std::make_unique<LumpyBody>(server.endpoint(), 5000, 60, 50ms));
  for (bool going = true; going;) {
    going = false;
    for (auto& body : steady) going = body->keep_pace() || going;
    std::this_thread::sleep_for(5ms);
    come_back();
  }
  std::size_t came_back = 0;
  for (auto& body : crowd) came_back += body->answers().size();
  EXPECT_GT(came_back, crowd.size());  // the crowd's room was asked for again and again
  for (auto& body : steady) {
    EXPECT_EQ(body->sent(), 60);
    EXPECT_TRUE(body->peer().receive("]", 5s)) << body->peer().received().substr(0, 200);
    EXPECT_TRUE(body->peer().received().starts_with("HTTP/1.1 200 ")) << body->peer().received().substr(0, 200);
  }
}

// Room that others gave way for is kept by a pace alone, whatever took it: a zstd form's read piece
// asks for room as passing (it is given back before the form waits again), and its decoder's window
// then takes what the holders freed straight from the budget. A JSON body of the whole budget, sent
// at once and then nothing, holds it; the form comes, a burst of 16 KB of its file in a frame that
// states a window of 512 KiB, its first piece finds no room, and the holder gives way to it (408).
// A body of 200,000 bytes that comes whole a moment later finds too little of the budget free, and
// the form, one lump and nothing since, gives way to it (408). (Before, a body's first bytes bought
// it a start unless it had asked room for what it kept: the form, whose window took the room
// without asking, was as fast as its 16 KB over a hundredth of its window, which paid for the
// window, and the body got 503.) Upload windows of 60 s: the form's hundredths last 0.6 s each.
TEST_F(SpooledForms, RoomThatOthersFreedIsKeptByAPaceAloneWhateverTakesIt) {
  const std::string part_head = "--b\r\nContent-Disposition: form-data; name=file; filename=f\r\n\r\n";
  const auto raw_block = [](std::string_view bytes) {
    const auto head = static_cast<std::uint32_t>(bytes.size()) << 3;  // a raw block, not the last
    return std::string{static_cast<char>(head & 0xff), static_cast<char>((head >> 8) & 0xff),
                       static_cast<char>((head >> 16) & 0xff)} +
           std::string(bytes);
  };
  const std::string start = std::string("\x28\xb5\x2f\xfd\x00\x48", 6) +  // a window of 512 KiB
                            raw_block(part_head) + raw_block(std::string(16'000, 'f'));
  const std::size_t decoder_holds = zstd_decoder_holds(start);
  ASSERT_GT(decoder_holds, 512u * 1024);
  Limits limits;
  limits.body_memory = (decoder_holds + 150 * 1024) / 4096 * 4096;  // whole pages
  limits.held_rate_window = 1s;  // the holder's burst is no pace after 60 ms
  limits.upload_rate_window = 60s;
  TestServer server(limits, 1);  // room is made among the holders of the body's own worker
  Peer holder(server.endpoint());
  const std::size_t holding = limits.body_memory - 100;  // the whole budget, in whole pages
  holder.send(std::string(kJsonHead) + "Content-Length: " + std::to_string(holding + 1000) + "\r\n\r\n[" +
              std::string(holding - 1, ' '));
  std::this_thread::sleep_for(300ms);
  Peer form(server.endpoint());
  form.send("POST /t/spool HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Encoding: zstd\r\n"
            "Content-Type: multipart/form-data; boundary=b\r\n\r\n" + chunk_of(start));
  EXPECT_TRUE(holder.closed_within(2s));
  EXPECT_TRUE(holder.received().starts_with("HTTP/1.1 408 ")) << holder.received().substr(0, 200);
  std::this_thread::sleep_for(300ms);  // the form has decoded its burst, and waits
  expect_gives_way_to_a_whole_body(server, form, 200'000);
}

// Bodies that hold no more than a window of their pace keep their room: 12 clients each send 20,000
// bytes of a JSON body at once and then 400 bytes every 100 ms (4 KB/s: what they hold stands for
// 5 to 7 s of it, within windows of 10 s), into a budget that holds 8 or so of them. Those that
// find no room, and bodies that find no room to grow, are refused (503) and make nobody give way.
// After a second and a half, 6 or more are still being read, and none was made to give way (408).
// (Before, a body that asked for room counted the bytes waiting to be read as come within a
// millisecond, made others give way and did not get what they gave back: 408s and 503s in a
// cascade.)
TEST(HttpServer, BodiesThatHoldAWindowOfTheirPaceAtMostKeepTheirRoom) {
  Limits limits = crowded_budget();
  limits.held_rate_window = 10s;
  TestServer server(limits);
  std::vector<std::unique_ptr<PacedBody>> bodies;
  for (int i = 0; i < 12; ++i) bodies.push_back(std::make_unique<PacedBody>(server.endpoint(), 100'000, 20'000, 400, false));
  std::vector<bool> going(bodies.size(), true);
  for (int tenth = 0; tenth < 15; ++tenth) {
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (going[i]) going[i] = bodies[i]->keep_pace();
    }
  }
  std::vector<std::string> answers;
  for (auto& body : bodies) answers.insert(answers.end(), body->answers().begin(), body->answers().end());
  EXPECT_EQ(count_of(answers, "408"), 0u);
  EXPECT_GE(count_of(answers, "503"), 1u);  // the budget was full
  EXPECT_GE(static_cast<std::size_t>(std::ranges::count(going, true)), 6u);
}

// A decoded body that waits holds of the budget the whole pages its bytes reach, which stay
// resident: 64 clients each send a body of one page and a byte, coded "identity" (decoded, with no
// state of its decoder to count), and wait; a budget of 32 pages holds at most 16 of them (two
// pages each). (When a waiting body held its bytes alone, 27 were read.)
TEST(HttpServer, ADecodedBodyThatWaitsHoldsWholePages) {
  constexpr int kClients = 64;
  constexpr std::size_t kPage = 4096;
  Limits limits;
  limits.body_memory = 32 * kPage;
  limits.held_rate_grace = 60s;  // their pace is not what gives the budget back here
  TestServer server(limits);
  const std::string body = std::string("[").append(kPage, ' ');
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(server.endpoint()));
    clients.back()->send(std::string(kJsonHead) +
                         "Content-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of(body));
  }
  std::this_thread::sleep_for(300ms);  // each is decoded and waits, or is refused
  int held = 0;
  for (auto& client : clients) {
    client->send("0\r\n\r\n");  // a refused one's server reads it away before it closes
    if (client->read().result_int() == 200) ++held;
  }
  EXPECT_LE(held, 16);
}

// A JSON request whose body of `length` bytes comes whole with its head, in one chunk.
std::string chunked_json_request(std::size_t length) {
  return std::string(kJsonHead) + "Transfer-Encoding: chunked\r\n\r\n" +
         chunk_of(std::string("[").append(length - 2, ' ').append("]")) + "0\r\n\r\n";
}

// Memory goes to bodies in proportion to their pace. Clients that each send 60,000 bytes of a JSON
// body of 100,000 at once and then 2,500 bytes a second (more than twice the minimum of 1,000),
// reconnecting as they are answered, hold the budget: what they hold stands for 24 s of their
// pace (what is left of them, 16 s), past the window of 10 s, and four of them fill it. Large bodies sent at once, with a
// length or chunked (never whole while their first bytes are read), are the fastest there are from
// their first read: each is read, the holders that hold most time giving way to it (408). (Before,
// a body had no pace until 2 tenths had passed, and one that had not come whole took the room of
// crawlers only: the large bodies got 503.)
TEST(HttpServer, LargeBodiesSentAtOnceTakeTheRoomOfBurstsThatTrickle) {
  Limits limits = crowded_budget();
  limits.held_rate_window = 10s;  // a burst is told from a pace within 0.2 s
  TestServer server(limits, 1);
  std::vector<std::unique_ptr<PacedBody>> holding;
  for (int i = 0; i < 4; ++i) holding.push_back(std::make_unique<PacedBody>(server.endpoint(), 100'000, 60'000, 250, true));
  const auto keep_pace = [&holding](int tenths) {
    for (int tenth = 0; tenth < tenths; ++tenth) {
      std::this_thread::sleep_for(100ms);
      for (auto& body : holding) body->keep_pace();
    }
  };
  keep_pace(3);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i % 2 == 0 ? "with a length" : "chunked");
    Client large(server.endpoint());
    const Response read = large.exchange(i % 2 == 0 ? whole_json_request(100'000) : chunked_json_request(100'000));
    EXPECT_EQ(read.result_int(), 200) << read.body();
    EXPECT_EQ(read.body().size(), 100'000u);
    keep_pace(4);
  }
  std::vector<std::string> answers;
  for (auto& body : holding) answers.insert(answers.end(), body->answers().begin(), body->answers().end());
  EXPECT_GE(count_of(answers, "408"), 8u);
}

// A holder whose client's bytes have come is passed over when room is made, however late its
// worker gets to them: it never gives way for bytes that arrived in time. Four holders have each
// sent 60,000 bytes of a JSON body of 61,000 at once and then nothing (what they hold stands for
// no pace at all), filling the budget; a body of 100,000 bytes and then their next bytes come while
// the one worker is busy, and it gets to the body first. Its room is asked with every holder's
// bytes waiting: nobody gives way and it is refused (503); the holders read their bytes and then
// the rest of their bodies, and are answered 200. (Before, a holder waited by reading: its bytes
// taken by a read whose completion was queued behind the body's, it gave way, 408.)
TEST(HttpServer, AHolderWhoseBytesCameNeverGivesWayForWantOfThem) {
  Limits limits = crowded_budget();
  limits.held_rate_grace = 60s;  // their pace is not what ends them here
  TestServer server(limits, 1);
  std::vector<std::unique_ptr<Peer>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<Peer>(server.endpoint()));
    holders.back()->send(std::string(kJsonHead) + "Content-Length: 61000\r\n\r\n[" + std::string(59'999, ' '));
  }
  Peer body(server.endpoint());
  body.send(std::string(kJsonHead) + "Content-Length: 100000\r\n\r\n");
  std::this_thread::sleep_for(400ms);  // a history: their burst is no pace
  Peer busy(server.endpoint());
  const int begun = block_rounds_begun;
  busy.send("GET /t/blocks?2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(block_rounds_reach(begun + 1));
  body.send(std::string("[").append(99'998, ' ').append("]"));
  std::this_thread::sleep_for(50ms);
  for (auto& holder : holders) holder->send(std::string(100, ' '));
  ASSERT_TRUE(block_rounds_reach(begun + 2));  // between the rounds the worker saw them come
  ASSERT_TRUE(busy.receive("unblocked", 5s));
  EXPECT_TRUE(body.receive("\r\n\r\n", 5s));
  EXPECT_TRUE(body.received().starts_with("HTTP/1.1 503 ")) << body.received().substr(0, 200);
  for (auto& holder : holders) {
    holder->send(std::string(899, ' ') + "]");
    EXPECT_TRUE(holder->receive("]", 5s));
    EXPECT_TRUE(holder->received().starts_with("HTTP/1.1 200 ")) << holder->received().substr(0, 200);
  }
}

constexpr std::string_view kGetPatterned = "GET /t/patterned HTTP/1.1\r\nHost: x\r\n\r\n";

// Room for two and a half replies of kPatternedReply that wait for their clients, the whole
// server's; each reply's write has `io_timeout` in all.
Limits two_waiting_replies(std::chrono::milliseconds io_timeout) {
  Limits limits;
  limits.reply_memory = kPatternedReply * 5 / 2;
  limits.io_timeout = io_timeout;
  return limits;
}

struct FullReplyBudgetCase {
  const char* name;
  std::chrono::milliseconds apart;  // between one client's reply and the next client's request
  std::array<bool, 6> keep;         // whose connection stays open, in the order they asked
};

// Clients that ask for a reply of 12 MiB and read nothing (4 KiB of receive buffer), one after
// another on the two workers in turn: what their socket does not take at once waits for them,
// holding its room of the reply budget, which holds two such replies and a half. A reply made
// already takes its room whatever is left, and waiting replies whose clients would not take them
// in time give way to it: one whose client has taken nothing since it began to wait, once it
// could have read (half a second), the one that has waited longest first, as few as free what the
// new reply lacks. A reply that gives way ends its connection with a reset after the part its
// socket took: its client never takes a cut reply for a whole one. No reply is refused: one that
// nobody makes room for takes its room beyond the budget, and those that asked too soon after
// each other to tell a reader from a client that never reads all keep theirs. (Before, every one
// held its reply, 12 MiB each, for the whole write limit; then a new reply that found no room was
// reset at once, whatever its client did.)
TEST(HttpServer, RepliesThatWaitForTheirClientsGiveWayToNewOnesOnceTheyCouldHaveRead) {
  const FullReplyBudgetCase cases[] = {
      {"replies whose clients take nothing give way to new ones, oldest first", 600ms,
       {false, false, false, false, true, true}},
      {"replies that began to wait within their first second keep their room", 0ms,
       {true, true, true, true, true, true}},
  };
  for (const FullReplyBudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(two_waiting_replies(30s));
    std::vector<std::unique_ptr<Peer>> clients;
    const auto asked = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.keep.size(); ++i) {
      clients.push_back(std::make_unique<Peer>(server.endpoint(), 4096));
      clients.back()->send(kGetPatterned);
      if (c.apart == 0ms) continue;  // all at once, on both workers
      ASSERT_TRUE(clients.back()->bytes_came(10s)) << "no reply for client " << i;
      std::this_thread::sleep_for(c.apart);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i]->bytes_came(10s)) << "no reply for client " << i;
    if (c.apart == 0ms) {
      // Every reply has begun to wait by now; those this slow a build made after the first had
      // passed its first second may give way, and the case tells nothing of the rule.
      if (std::chrono::steady_clock::now() - asked >= replies::kFirstRead - 200ms) {
        std::cout << "[ NOTE     ] the replies were made too far apart to keep their room by age: case not checked\n";
        continue;
      }
      std::this_thread::sleep_for(200ms);  // a reset that was sent has come
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      if (c.keep[i]) {
        EXPECT_FALSE(clients[i]->ended());
        continue;
      }
      EXPECT_EQ(clients[i]->read_to_end(), asio::error::connection_reset);
      EXPECT_TRUE(clients[i]->received().starts_with("HTTP/1.1 200 OK\r\n")) << clients[i]->received().substr(0, 100);
      EXPECT_LT(clients[i]->received().size(), kPatternedReply);
    }
  }
}

// A client that reads its reply at a steady pace keeps its room while clients that ask for replies
// and read nothing come and go beside it on both workers: it gets the whole reply, byte for byte,
// then the reply of the request it sent behind it, and its connection serves the next one.
TEST(HttpServer, AReaderThatKeepsItsPaceGetsItsWholeReplyBesideClientsThatReadNothing) {
  TestServer server(two_waiting_replies(30s));
  Peer reader(server.endpoint());
  reader.send(std::string(kGetPatterned) + std::string(kGetHello));
  ASSERT_TRUE(reader.receive("\r\n\r\n", 10s));
  const std::size_t head = reader.received().find("\r\n\r\n") + 4;
  std::vector<std::unique_ptr<Peer>> nonreaders;
  for (int i = 0; i < 8; ++i) {
    nonreaders.push_back(std::make_unique<Peer>(server.endpoint(), 4096));
    nonreaders.back()->send(kGetPatterned);
    ASSERT_TRUE(nonreaders.back()->bytes_came(10s));
    // A MiB at each turn: far faster than it needs to take the rest within its limit.
    ASSERT_TRUE(reader.receive_bytes(std::min(head + kPatternedReply, reader.received().size() + (1 << 20)), 10s));
  }
  ASSERT_TRUE(reader.receive_bytes(head + kPatternedReply, 30s));
  EXPECT_TRUE(reader.received().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(reader.received().substr(head, kPatternedReply) == patterned_body()) << "not the reply's bytes";
  ASSERT_TRUE(reader.receive("hello"));
  const std::string next = reader.received().substr(head + kPatternedReply);
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n") && next.ends_with("\r\n\r\nhello")) << next;
  reader.send(kGetHello);
  ASSERT_TRUE(reader.receive_bytes(head + kPatternedReply + 2 * next.size()));
  EXPECT_EQ(reader.received().substr(head + kPatternedReply + next.size()).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(reader.received().ends_with("hello"));
}

}  // namespace
}  // namespace vantor::server::http::extract
