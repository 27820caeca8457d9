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
  // there, their budget given back before the worker answers. A second round when another body
  // took the room meanwhile.
  boost::asio::awaitable<bool> make_room(std::size_t bytes, std::uint64_t pace) override;

 private:
  // The bytes that `bytes` lack in the budget now (0: it has them).
  std::size_t lacking(std::size_t bytes) const;

  memory::BodyBudget& budget_;
  std::vector<std::weak_ptr<WorkerState>> workers_;
};

}  // namespace vantor::server::http::detail
