#include "server/http/connection.h"

#include "server/http/exchange.h"
#include "server/http/reply_head.h"
#include "server/http/upgrade.h"
#include "server/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <charconv>
#include <exception>

namespace vantor::server::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr log::Target kLog("vantor_rest_server::http");

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The flat buffer holds a head while it is parsed and whatever the client sent after it; the
// parser's own head limit is the smaller one.
constexpr std::size_t kReadBufferLimit = 64 * 1024;

// Scratch space for bytes that are read only to be thrown away; one per worker thread.
std::span<char> scratch() {
  thread_local std::array<char, 16 * 1024> buffer;
  return buffer;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

BodyError classify(const error_code& ec) {
  if (ec == beast::error::timeout) return BodyError::timeout;
  if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == bhttp::error::end_of_stream) {
    return BodyError::closed;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    return BodyError::malformed;
  }
  return BodyError::io;
}

// Runs an upgrade handler; the frame keeps the handler object alive while its coroutine runs.
asio::awaitable<void> run_upgrade(UpgradeHandler handler, Upgraded upgraded) {
  co_await handler(std::move(upgraded));
}

}  // namespace

class Connection final : public ConnectionBase, private BodySource {
 public:
  Connection(std::shared_ptr<WorkerState> worker, asio::ip::tcp::socket socket)
      : worker_(std::move(worker)),
        limits_(worker_->shared->limits),
        stream_(std::move(socket)),
        buffer_(kReadBufferLimit) {
    worker_->connections.push_back(*this);
  }

  ~Connection() override {
    unlink();
    worker_->shared->connections.fetch_sub(1, std::memory_order_relaxed);
    worker_->connection_closed();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run();

  // A draining worker closes connections that are between requests.
  void cancel_if_idle() override {
    if (idle_) stream_.cancel();
  }

 private:
  asio::awaitable<bool> read_head(bool first);
  asio::awaitable<Reply> dispatch(Exchange& exchange, bool& failed);
  asio::awaitable<bool> write_reply(Reply& reply, bool keep_alive);
  asio::awaitable<bool> write_streamed_body(BodyStream& body, std::optional<std::uint64_t> length);
  asio::awaitable<bool> write_buffers(std::span<const asio::const_buffer> buffers);
  asio::awaitable<bool> discard_body(std::size_t limit);
  asio::awaitable<void> close(bool linger);
  asio::awaitable<void> refuse(unsigned status);
  asio::awaitable<BodyRead> read(std::span<char> into) override;

  std::shared_ptr<WorkerState> worker_;
  const Limits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string match_path_;
  std::string head_;
  bool idle_ = true;
  bool continue_pending_ = false;
};

asio::awaitable<void> Connection::run() {
  for (bool first = true;; first = false) {
    if (worker_->draining) break;
    if (!co_await read_head(first)) co_return;

    Exchange exchange;
    exchange.parser = &*parser_;
    exchange.app = &*worker_->app;
    exchange.body = this;
    exchange.split_target();
    const auto& head = parser_->get();
    continue_pending_ = head.version() >= 11 && !parser_->is_done() &&
                        iequals(head[bhttp::field::expect], "100-continue");

    bool failed = false;
    Reply reply = co_await dispatch(exchange, failed);

    if (reply.upgrade) {
      stream_.expires_never();
      Upgraded upgraded{std::move(stream_), std::move(buffer_),
                        bhttp::request<bhttp::empty_body>(std::move(parser_->get().base()))};
      asio::co_spawn(upgraded.stream.get_executor(),
                     run_upgrade(std::move(reply.upgrade), std::move(upgraded)), asio::detached);
      co_return;
    }

    bool body_left = !parser_->is_done();
    bool keep_alive = head.keep_alive() && !failed && !worker_->draining;
    // A client waiting for "100 Continue" may or may not send its body now; only closing keeps
    // the framing certain. A large unread body is cheaper to cut off than to read away.
    if (body_left &&
        (continue_pending_ || parser_->content_length_remaining().value_or(0) > limits_.drain_limit)) {
      keep_alive = false;
    }
    if (!co_await write_reply(reply, keep_alive)) co_return;
    if (keep_alive && body_left) keep_alive = co_await discard_body(limits_.drain_limit);
    if (!keep_alive || worker_->draining) {
      co_await close(!parser_->is_done());
      co_return;
    }
  }
  co_await close(false);
}

asio::awaitable<bool> Connection::read_head(bool first) {
  idle_ = true;
  if (buffer_.size() == 0) {
    // A new connection has the head time to send its first request; a kept-alive one the idle
    // time to begin its next.
    stream_.expires_after(first ? limits_.head_timeout : limits_.idle_timeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
    if (ec || worker_->draining) {
      idle_ = false;
      co_return false;
    }
    buffer_.commit(n);
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
  parser_->body_limit(boost::none);  // each body reader enforces its own limit
  stream_.expires_after(limits_.head_timeout);
  auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, kTuple);
  idle_ = false;
  if (!ec) co_return true;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    co_await refuse(431);
  } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    co_await refuse(400);
  }
  co_return false;
}

asio::awaitable<Reply> Connection::dispatch(Exchange& exchange, bool& failed) {
  decode_path_for_matching(exchange.path, match_path_);
  exchange.match_path = match_path_;
  Request request(exchange);
  const Route* route = exchange.app->match(match_path_, request.method(), exchange.captures);
  if (route == nullptr) co_return not_found();
  try {
    co_return co_await route->handler(request);
  } catch (const std::exception& e) {
    // Handlers answer failures with values; an exception here is a fault of our own.
    kLog.error("handler {} failed: {}", route->name, log::Escaped{e.what()});
  } catch (...) {
    kLog.error("handler {} failed", route->name);
  }
  failed = true;
  co_return Reply::empty(500);
}

asio::awaitable<bool> Connection::write_reply(Reply& reply, bool keep_alive) {
  bool with_body = status_allows_body(reply.status);
  HeadFraming framing;
  framing.keep_alive = keep_alive;
  framing.http10_client = parser_->get().version() < 11;
  if (reply.stream) {
    framing.content_length = reply.stream_length;
    // Chunked framing does not exist in HTTP/1.0: such a client reads to the close.
    if (!framing.content_length && framing.http10_client) framing.keep_alive = false;
  } else {
    framing.content_length = reply.body.size();
  }
  head_.clear();
  write_head(head_, reply, framing);

  if (!reply.stream || !with_body) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                              with_body ? asio::buffer(reply.body) : asio::const_buffer()};
    co_return co_await write_buffers(buffers);
  }
  std::array<asio::const_buffer, 1> head{asio::buffer(head_)};
  if (!co_await write_buffers(head)) co_return false;
  bool complete = co_await write_streamed_body(*reply.stream, framing.content_length);
  co_return complete && framing.keep_alive == keep_alive;
}

asio::awaitable<bool> Connection::write_streamed_body(BodyStream& body,
                                                      std::optional<std::uint64_t> length) {
  std::uint64_t written = 0;
  for (;;) {
    std::optional<BodyStream::Piece> piece = co_await body.next();
    if (!piece) break;
    if (piece->failed) co_return false;
    if (piece->data.empty()) continue;
    written += piece->data.size();
    if (length && written > *length) co_return false;  // more than announced: cut it off
    if (length) {
      std::array<asio::const_buffer, 1> data{asio::buffer(piece->data)};
      if (!co_await write_buffers(data)) co_return false;
    } else {
      char size_line[24];
      auto [end, ec] = std::to_chars(size_line, size_line + 20, piece->data.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      std::array<asio::const_buffer, 3> chunk{
          asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
          asio::buffer(piece->data), asio::buffer("\r\n", 2)};
      if (!co_await write_buffers(chunk)) co_return false;
    }
  }
  if (length) co_return written == *length;
  std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
  co_return co_await write_buffers(last);
}

asio::awaitable<bool> Connection::write_buffers(std::span<const asio::const_buffer> buffers) {
  stream_.expires_after(limits_.io_timeout);
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  co_return !ec;
}

asio::awaitable<BodyRead> Connection::read(std::span<char> into) {
  if (parser_->is_done() || into.empty()) co_return BodyRead{};
  if (continue_pending_) {
    continue_pending_ = false;
    std::array<asio::const_buffer, 1> line{asio::buffer(kContinue)};
    if (!co_await write_buffers(line)) co_return BodyRead{0, BodyError::io};
  }
  auto& body = parser_->get().body();
  for (;;) {
    body.data = into.data();
    body.size = into.size();
    stream_.expires_after(limits_.io_timeout);
    auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, kTuple);
    std::size_t got = into.size() - body.size;
    body.data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return BodyRead{0, classify(ec)};
    // A read may end on a chunk boundary with no body bytes; then read on.
    if (got > 0 || parser_->is_done()) co_return BodyRead{got, BodyError::none};
  }
}

asio::awaitable<bool> Connection::discard_body(std::size_t limit) {
  std::size_t total = 0;
  while (!parser_->is_done()) {
    BodyRead got = co_await read(scratch());
    if (got.error != BodyError::none) co_return false;
    total += got.size;
    if (total > limit) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::close(bool linger) {
  error_code ignored;
  auto& socket = stream_.socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (linger) {
    // Closing with unread input makes the kernel send a reset, which can destroy the reply before
    // the client has read it; read the input away for a short while first.
    std::size_t total = 0;
    stream_.expires_after(limits_.linger_timeout);
    while (total <= limits_.drain_limit) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch().data(), scratch().size()), kTuple);
      if (ec) break;
      total += n;
    }
  }
  socket.close(ignored);
}

asio::awaitable<void> Connection::refuse(unsigned status) {
  Reply reply = Reply::empty(status);
  head_.clear();
  write_head(head_, reply, HeadFraming{.keep_alive = false, .content_length = 0});
  std::array<asio::const_buffer, 1> head{asio::buffer(head_)};
  if (co_await write_buffers(head)) co_await close(true);
}

void WorkerState::drain(std::function<void()> drained) {
  draining = true;
  on_drained = std::move(drained);
  for (auto& connection : connections) connection.cancel_if_idle();
  connection_closed();
}

void WorkerState::connection_closed() {
  if (!draining || !connections.empty() || !on_drained) return;
  auto notify = std::move(on_drained);
  on_drained = nullptr;
  notify();
}

asio::awaitable<void> serve_connection(std::shared_ptr<WorkerState> worker,
                                       asio::ip::tcp::socket socket) {
  Connection connection(std::move(worker), std::move(socket));
  co_await connection.run();
}

}  // namespace vantor::server::http::detail
