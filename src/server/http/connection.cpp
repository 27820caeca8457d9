#include "server/http/connection.h"

#include "codec/ascii.h"
#include "server/http/close_reason.h"
#include "server/http/exchange.h"
#include "server/http/head_check.h"
#include "server/http/held_wait.h"
#include "server/http/leave_watch.h"
#include "server/http/reply_writer.h"
#include "server/http/upgrade.h"
#include "server/http/watched_wait.h"
#include "log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <poll.h>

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
// Bytes asked of the socket per read of a head (the buffer grows up to the limit above).
constexpr std::size_t kHeadReadSize = 4096;
// The most asked of the socket per read of a body: what the buffer has room for, up to this.
constexpr std::size_t kBodyReadSize = 64 * 1024;

// Scratch space for bytes that are read only to be thrown away; one per worker thread.
std::span<char> scratch() {
  thread_local std::array<char, 16 * 1024> buffer;
  return buffer;
}

BodyError classify(const error_code& ec) {
  if (ec == beast::error::timeout) return BodyError::kTimeout;
  if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == bhttp::error::end_of_stream) {
    return BodyError::kClosed;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category()) {
    return BodyError::kMalformed;
  }
  return BodyError::kIo;
}

// Why a connection closed that made room for a new one at the connection limit.
constexpr std::string_view kMadeRoom = "idle at the connection limit, closed to make room for a new connection";
constexpr std::string_view kHeadMadeRoom =
    "request head arriving longest at the connection limit, closed to make room for a new connection";

// An upgraded connection among its worker's connections, so that a graceful stop asks it to end and
// waits for it; under the server's limit of open connections; and among its idle connections while
// the new protocol says it is. Lives on the worker's thread.
class UpgradedPlace final : public ConnectionBase, public ServerPlace {
 public:
  // `counted`: the connection handed over holds a place under the limit, which goes with it.
  UpgradedPlace(std::shared_ptr<WorkerState> worker, bool counted) : worker_(std::move(worker)), counted_(counted) {
    worker_->connections.push_back(*this);
  }
  ~UpgradedPlace() override {
    unlink();
    worker_->idle.remove(*this);
    if (counted_) worker_->shared->connections.fetch_sub(1, std::memory_order_relaxed);
    worker_->connection_closed();
  }
  UpgradedPlace(const UpgradedPlace&) = delete;
  UpgradedPlace& operator=(const UpgradedPlace&) = delete;

  void on_stop(std::function<void()> stopping) override {
    if (worker_->draining) {
      stopping();
      return;
    }
    stopping_ = std::move(stopping);
  }

  void drain() override {
    if (auto stopping = std::exchange(stopping_, nullptr)) stopping();
  }

  void idle(std::function<bool()> close_now) override {
    close_now_ = std::move(close_now);
    worker_->idle.add(*this, std::chrono::steady_clock::now());
  }

  void busy() override {
    worker_->idle.remove(*this);
    close_now_ = nullptr;
  }

  bool make_room() override {
    auto close_now = std::exchange(close_now_, nullptr);
    if (!close_now) return false;
    if (!close_now()) {
      close_now_ = std::move(close_now);
      return false;
    }
    if (std::exchange(counted_, false)) worker_->shared->connections.fetch_sub(1, std::memory_order_relaxed);
    kLog.record(log::Level::kDebug, "upgraded connection closed", {{"reason", kMadeRoom}});
    return true;
  }

 private:
  std::shared_ptr<WorkerState> worker_;
  std::function<void()> stopping_;
  std::function<bool()> close_now_;  // while idle
  bool counted_;                     // holds a place under the connection limit
};

// Runs an upgrade handler; the frame keeps the handler object alive while its coroutine runs.
asio::awaitable<void> run_upgrade(UpgradeHandler handler, Upgraded upgraded) {
  asio::awaitable<void> running = handler(std::move(upgraded));
  co_await std::move(running);
}

}  // namespace

// One connection from its first request to its close: reads each head, serves the request (its
// body read on demand, the client's leaving watched meanwhile), writes the reply, and then reads
// the next head, closes, or hands the connection over.
class Connection final : public ConnectionBase, private BodySource, private ReplyWriter::PieceWait {
 public:
  Connection(std::shared_ptr<WorkerState> worker, asio::ip::tcp::socket socket)
      : worker_(std::move(worker)),
        limits_(worker_->shared->limits),
        stream_(std::move(socket)),
        buffer_(kReadBufferLimit),
        writer_(stream_, limits_, worker_->shared->reply_budget),
        watch_(stream_.socket()) {
    // A body's bytes that are there are taken without waiting (take_waiting); asynchronous
    // operations are not changed by it.
    error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    worker_->connections.push_back(*this);
  }

  ~Connection() override {
    unlink();
    worker_->idle.remove(*this);
    worker_->arriving_heads.remove(*this);
    give_up_place();
    worker_->connection_closed();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run();

  // Cancels what run() awaits for a client that has left: the slot is bound to its coroutine.
  asio::cancellation_slot leaving_slot() { return watch_.slot(); }

  // A draining worker closes connections that are between requests.
  void drain() override {
    if (idle_) stream_.cancel();
  }

  // Closed as the idle or the head time limit closes a connection, unless its client's bytes have
  // come (they may begin its next request, or end its head). Its record is written here, while the
  // socket still tells the peer.
  bool make_room() override {
    error_code ignored;
    if (stream_.socket().available(ignored) > 0) return false;
    give_up_place();
    log_close(CloseReason{idle_ ? kMadeRoom : kHeadMadeRoom});
    made_room_ = true;
    stream_.close();
    return true;
  }

 private:
  asio::awaitable<Closing> read_head(bool first);
  asio::awaitable<Closing> parse_head();
  asio::awaitable<Closing> serve_request();
  asio::awaitable<Reply> dispatch(Exchange& exchange, Closing& closing);
  void begin_watch();
  void watch_if_free();
  asio::awaitable<Closing> next_piece(BodyStream& body, std::optional<BodyStream::Piece>& piece) override;
  asio::awaitable<Closing> discard_body(std::size_t limit);
  asio::awaitable<void> close(bool linger);
  asio::awaitable<void> refuse(unsigned status);
  void log_close(const CloseReason& reason);
  asio::awaitable<bool> answer_continue();
  std::chrono::steady_clock::time_point body_deadline() const;
  asio::awaitable<BodyError> fill_buffer();
  boost::system::error_code take_waiting(std::size_t size);
  bool take_arrived();
  asio::awaitable<BodyRead> read(std::span<char> into) override;
  asio::awaitable<BodyRead> arrival() override;
  std::size_t waiting() const override;
  bool client_left() override;
  void give_up_place();

  std::shared_ptr<WorkerState> worker_;
  const Limits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  ReplyWriter writer_;
  // Armed while a handler runs or a streamed reply waits for its next piece; declared after the
  // stream, whose socket it reads, so that it goes first.
  LeaveWatch watch_;
  std::unique_ptr<RequestParser> parser_;  // while a request is read and served
  std::string match_path_;
  Exchange* exchange_ = nullptr;             // while a request is served
  bool idle_ = true;
  bool continue_pending_ = false;
  bool counted_ = true;  // holds a place under the connection limit (until handed over)
  bool made_room_ = false;  // closed for a new connection; its record is written
};

asio::awaitable<void> Connection::run() {
  Closing closing;
  for (bool first = true;; first = false) {
    if (worker_->draining) {
      closing = CloseReason{"server stopping"};
      break;
    }
    closing = co_await read_head(first);
    if (closing) {
      log_close(*closing);
      co_return;
    }
    closing = co_await serve_request();
    if (closing) co_return;
  }
  log_close(*closing);
  co_await close(false);
}

// One request, from its head to its reply. A coroutine of its own, so that what a request needs
// is freed before the connection waits for the next one. A reason once the connection has been
// closed (and its reason logged) or handed over.
asio::awaitable<Closing> Connection::serve_request() {
  Closing closing;
  Exchange exchange;
  exchange.parser = &*parser_;
  exchange.app = &*worker_->app;
  exchange.body = this;
  exchange.body_budget = &worker_->body_budget;
  exchange.holders = &worker_->holders;
  exchange.body_storage = worker_->body_storage.get();
  const auto head_end = std::chrono::steady_clock::now();  // both body limits count from here
  exchange.whole_body_deadline = head_end + limits_.body_timeout;
  exchange.body_rate.restart(head_end);
  exchange.bytes_came = head_end;
  exchange.held_rate = {limits_.held_min_rate, limits_.held_rate_grace, limits_.held_rate_window};
  exchange.spooled_rate = {limits_.upload_min_rate, limits_.upload_rate_grace, limits_.upload_rate_window};
  exchange.spool_budget = &worker_->shared->spool_budget;
  exchange.coded_slack = {limits_.coded_slack, limits_.coded_slack_share};
  exchange.split_target();
  const auto& head = parser_->get();
  continue_pending_ = head.version() >= 11 && !parser_->is_done() &&
                      codec::iequals(head[bhttp::field::expect], "100-continue");

  // The handler runs in this coroutine while the connection watches for the client's leaving (a
  // plain read beside it: no coroutines are spawned per request).
  exchange_ = &exchange;
  begin_watch();
  Reply reply = co_await dispatch(exchange, closing);
  // The handler saw the cancellation; what the connection does next must not.
  if (watch_.client_gone()) co_await asio::this_coro::reset_cancellation_state();
  co_await watch_.end(buffer_);
  exchange_ = nullptr;
  exchange.body_memory.reset();  // the handler and its arguments are gone, and with them the body
  if (watch_.client_gone()) {
    closing = CloseReason{"the client left while its request was served"};
    log_close(*closing);
    co_await close(false);
    co_return closing;
  }

  if (reply.upgrade) {
    stream_.expires_never();
    // The place goes with the connection.
    auto place = std::make_shared<UpgradedPlace>(worker_, std::exchange(counted_, false));
    Upgraded upgraded{std::move(stream_), std::move(buffer_),
                      bhttp::request<bhttp::empty_body>(std::move(parser_->get().base())), std::move(place),
                      &worker_->body_budget, exchange.held_rate, &worker_->holders};
    asio::co_spawn(upgraded.stream.get_executor(),
                   run_upgrade(std::move(reply.upgrade), std::move(upgraded)), asio::detached);
    co_return CloseReason{"handed over"};
  }

  bool body_left = !parser_->is_done();
  if (!closing && reply.close_connection) closing = CloseReason{"request body refused"};
  if (!closing && !head.keep_alive()) closing = CloseReason{"the client asked to close"};
  if (!closing && worker_->draining) closing = CloseReason{"server stopping"};
  // A client waiting for "100 Continue" may or may not send its body now; only closing keeps
  // the framing certain. A large unread body is cheaper to cut off than to read away.
  if (!closing && body_left &&
      (continue_pending_ || parser_->content_length_remaining().value_or(0) > limits_.drain_limit)) {
    closing = CloseReason{"unread request body"};
  }
  const bool keep_alive = !closing;
  const bool http10_client = head.version() < 11;
  Closing failed = co_await writer_.write(reply, keep_alive, http10_client, *this, exchange.reply_room);
  if (failed) {
    log_close(*failed);
    co_return failed;
  }
  if (!closing && body_left) closing = co_await discard_body(limits_.drain_limit);
  if (!closing && worker_->draining) closing = CloseReason{"server stopping"};
  if (closing) {
    log_close(*closing);
    const bool unread_input = !parser_->is_done();
    co_await close(unread_input);
  }
  co_return closing;
}

void Connection::give_up_place() {
  if (counted_) worker_->shared->connections.fetch_sub(1, std::memory_order_relaxed);
  counted_ = false;
}

void Connection::log_close(const CloseReason& reason) {
  if (made_room_) return;  // written as it made room, while its socket still told the peer
  if (!kLog.enabled(log::Level::kDebug)) return;
  error_code ignored;
  const auto peer = stream_.socket().remote_endpoint(ignored);
  const std::string peer_text = ignored ? std::string("unknown") : peer.address().to_string() + ":" +
                                                                     std::to_string(peer.port());
  // The error text comes from the system, not the client; it is escaped all the same, as every
  // field of a log line should be.
  const std::string error_text = reason.error ? log::escaped(reason.error.message()) : std::string();
  if (reason.error) {
    kLog.record(log::Level::kDebug, "connection closed",
                {{"peer", peer_text}, {"reason", reason.cause}, {"error", error_text}});
  } else {
    kLog.record(log::Level::kDebug, "connection closed", {{"peer", peer_text}, {"reason", reason.cause}});
  }
}

asio::awaitable<Closing> Connection::read_head(bool first) {
  idle_ = true;
  parser_.reset();  // the last request's fields go with it
  if (buffer_.size() == 0) {
    // Between requests a connection holds no buffers: it waits for one byte, then reads on.
    buffer_.shrink_to_fit();
    writer_.release_memory();
    match_path_.clear();
    match_path_.shrink_to_fit();
    // A new connection has the head time to send its first request; a kept-alive one the idle
    // time to begin its next. Meanwhile it is among the idle connections that a full table of
    // connections takes for new ones, as the longest-idle first.
    const auto now = std::chrono::steady_clock::now();
    stream_.expires_at(now + (first ? limits_.head_timeout : limits_.idle_timeout));
    worker_->idle.add(*this, now);
    char byte = 0;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&byte, 1), kTuple);
    worker_->idle.remove(*this);
    // Closed for a new connection, it is not served, whatever the read brought.
    if (made_room_) co_return CloseReason{kMadeRoom};
    if (ec || n == 0) {
      idle_ = false;
      // A time limit that closed the connection before a stop began is still its reason.
      if (worker_->draining && ec != beast::error::timeout) co_return CloseReason{"server stopping"};
      co_return socket_failure(ec, first ? "no request within the head time limit"
                                         : "idle longer than the keep-alive time limit");
    }
    buffer_.commit(asio::buffer_copy(buffer_.prepare(1), asio::buffer(&byte, 1)));
  }
  // Bytes of a request have arrived: from here a stop waits for its reply.
  idle_ = false;
  co_return co_await parse_head();
}

// Reads until the head is complete. The parser takes a head a field at a time, and its own limit
// counts only the bytes it has not yet taken: a head of many short fields passes it. So the head's
// bytes stay at the front of the buffer until it is complete; there they are counted as the client
// sent them, and the framing checks see them whole.
asio::awaitable<Closing> Connection::parse_head() {
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.max_head_bytes));
  parser_->body_limit(boost::none);  // each body reader enforces its own limit
  parser_->eager(false);
  // While it arrives the head may make room for a new connection at a full table; once it is
  // whole, or refused, it may not.
  const auto began = std::chrono::steady_clock::now();
  stream_.expires_at(began + limits_.head_timeout);
  worker_->arriving_heads.add(*this, began);
  std::size_t parsed = 0;  // the head's bytes the parser has taken
  for (;;) {
    error_code ec;
    const auto held = buffer_.data();
    parsed += parser_->put(held + parsed, ec);
    const bool complete = !ec && parser_->is_header_done();
    const std::size_t room = buffer_.max_size() - buffer_.size();
    // An incomplete head is longer than the buffer, which holds nothing else.
    const bool too_large = complete ? parsed > limits_.max_head_bytes
                                    : ec == bhttp::error::header_limit ||
                                          (ec == bhttp::error::need_more &&
                                           (buffer_.size() >= limits_.max_head_bytes || room == 0));
    if (too_large || ec != bhttp::error::need_more) worker_->arriving_heads.remove(*this);
    if (too_large) {
      co_await refuse(431);
      co_return CloseReason{"request head over the size limit"};
    }
    if (complete) {
      const std::string_view raw(static_cast<const char*>(held.data()), parsed);
      const std::optional<unsigned> refusal = check_request_head(parser_->get().base(), raw);
      buffer_.consume(parsed);
      if (!refusal) co_return std::nullopt;
      co_await refuse(*refusal);
      co_return CloseReason{"request framing or Host refused"};
    }
    if (ec && ec != bhttp::error::need_more) {
      co_await refuse(400);
      co_return CloseReason{"malformed request head", ec};
    }
    const auto space = buffer_.prepare(std::min(room, kHeadReadSize));
    auto [read_ec, n] = co_await stream_.async_read_some(space, kTuple);
    // A read that took the bytes in the socket as it began completes through the worker's queue:
    // closed for a new connection meanwhile, the connection is not served, whatever the read
    // brought (its place is given up already).
    if (made_room_) co_return CloseReason{kHeadMadeRoom};
    if (read_ec) {
      worker_->arriving_heads.remove(*this);
      co_return socket_failure(read_ec, "request head not received within the head time limit");
    }
    buffer_.commit(n);
  }
}

asio::awaitable<Reply> Connection::dispatch(Exchange& exchange, Closing& closing) {
  decode_path_for_matching(exchange.path, match_path_);
  exchange.match_path = match_path_;
  Request request(exchange);
  const Route* route = exchange.app->match(match_path_, request.method(), exchange.captures);
  if (route == nullptr) co_return not_found();
  try {
    co_return co_await route->handler(request);
  } catch (const std::exception& e) {
    // Handlers answer failures with values; an exception here is a fault of our own, unless the
    // handler was cancelled because its client left.
    if (!watch_.client_gone()) kLog.error("handler {} failed: {}", route->name, log::Escaped{e.what()});
  } catch (...) {
    if (!watch_.client_gone()) kLog.error("handler {} failed", route->name);
  }
  closing = CloseReason{"handler failed"};
  co_return Reply::empty(500);
}

void Connection::begin_watch() {
  watch_.arm();
  watch_if_free();
}

// The body reader owns the socket until the body is complete; then the watch may read.
void Connection::watch_if_free() {
  if (parser_->is_done()) watch_.read_from(buffer_);
}

// A streamed body may wait long for its next piece (a download whose user service is slow). The
// client's leaving meanwhile ends the wait, so that the body is dropped at once (a download then
// cancels its stream) rather than when its next piece comes, if ever.
asio::awaitable<Closing> Connection::next_piece(BodyStream& body, std::optional<BodyStream::Piece>& piece) {
  begin_watch();
  std::exception_ptr failure;
  try {
    piece = co_await body.next();
  } catch (...) {
    failure = std::current_exception();  // thrown on once the watch has ended
  }
  // As for a handler: the cancellation must not reach what the connection does next.
  if (watch_.client_gone()) co_await asio::this_coro::reset_cancellation_state();
  co_await watch_.end(buffer_);
  if (watch_.client_gone()) co_return CloseReason{"the client left while its reply waited for its body"};
  if (failure) std::rethrow_exception(failure);
  co_return std::nullopt;
}

// A client waiting for "100 Continue" sends its body only once it has come: answered before the
// body is first awaited or read. False when it could not be written.
asio::awaitable<bool> Connection::answer_continue() {
  continue_pending_ = false;
  std::array<asio::const_buffer, 1> line{asio::buffer(kContinue)};
  Closing failed = co_await writer_.write_buffers(line);
  co_return !failed;
}

// The time by which the body's next bytes must have come: a body read into memory must arrive
// whole by its deadline, and a body must keep the pace its reader enforces.
std::chrono::steady_clock::time_point Connection::body_deadline() const {
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (exchange_ != nullptr) {
    if (exchange_->whole_body_limited) deadline = exchange_->whole_body_deadline;
    deadline = std::min(deadline, exchange_->body_rate.deadline());
  }
  return deadline;
}

// Reads from the socket into the connection's buffer, where the parser takes the body's bytes
// from, under the body's time limits: when it is empty, or when the parser needs more than it
// holds (a chunk's size line cut short). The bytes wait there for the parser (read()) or for a
// reader that takes room for them (arrival()): while the client is awaited only this buffer is
// held, the connection's own, which its head was read into.
//
// Bytes that are there are taken at once. Otherwise it waits until they come without taking
// them: while they wait in the socket, a body that holds of the budget is passed over when room
// is made (HeldWait), so that it never gives way for bytes that came in time, however late its
// worker gets to them.
asio::awaitable<BodyError> Connection::fill_buffer() {
  const auto read_deadline = body_deadline();
  const auto now = std::chrono::steady_clock::now();
  if (now >= read_deadline) co_return take_arrived() ? BodyError::kNone : BodyError::kTooSlow;
  // As much as the parser's own reads would ask for.
  const std::size_t size = beast::read_size(buffer_, kBodyReadSize);
  if (size == 0) co_return BodyError::kMalformed;  // a chunk's size line past the buffer's room
  error_code ec = take_waiting(size);
  if (ec != asio::error::would_block) co_return ec ? classify(ec) : BodyError::kNone;

  // The whole-body limit, the pace and the read's own time limit cancel the wait rather than
  // closing the socket, so that the refusal can be written; so does giving way to another body
  // while this one holds of the budget (the wait's wake: a holder gives way on this thread).
  auto& socket = stream_.socket();
  WatchedWait watched(socket, std::min(read_deadline, now + limits_.io_timeout));
  memory::BodyBudgetLease* holding = exchange_ != nullptr ? exchange_->held_while_waiting : nullptr;
  memory::HeldBudget* decoder = exchange_ != nullptr ? exchange_->decoder_while_waiting : nullptr;
  std::optional<HeldWait> held_wait;
  if (holding != nullptr && (holding->held() > 0 || (decoder != nullptr && decoder->budget_held() > 0))) {
    // The buffer holds none of the body while the client is awaited.
    held_wait.emplace(worker_->holders, *holding, decoder, exchange_->body_rate, exchange_->to_come(0), socket,
                      [&watched] { watched.wake_here(); });
  }
  // The timer may fire, or the body give way, while no wait is pending (between a wake-up and the
  // read that finds nothing after all): the loop ends then too, not at the client's next bytes.
  do {
    ec = co_await watched.until_ready(asio::ip::tcp::socket::wait_read);
    if (!ec) ec = take_waiting(size);
  } while (ec == asio::error::would_block && !watched.woken() && !watched.timed_out());
  // Having given way, it holds nothing of the budget: whatever came since is not kept.
  if (watched.woken()) co_return BodyError::kTooSlow;
  if (!ec) co_return BodyError::kNone;
  if (const auto fired = watched.timed_out()) {
    // The body's own deadline, or the read's time limit, whichever the timer was set for.
    if (*fired >= read_deadline) co_return take_arrived() ? BodyError::kNone : BodyError::kTooSlow;
    co_return BodyError::kTimeout;
  }
  co_return classify(ec);
}

// Takes what the socket holds, as much as `size`, into the buffer without waiting: would_block
// when nothing is there.
error_code Connection::take_waiting(std::size_t size) {
  error_code ec;
  const std::size_t n = stream_.socket().read_some(buffer_.prepare(size), ec);
  if (ec) return ec;
  buffer_.commit(n);
  if (exchange_ != nullptr) exchange_->bytes_came = std::chrono::steady_clock::now();
  return ec;
}

// A body's deadline has passed: what has arrived by now is taken, without waiting. The worker may
// have been busy with other connections when it passed, and bytes that the client sent in time
// are no reason for a 408.
bool Connection::take_arrived() {
  const std::size_t size = beast::read_size(buffer_, kBodyReadSize);
  return size > 0 && !take_waiting(size);
}

asio::awaitable<BodyRead> Connection::arrival() {
  if (parser_->is_done()) co_return BodyRead{};
  if (continue_pending_) {
    const bool answered = co_await answer_continue();
    if (!answered) co_return BodyRead{0, BodyError::kIo};
  }
  if (buffer_.size() == 0) {
    const BodyError error = co_await fill_buffer();
    if (error != BodyError::kNone) co_return BodyRead{0, error};
  }
  co_return BodyRead{buffer_.size(), BodyError::kNone};
}

asio::awaitable<BodyRead> Connection::read(std::span<char> into) {
  if (parser_->is_done() || into.empty()) co_return BodyRead{};
  if (continue_pending_) {
    const bool answered = co_await answer_continue();
    if (!answered) co_return BodyRead{0, BodyError::kIo};
  }
  auto& body = parser_->get().body();
  // Bytes already in the buffer are parsed whatever the time: only filling it looks at the deadline.
  for (bool more = false;;) {
    if (more || buffer_.size() == 0) {
      const BodyError error = co_await fill_buffer();
      if (error != BodyError::kNone) co_return BodyRead{0, error};
    }
    body.data = into.data();
    body.size = into.size();
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    const std::size_t got = into.size() - body.size;
    body.data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};  // `into` is full
    more = ec == bhttp::error::need_more;
    if (more) ec = {};
    if (ec) co_return BodyRead{0, classify(ec)};
    if (exchange_ != nullptr) exchange_->body_rate.count(std::chrono::steady_clock::now(), got);
    watch_if_free();  // once the body is done, the watch may read
    // A chunk's size line alone brings no body bytes; then read on.
    if (got > 0 || parser_->is_done()) co_return BodyRead{got, BodyError::kNone};
  }
}

// What the buffer holds, and what the socket holds that has not been read yet.
std::size_t Connection::waiting() const {
  error_code ignored;
  return buffer_.size() + stream_.socket().available(ignored);
}

// Looks without reading: the body reader owns the socket's input, which may hold bytes the client
// sent before it left.
bool Connection::client_left() {
  if (watch_.client_gone()) return true;
  pollfd watched{stream_.socket().native_handle(), POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

asio::awaitable<Closing> Connection::discard_body(std::size_t limit) {
  std::size_t total = 0;
  while (!parser_->is_done()) {
    const std::span<char> space = scratch();
    BodyRead got = co_await read(space);
    if (got.error != BodyError::kNone) co_return CloseReason{describe(got.error)};
    total += got.size;
    if (total > limit) co_return CloseReason{"unread request body over the drain limit"};
  }
  co_return std::nullopt;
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
    const std::span<char> space = scratch();
    const asio::mutable_buffer input(space.data(), space.size());
    while (total <= limits_.drain_limit) {
      auto [ec, n] = co_await stream_.async_read_some(input, kTuple);
      if (ec) break;
      total += n;
    }
  }
  socket.close(ignored);
}

asio::awaitable<void> Connection::refuse(unsigned status) {
  Closing failed = co_await writer_.write_refusal(status);
  if (!failed) co_await close(true);
}

void WorkerState::drain(std::function<void()> drained) {
  draining = true;
  on_drained = std::move(drained);
  for (auto& connection : connections) connection.drain();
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
  // run() gets a cancellation scope of its own, through which the watch for the client's leaving
  // cancels what it awaits.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto running = asio::co_spawn(executor, connection.run(),
                                asio::bind_cancellation_slot(connection.leaving_slot(), asio::use_awaitable));
  co_await std::move(running);
}

}  // namespace vantor::server::http::detail
