// The watch for a client's leaving while its connection waits on something else. Internal to the
// HTTP layer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <memory>

namespace vantor::server::http::detail {

// While a handler runs or a streamed reply waits for its next piece, the connection watches for
// its client's leaving: calls to the user service have no deadline, so a departed client's call is
// cancelled rather than waited for. The watch is a plain read beside what the connection awaits,
// no coroutine of its own. It reads what the client sends (a pipelined next request stays in the
// buffer for the next head) until the client is gone, then cancels what the connection awaits
// through slot(). Until the request's body has been read the body reader owns the socket, so the
// watch reads only after that (a body never read is not watched). A client that shuts only its
// sending side after a whole request looks the same as one that closed: both count as gone,
// since nothing tells them apart before a reply is written.
//
// While it reads, the watch holds the connection's buffer, and its read completes into state of
// its own that the read keeps alive: destroyed with a read pending, the watch leaves nothing the
// read's completion could touch. Thread: the connection's worker only.
class LeaveWatch {
 public:
  explicit LeaveWatch(boost::asio::ip::tcp::socket& socket);
  ~LeaveWatch();
  LeaveWatch(const LeaveWatch&) = delete;
  LeaveWatch& operator=(const LeaveWatch&) = delete;

  // Cancels what the connection awaits once its client has gone: bound to the connection's
  // coroutine for as long as it runs.
  boost::asio::cancellation_slot slot();

  // Arms the watch. It reads once it is given the buffer (read_from).
  void arm();
  // Once the request's body has been read: an armed watch takes the connection's buffer and
  // reads into it. Does nothing when the watch is not armed or reads already.
  void read_from(boost::beast::flat_buffer& buffer);
  // Ends the watch once what it watched over has returned, and gives the buffer back with what
  // the watch read into it.
  boost::asio::awaitable<void> end(boost::beast::flat_buffer& buffer);

  // The client left while the watch was armed.
  bool client_gone() const;

 private:
  struct State;
  static void read(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace vantor::server::http::detail
