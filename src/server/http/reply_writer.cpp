#include "server/http/reply_writer.h"

#include "server/http/reply_head.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::server::http::detail {
namespace {

namespace asio = boost::asio;

using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kNotWritten = "reply not written within the I/O time limit";

// Frees a reply's head and body: what a reply that waited held, given back as it ends.
class FreedAtEnd {
 public:
  FreedAtEnd(std::string& head, std::string& body) : head_(head), body_(body) {}
  ~FreedAtEnd() {
    std::string().swap(head_);
    std::string().swap(body_);
  }
  FreedAtEnd(const FreedAtEnd&) = delete;
  FreedAtEnd& operator=(const FreedAtEnd&) = delete;

 private:
  std::string& head_;
  std::string& body_;
};

}  // namespace

asio::awaitable<Closing> ReplyWriter::write(Reply& reply, bool keep_alive, bool http10_client, PieceWait& wait) {
  bool with_body = status_allows_body(reply.status);
  HeadFraming framing;
  framing.keep_alive = keep_alive;
  framing.http10_client = http10_client;
  if (reply.stream) {
    framing.content_length = reply.stream_length;
    // Chunked framing does not exist in HTTP/1.0: such a client gets the body as it is and reads
    // it to the close.
    if (!framing.content_length && framing.http10_client) {
      framing.keep_alive = false;
      framing.until_close = true;
    }
  } else {
    framing.content_length = reply.body.size();
  }
  head_.clear();
  write_head(head_, reply, framing);

  if (!reply.stream || !with_body) co_return co_await write_whole(reply, with_body);
  std::array<asio::const_buffer, 1> head{asio::buffer(head_)};
  Closing failed = co_await write_buffers(head);
  if (failed) co_return failed;
  // A body that ends at the close has no end of its own: an orderly close would pass a failed
  // stream off as the whole body. Until the body is complete the close resets the connection, so
  // that such a client sees an error, as a chunked one sees the last chunk missing.
  if (framing.until_close) reset_on_close(true);
  // A client that reads slowly, or not at all, would otherwise have the kernel take megabytes of
  // the stream (its send buffer grows with the transfer) beside what the reply holds itself. Other
  // replies are written whole in one wait, which a limit would stretch to the client's pace.
  limit_unsent(true);
  failed = co_await write_streamed_body(*reply.stream, framing, wait);
  limit_unsent(false);
  if (failed) co_return failed;
  if (framing.until_close) reset_on_close(false);
  if (framing.keep_alive != keep_alive) co_return CloseReason{"streamed reply to an HTTP/1.0 client ends at the close"};
  co_return std::nullopt;
}

asio::awaitable<Closing> ReplyWriter::write_whole(Reply& reply, bool with_body) {
  const auto began = std::chrono::steady_clock::now();
  const std::array<asio::const_buffer, 2> whole{asio::buffer(head_),
                                                with_body ? asio::buffer(reply.body) : asio::const_buffer()};
  std::uint64_t written = 0;
  const error_code ec = write_at_once(whole, written);
  // A reply that fits its socket costs no more than its write.
  if (!ec) co_return std::nullopt;
  if (ec != asio::error::would_block) co_return socket_failure(ec, kNotWritten);
  co_return co_await wait_for_client(reply, whole, written, began);
}

asio::awaitable<Closing> ReplyWriter::wait_for_client(Reply& reply, std::span<const asio::const_buffer, 2> whole,
                                                      std::uint64_t written,
                                                      std::chrono::steady_clock::time_point began) {
  // Declared first, so that it goes last: the reply's head and body are freed before their room
  // goes back to the budget.
  memory::BodyBudgetLease room(&reply_budget_, &reply_room_);
  const FreedAtEnd freed{head_, reply.body};
  if (!room.cover(memory::heap_bytes(head_) + memory::heap_bytes(reply.body))) {
    reset_on_close(true);
    co_return CloseReason{"no memory left for a reply that waits for its client"};
  }
  // The time limit and giving way cancel the wait for the socket; the timer's handler may run after
  // the write has ended (and the connection gone), so it shares only this with the writer.
  struct Watch {
    bool writing = true;
    bool timed_out = false;
    bool gave_way = false;
  };
  auto& socket = stream_.socket();
  const auto watch = std::make_shared<Watch>();
  const auto deadline = began + limits_.io_timeout;
  asio::steady_timer timer(stream_.get_executor(), deadline);
  timer.async_wait([watch, &socket](error_code timer_ec) {
    if (timer_ec || !watch->writing) return;
    watch->timed_out = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  ReplyWait wait(reply_holders_, room, socket, asio::buffer_size(whole), written, began, deadline, [watch, &socket] {
    watch->gave_way = true;
    error_code ignored;
    socket.cancel(ignored);
  });
  error_code ec = asio::error::would_block;
  // The flags are looked at after every wake-up: the time limit may pass, or the reply give way,
  // while a wake-up that found the socket writable waits in the worker's queue, which no cancel
  // reaches.
  while (ec == asio::error::would_block && !watch->timed_out && !watch->gave_way) {
    auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, kTuple);
    if (watch->timed_out || watch->gave_way) break;
    ec = wait_ec ? wait_ec : write_at_once(whole, written, &wait);
  }
  watch->writing = false;
  if (!ec && written == asio::buffer_size(whole)) co_return std::nullopt;
  reset_on_close(true);
  if (watch->gave_way) co_return CloseReason{"reply gave way to one that needed its memory"};
  if (watch->timed_out) co_return CloseReason{kNotWritten};
  co_return socket_failure(ec, kNotWritten);
}

error_code ReplyWriter::write_at_once(std::span<const asio::const_buffer, 2> whole, std::uint64_t& written,
                                      ReplyWait* wait) {
  for (;;) {
    std::array<asio::const_buffer, 2> rest{whole[0], whole[1]};
    std::uint64_t skip = written;
    for (auto& piece : rest) {
      const std::size_t past = static_cast<std::size_t>(std::min<std::uint64_t>(skip, piece.size()));
      piece += past;
      skip -= past;
    }
    if (asio::buffer_size(rest) == 0) return {};
    error_code ec;
    const std::size_t n = stream_.socket().write_some(rest, ec);
    written += n;
    if (wait != nullptr) wait->took(n);
    if (ec) return ec;
  }
}

asio::awaitable<Closing> ReplyWriter::write_refusal(unsigned status) {
  Reply reply = Reply::empty(status);
  head_.clear();
  write_head(head_, reply, HeadFraming{.keep_alive = false, .content_length = 0});
  std::array<asio::const_buffer, 1> head{asio::buffer(head_)};
  co_return co_await write_buffers(head);
}

void ReplyWriter::release_memory() {
  head_.clear();
  head_.shrink_to_fit();
}

void ReplyWriter::reset_on_close(bool reset) {
  boost::system::error_code ignored;
  stream_.socket().set_option(asio::socket_base::linger(reset, 0), ignored);
}

void ReplyWriter::limit_unsent(bool limit) {
  // Best effort: without it the stream goes as before, only with more of it in the kernel. 0 is
  // the system's default, which sets no limit.
  const int unsent = limit ? static_cast<int>(limits_.streamed_unsent) : 0;
  ::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

asio::awaitable<Closing> ReplyWriter::write_streamed_body(BodyStream& body, const HeadFraming& framing,
                                                          PieceWait& wait) {
  const std::optional<std::uint64_t> length = framing.content_length;
  const bool chunked = !length && !framing.until_close;
  std::uint64_t written = 0;
  for (;;) {
    std::optional<BodyStream::Piece> piece;
    Closing gone = co_await wait.next_piece(body, piece);
    if (gone) co_return gone;
    if (!piece) break;
    if (piece->failed) co_return CloseReason{"reply stream failed"};
    if (piece->data.empty()) continue;
    written += piece->data.size();
    if (length && written > *length) co_return CloseReason{"reply stream longer than announced"};
    if (!chunked) {
      std::array<asio::const_buffer, 1> data{asio::buffer(piece->data)};
      Closing failed = co_await write_buffers(data);
      if (failed) co_return failed;
    } else {
      char size_line[24];
      auto [end, ec] = std::to_chars(size_line, size_line + 20, piece->data.size(), 16);
      *end++ = '\r';
      *end++ = '\n';
      std::array<asio::const_buffer, 3> chunk{
          asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
          asio::buffer(piece->data), asio::buffer("\r\n", 2)};
      Closing failed = co_await write_buffers(chunk);
      if (failed) co_return failed;
    }
  }
  if (length && written != *length) co_return CloseReason{"reply stream shorter than announced"};
  if (!chunked) co_return std::nullopt;
  std::array<asio::const_buffer, 1> last{asio::buffer("0\r\n\r\n", 5)};
  co_return co_await write_buffers(last);
}

asio::awaitable<Closing> ReplyWriter::write_buffers(std::span<const asio::const_buffer> buffers) {
  stream_.expires_after(limits_.io_timeout);
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kTuple);
  if (!ec) co_return std::nullopt;
  co_return socket_failure(ec, kNotWritten);
}

}  // namespace vantor::server::http::detail
