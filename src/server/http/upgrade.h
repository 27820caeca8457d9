// A connection handed over by Reply::take_over (WebSocket upgrades).
#pragma once

#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"
#include "server/http/body_rate.h"
#include "server/http/reply.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <functional>
#include <memory>

namespace vantor::server::http {

// An upgraded connection's standing with its server while it is open: its place under the limit
// of open connections, and among the connections that a graceful stop waits for. Both are given
// up when the last copy of Upgraded::place is dropped, which the new protocol does once its
// connection has closed.
class ServerPlace {
 public:
  virtual ~ServerPlace() = default;
  // `stopping` runs once, on the connection's thread, when the server begins a graceful stop (at
  // once when it has begun already): the new protocol asks its peer to leave, and the stop waits
  // for the connection to close within its time limit. It must not drop the place itself.
  virtual void on_stop(std::function<void()> stopping) = 0;

  // From idle() until busy() (or the place is dropped) the connection has nothing in progress (a
  // WebSocket waiting for its client's first message): when the server is at its limit of open
  // connections and a new one comes, the connection that has held its place longest without
  // progress (idle, upgraded or not, or with a request head arriving) makes room for it.
  // `close_now` runs then, on the connection's thread: it closes the socket at once (the place is
  // given up as it returns) and must not drop the place itself; or, when its client's bytes have
  // come after all (the connection is about to be busy), it returns false and changes nothing.
  virtual void idle(std::function<bool()> close_now) = 0;
  virtual void busy() = 0;
};

struct Upgraded {
  boost::beast::tcp_stream stream;  // no time limit is running on it
  boost::beast::flat_buffer buffer;  // bytes the client sent after the request head
  boost::beast::http::request<boost::beast::http::empty_body> head;
  // Held as long as the connection is open (see ServerPlace).
  std::shared_ptr<ServerPlace> place;
  // The process-wide budget of body memory, on which what the new protocol holds of the client's
  // input draws (none: unlimited), and the pace the client must keep while it holds some.
  memory::BodyBudget* body_budget = nullptr;
  MinimumRate held_rate;
  // The worker's holders, among which what is held waits for the client's next bytes, to give way
  // to faster bodies when the budget is full (none: it never gives way).
  memory::Holders* holders = nullptr;
};

}  // namespace vantor::server::http
