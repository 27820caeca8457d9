// Writes a connection's replies. Internal to the HTTP layer.
#pragma once

#include "replies/reply_budget.h"
#include "replies/reply_room.h"
#include "server/http/close_reason.h"
#include "server/http/reply.h"
#include "server/http/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vantor::server::http {
struct HeadFraming;
}

namespace vantor::server::http::detail {

// The head, then the body: whole, or a streamed one piece by piece, framed by its length, in
// chunks, or (to an HTTP/1.0 client, which knows no chunks) until the close. Every write has the
// connection's I/O time limit.
//
// A whole reply is written at once, as far as its socket takes it (the connection's socket is
// non-blocking); only what is left waits for its client, holding its room of the reply budget
// meanwhile, by its length (reply_wait.h). A reply that gives way to another or runs out of time
// ends its connection with a reset, so that its client never takes a cut reply for a whole one.
class ReplyWait;

// The part of a whole reply (its head and body) that its socket has not taken yet.
using ReplyRest = boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>>;

class ReplyWriter {
 public:
  // How a streamed body waits for its next piece: the connection watches for its client's leaving
  // meanwhile. A reason when the wait ends the connection.
  class PieceWait {
   public:
    virtual boost::asio::awaitable<Closing> next_piece(BodyStream& body,
                                                       std::optional<BodyStream::Piece>& piece) = 0;

   protected:
    ~PieceWait() = default;
  };

  // `reply_budget`: the server's, which whole replies that wait hold of.
  ReplyWriter(boost::beast::tcp_stream& stream, const Limits& limits, replies::ReplyBudget& reply_budget)
      : stream_(stream), limits_(limits), reply_budget_(reply_budget) {}

  // Writes `reply` to a client of `http10_client`'s version; `keep_alive`: whether the connection
  // stays open after it. `room`: what the reply holds of the reply budget (the room of the messages
  // it was rendered from), which the writer holds by the reply's length while it waits for its
  // client, and gives back as the write ends. A reason when the connection must close: the write
  // failed, the stream did, or the body ended at the close.
  boost::asio::awaitable<Closing> write(Reply& reply, bool keep_alive, bool http10_client, PieceWait& wait,
                                        replies::ReplyRoom& room);
  // The head of an empty reply of `status` that closes the connection.
  boost::asio::awaitable<Closing> write_refusal(unsigned status);
  boost::asio::awaitable<Closing> write_buffers(std::span<const boost::asio::const_buffer> buffers);

  // Between requests a connection holds no buffers.
  void release_memory();

 private:
  boost::asio::awaitable<Closing> write_streamed_body(BodyStream& body, const HeadFraming& framing,
                                                      PieceWait& wait);
  // The head and the body of `reply` (none without `with_body`).
  boost::asio::awaitable<Closing> write_whole(Reply& reply, bool with_body, replies::ReplyRoom& room);
  // The head and the body of `reply` (none without `with_body`), as they are written.
  std::array<boost::asio::const_buffer, 2> whole_reply(const Reply& reply, bool with_body) const;
  // What is left of the reply in `rest`, once its socket took what it could at once; holds its
  // room meanwhile, and frees the reply's head and body as it ends.
  boost::asio::awaitable<Closing> wait_for_client(Reply& reply, bool with_body, ReplyRest& rest,
                                                  std::chrono::steady_clock::time_point began,
                                                  replies::ReplyRoom& room);
  // Copies what `rest` holds into unsent_ and frees the reply's head and body (or the unsent bytes
  // kept before): `rest` is then all of unsent_. Its size.
  std::size_t keep_unsent(Reply& reply, ReplyRest& rest);
  // Writes what the socket takes of `rest`, without waiting, and tells `wait` what it took:
  // would_block when it takes no more, nothing once all is written.
  boost::system::error_code write_at_once(ReplyRest& rest, ReplyWait* wait = nullptr);
  // SO_LINGER with no time: closing the socket sends a reset, and drops what is still unsent.
  void reset_on_close(bool reset);
  // TCP_NOTSENT_LOWAT of the limits while a body streams; the system's own (none) again after it.
  void limit_unsent(bool limit);

  boost::beast::tcp_stream& stream_;
  const Limits& limits_;
  replies::ReplyBudget& reply_budget_;
  std::string head_;
  std::string unsent_;  // what a reply that waits keeps of itself, once its socket took half or more
};

}  // namespace vantor::server::http::detail
