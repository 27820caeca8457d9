// Writes a connection's replies. Internal to the HTTP layer.
#pragma once

#include "server/http/close_reason.h"
#include "server/http/reply.h"
#include "server/http/server.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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

  ReplyWriter(boost::beast::tcp_stream& stream, const Limits& limits) : stream_(stream), limits_(limits) {}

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
  // SO_LINGER with no time: closing the socket sends a reset, and drops what is still unsent.
  void reset_on_close(bool reset);
  // TCP_NOTSENT_LOWAT of the limits while a body streams; the system's own (none) again after it.
  void limit_unsent(bool limit);

  boost::beast::tcp_stream& stream_;
  const Limits& limits_;
  std::string head_;
};

}  // namespace vantor::server::http::detail
