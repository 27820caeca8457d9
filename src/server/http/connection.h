// One worker's connections. Internal to the HTTP layer.
#pragma once

#include "replies/reply_budget.h"
#include "server/http/app.h"
#include "server/http/memory/body_budget.h"
#include "server/http/memory/body_storage.h"
#include "server/http/memory/holders.h"
#include "server/http/server.h"
#include "server/http/memory/spool_budget.h"
#include "server/http/waiting_connections.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace vantor::server::http::detail {

// Each worker's share of a memory budget is half of an equal part: the other half of the budget
// is the pool, so that one worker may hold more than half of it, and none ever less than its share.
inline std::uint64_t worker_share(std::uint64_t budget, std::size_t workers) {
  return budget / (2 * std::max<std::size_t>(workers, 1));
}

// What every worker shares: the limits, the count of open connections, the pool of the body
// budget beyond the workers' shares, the budget of whole replies, and the disk budget of spooled
// bodies.
struct Shared {
  // `reply_budget`: the one the user service's messages take room of (none: the server's own, of
  // limits.reply_memory).
  Shared(const Limits& server_limits, std::size_t workers, replies::ReplyBudget* shared_reply_budget)
      : limits(server_limits),
        body_share(worker_share(limits.body_memory, workers)),
        body_pool(limits.body_memory - body_share * std::max<std::size_t>(workers, 1)),
        own_reply_budget(shared_reply_budget != nullptr ? nullptr
                                                        : std::make_unique<replies::ReplyBudget>(limits.reply_memory)),
        reply_budget(shared_reply_budget != nullptr ? *shared_reply_budget : *own_reply_budget),
        spool_budget(limits.spool_bytes, limits.spool_files, limits.spool_descriptors) {}

  const Limits limits;
  std::atomic<std::size_t> connections{0};
  const std::uint64_t body_share;
  memory::Quota body_pool;
  const std::unique_ptr<replies::ReplyBudget> own_reply_budget;
  replies::ReplyBudget& reply_budget;
  memory::SpoolBudget spool_budget;
};

using ConnectionHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// What a worker needs of its connections: HTTP connections, and upgraded ones (WebSockets).
class ConnectionBase : public ConnectionHook, public WaitingConnection {
 public:
  virtual ~ConnectionBase() = default;
  // A graceful stop has begun: a connection between requests closes now, one serving a request
  // after its reply, an upgraded one asks its peer to leave. Must not close the connection before
  // it returns (the worker is walking its list).
  virtual void drain() = 0;
};

// A worker's own state; touched only on its thread, but for what the accept thread reads of its
// waiting connections (WaitingConnections::longest_waiting_since).
struct WorkerState {
  WorkerState(boost::asio::io_context& context, std::shared_ptr<Shared> shared_state)
      : ioc(context),
        shared(std::move(shared_state)),
        body_budget(shared->body_share, shared->body_pool, shared->limits.body_memory),
        body_storage(std::make_shared<memory::BodyStorage>(context)) {}

  // Stops taking requests: idle connections close now, busy ones after their reply, upgraded ones
  // are asked to end. `drained` runs (on this thread) once the last connection has closed.
  void drain(std::function<void()> drained);
  void connection_closed();

  boost::asio::io_context& ioc;
  std::shared_ptr<Shared> shared;
  // This worker's side of the body budget: what its bodies hold, from its share and the pool.
  memory::BodyBudget body_budget;
  std::shared_ptr<memory::BodyStorage> body_storage;  // the room kept for bodies read into memory
  std::optional<App> app;
  boost::intrusive::list<ConnectionBase, boost::intrusive::constant_time_size<false>> connections;
  // Those of `connections` that a full table of connections may take for a new one, the one that
  // has waited longest of either kind first: those with nothing in progress (since they became
  // idle), and those whose request head is arriving (since its first byte: a client that sends
  // the start of a head and then a byte now and then holds its place for the whole head time
  // limit otherwise). A request whose head is complete is never taken.
  WaitingConnections idle;
  WaitingConnections arriving_heads;
  // What waits for its client's bytes holding of the body budget: room for this worker's bodies
  // is made among them when the budget is full.
  memory::Holders holders;
  bool draining = false;
  std::function<void()> on_drained;
};

// Serves one accepted connection on its worker until it closes. The coroutine frame owns the
// connection.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<WorkerState> worker,
                                              boost::asio::ip::tcp::socket socket);

}  // namespace vantor::server::http::detail
