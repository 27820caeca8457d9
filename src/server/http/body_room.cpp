#include "server/http/body_room.h"

#include "server/http/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace vantor::server::http::detail {
namespace {

namespace asio = boost::asio;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Rounds of asking before a body is refused: a holder chosen may have gone (its body ended) before
// it was asked to give way.
constexpr int kRounds = 2;

// Takes what is free of the budget, up to `bytes`; what it took.
std::size_t take_free(memory::BodyBudget& budget, std::size_t bytes) {
  const std::uint64_t used = std::min(budget.in_use(), budget.limit());
  const auto amount = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, budget.limit() - used));
  return amount > 0 && budget.take(amount) ? amount : 0;
}

asio::awaitable<std::vector<memory::Candidate>> candidates_on(std::shared_ptr<WorkerState> worker, std::size_t bytes,
                                                              std::uint64_t pace, std::size_t index) {
  co_return worker->holders.slowest(bytes, pace, std::chrono::steady_clock::now(), index);
}

// Each holder gives way, and what it gives back is taken at once for the body that asked, up to
// `bytes` in all with what `taken` holds already. Bodies that ask at once choose the same slowest
// holders: when those have gone, the worker's slowest of those left (still slower than `pace`)
// give way in their place, rather than the body asking every worker again.
asio::awaitable<void> give_way_on(std::shared_ptr<WorkerState> worker, std::vector<std::uint64_t> serials,
                                  std::uint64_t pace, memory::BodyBudget& budget, std::size_t bytes,
                                  std::size_t& taken) {
  for (const std::uint64_t serial : serials) {
    if (taken >= bytes) break;
    if (worker->holders.give_way(serial)) taken += take_free(budget, bytes - taken);
  }
  if (taken < bytes) {
    const auto now = std::chrono::steady_clock::now();
    for (const memory::Candidate& candidate : worker->holders.slowest(bytes - taken, pace, now, 0)) {
      if (taken >= bytes) break;
      if (worker->holders.give_way(candidate.serial)) taken += take_free(budget, bytes - taken);
    }
  }
  co_return;
}

}  // namespace

asio::awaitable<std::size_t> WorkersRoom::make_room(std::size_t bytes, std::uint64_t pace) {
  std::size_t taken = take_free(budget_, bytes);
  for (int round = 0; round < kRounds && taken < bytes; ++round) {
    const std::size_t needed = bytes - taken;
    std::vector<memory::Candidate> candidates;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      const std::shared_ptr<WorkerState> worker = workers_[i].lock();
      if (!worker) continue;
      auto asking = asio::co_spawn(worker->ioc, candidates_on(worker, needed, pace, i), kTuple);
      auto [failure, found] = co_await std::move(asking);
      if (!failure) candidates.insert(candidates.end(), found.begin(), found.end());
    }
    const std::vector<memory::Candidate> chosen = memory::choose_slowest(std::move(candidates), needed);
    if (chosen.empty()) break;
    for (std::size_t i = 0; i < workers_.size() && taken < bytes; ++i) {
      std::vector<std::uint64_t> serials;
      for (const memory::Candidate& candidate : chosen) {
        if (candidate.worker == i) serials.push_back(candidate.serial);
      }
      const std::shared_ptr<WorkerState> worker = workers_[i].lock();
      if (serials.empty() || !worker) continue;
      auto giving =
          asio::co_spawn(worker->ioc, give_way_on(worker, std::move(serials), pace, budget_, bytes, taken), kTuple);
      co_await std::move(giving);
    }
  }
  co_return taken;
}

}  // namespace vantor::server::http::detail
