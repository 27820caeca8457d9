#include "server/http/reply_writer.h"

#include "server/http/memory/body_budget.h"
#include "server/http/reply_head.h"
#include "server/http/reply_wait.h"
#include "server/http/watched_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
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
namespace beast = boost::beast;

using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kNotWritten = "reply not written within the I/O time limit";

// A reply that waits holds its room by its length: a body whose block is much larger (a list
// rendered into room made ahead for it) is copied into one of its length first.
void fit(std::string& text) {
  if (memory::heap_bytes(text) > text.size() + text.size() / 8 + 64) text.shrink_to_fit();
}

}  // namespace

asio::awaitable<Closing> ReplyWriter::write(Reply& reply, bool keep_alive, bool http10_client, PieceWait& wait,
                                            replies::ReplyRoom& room) {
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

  if (!reply.stream || !with_body) {
    Closing written = co_await write_whole(reply, with_body, room);
    room.release();
    co_return written;
  }
  // A streamed body has bounds of its own; what its head was made from is done with.
  room.release();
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

asio::awaitable<Closing> ReplyWriter::write_whole(Reply& reply, bool with_body, replies::ReplyRoom& room) {
  const auto began = std::chrono::steady_clock::now();
  ReplyRest rest(whole_reply(reply, with_body));
  const error_code ec = write_at_once(rest);
  // A reply that fits its socket costs no more than its write.
  if (!ec) co_return std::nullopt;
  if (ec != asio::error::would_block) co_return socket_failure(ec, kNotWritten);
  co_return co_await wait_for_client(reply, with_body, rest, began, room);
}

std::array<asio::const_buffer, 2> ReplyWriter::whole_reply(const Reply& reply, bool with_body) const {
  return {asio::buffer(head_), with_body ? asio::buffer(reply.body) : asio::const_buffer()};
}

std::size_t ReplyWriter::keep_unsent(Reply& reply, ReplyRest& rest) {
  std::string unsent = beast::buffers_to_string(rest);
  std::string().swap(head_);
  std::string().swap(reply.body);
  unsent_ = std::move(unsent);
  rest = ReplyRest(std::array<asio::const_buffer, 2>{asio::buffer(unsent_), asio::const_buffer()});
  return unsent_.size();
}

asio::awaitable<Closing> ReplyWriter::wait_for_client(Reply& reply, bool with_body, ReplyRest& rest,
                                                      std::chrono::steady_clock::time_point began,
                                                      replies::ReplyRoom& room) {
  const std::uint64_t length = head_.size() + (with_body ? reply.body.size() : 0);
  const std::uint64_t unwritten = beast::buffer_bytes(rest);
  // What waits holds its room by what the writer keeps of it: its head and body by their lengths,
  // or, once its socket has taken half of that or more, only the bytes still to send, copied out
  // of it. The messages it was rendered from are gone, and what made it longer than they were is
  // in memory already, so it takes what it lacks whatever is left, as far as waiting replies give
  // way for it. As its client takes it, what it keeps shrinks by halves, and gives back room so.
  fit(reply.body);
  rest = ReplyRest(whole_reply(reply, with_body));
  rest.consume(static_cast<std::size_t>(length - unwritten));
  std::size_t kept = head_.size() + reply.body.size();
  if (beast::buffer_bytes(rest) <= kept / 2) kept = keep_unsent(reply, rest);
  room.resize(reply_budget_, kept);
  auto& socket = stream_.socket();
  error_code ec = asio::error::would_block;
  bool gave_way = false;
  {
    WatchedWait watched(socket, began + limits_.io_timeout);
    ReplyWait wait(reply_budget_, room, socket.native_handle(), length, length - beast::buffer_bytes(rest), began,
                   began + limits_.io_timeout, watched.waker());
    // Its pace counts from replies::kSettle on; the handler may run after the wait has ended.
    const auto waiting = std::make_shared<ReplyWait*>(&wait);
    asio::steady_timer settle(socket.get_executor(), began + replies::kSettle);
    settle.async_wait([waiting](error_code settle_ec) {
      if (!settle_ec && *waiting != nullptr) (*waiting)->settle();
    });
    while (ec == asio::error::would_block && !watched.timed_out() && !wait.gave_way()) {
      ec = co_await watched.until_ready(asio::ip::tcp::socket::wait_write);
      if (watched.timed_out() || wait.gave_way()) break;
      if (ec) break;
      ec = write_at_once(rest, &wait);
      if (ec == asio::error::would_block && beast::buffer_bytes(rest) <= kept / 2) {
        kept = keep_unsent(reply, rest);
        wait.keep_only(kept);
      }
    }
    gave_way = wait.gave_way();
    *waiting = nullptr;
  }
  // The reply's memory goes before its room: what it held is given back once it is freed.
  const bool whole = !ec && beast::buffer_bytes(rest) == 0;
  std::string().swap(head_);
  std::string().swap(reply.body);
  std::string().swap(unsent_);
  room.release();
  if (whole) co_return std::nullopt;
  reset_on_close(true);
  if (gave_way) co_return CloseReason{"reply gave way to one that needed its memory"};
  if (ec == asio::error::would_block || ec == asio::error::operation_aborted) co_return CloseReason{kNotWritten};
  co_return socket_failure(ec, kNotWritten);
}

error_code ReplyWriter::write_at_once(ReplyRest& rest, ReplyWait* wait) {
  while (beast::buffer_bytes(rest) > 0) {
    error_code ec;
    const std::size_t n = stream_.socket().write_some(rest, ec);
    rest.consume(n);
    if (wait != nullptr) wait->took(n);
    if (ec) return ec;
  }
  return {};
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
