// Writes a connection's replies. Internal to the HTTP layer.
#pragma once

#include "server/http/close_reason.h"
#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"
#include "server/http/reply.h"
#include "server/http/reply_wait.h"
#include "server/http/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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
// non-blocking); only what is left waits for its client, and holds of the worker's reply budget
// meanwhile (reply_wait.h). A reply that finds no room, gives way to another or runs out of time
// ends its connection with a reset, so that its client never takes a cut reply for a whole one.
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

  // `reply_budget` and `reply_holders`: the worker's, which whole replies that wait draw on.
  ReplyWriter(boost::beast::tcp_stream& stream, const Limits& limits, memory::BodyBudget& reply_budget,
              memory::Holders& reply_holders)
      : stream_(stream), limits_(limits), reply_budget_(reply_budget), reply_holders_(reply_holders),
        reply_room_(reply_budget, reply_holders) {}

  // Writes `reply` to a client of `http10_client`'s version; `keep_alive`: whether the connection
  // stays open after it. A reason when the connection must close: the write failed, the stream
  // did, or the body ended at the close.
  boost::asio::awaitable<Closing> write(Reply& reply, bool keep_alive, bool http10_client, PieceWait& wait);
  // The head of an empty reply of `status` that closes the connection.
  boost::asio::awaitable<Closing> write_refusal(unsigned status);
  boost::asio::awaitable<Closing> write_buffers(std::span<const boost::asio::const_buffer> buffers);

  // Between requests a connection holds no buffers.
  void release_memory();

 private:
  boost::asio::awaitable<Closing> write_streamed_body(BodyStream& body, const HeadFraming& framing,
                                                      PieceWait& wait);
  // The head and the body of `reply` (none without `with_body`).
  boost::asio::awaitable<Closing> write_whole(Reply& reply, bool with_body);
  // What is left of `whole` past `written`, once its socket took what it could at once; holds of
  // the reply budget meanwhile, and frees the reply's head and body as it ends.
  boost::asio::awaitable<Closing> wait_for_client(Reply& reply, std::span<const boost::asio::const_buffer, 2> whole,
                                                  std::uint64_t written, std::chrono::steady_clock::time_point began);
  // Writes what the socket takes of `whole` past `written`, without waiting, and adds it to
  // `written` (and to `wait`'s count): would_block when it takes no more, nothing once all is written.
  boost::system::error_code write_at_once(std::span<const boost::asio::const_buffer, 2> whole, std::uint64_t& written,
                                          ReplyWait* wait = nullptr);
  // SO_LINGER with no time: closing the socket sends a reset, and drops what is still unsent.
  void reset_on_close(bool reset);
  // TCP_NOTSENT_LOWAT of the limits while a body streams; the system's own (none) again after it.
  void limit_unsent(bool limit);

  boost::beast::tcp_stream& stream_;
  const Limits& limits_;
  memory::BodyBudget& reply_budget_;
  memory::Holders& reply_holders_;
  ReplyRoom reply_room_;
  std::string head_;
};

}  // namespace vantor::server::http::detail
