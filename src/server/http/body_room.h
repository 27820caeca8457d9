// The body budget's room made across the server: a body that the budget refused asks every worker
// for its slowest holders, and the slowest of them all give way on their own workers (see
// memory/holders.h). Internal to the HTTP layer.
#pragma once

#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantor::server::http::detail {

struct WorkerState;

class WorkersRoom final : public memory::BodyRoom {
 public:
  explicit WorkersRoom(memory::BodyBudget& budget) : budget_(budget) {}

  // The workers whose holders give way; set once, before any connection is served.
  void set_workers(std::vector<std::weak_ptr<WorkerState>> workers) { workers_ = std::move(workers); }

  // Asks each worker once a round for its slowest holders, on its thread; those chosen give way
  // there, and what they give back is taken for the body before the worker answers. A second
  // round when a holder had gone meanwhile.
  boost::asio::awaitable<std::size_t> make_room(std::size_t bytes, std::uint64_t pace) override;

  memory::BodyBudget& budget_;
  std::vector<std::weak_ptr<WorkerState>> workers_;
};

}  // namespace vantor::server::http::detail
