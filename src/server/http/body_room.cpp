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

// Rounds of asking before a body is refused: bodies that ask at once may take the room that was
// made for one another.
constexpr int kRounds = 2;

asio::awaitable<std::vector<memory::Candidate>> candidates_on(std::shared_ptr<WorkerState> worker, std::size_t bytes,
                                                              std::uint64_t pace, std::size_t index) {
  co_return worker->holders.slowest(bytes, pace, std::chrono::steady_clock::now(), index);
}

asio::awaitable<void> give_way_on(std::shared_ptr<WorkerState> worker, std::vector<std::uint64_t> serials) {
  for (const std::uint64_t serial : serials) worker->holders.give_way(serial);
  co_return;
}

}  // namespace

std::size_t WorkersRoom::lacking(std::size_t bytes) const {
  const std::uint64_t used = std::min(budget_.in_use(), budget_.limit());
  const std::uint64_t free = budget_.limit() - used;
  return bytes > free ? static_cast<std::size_t>(bytes - free) : 0;
}

asio::awaitable<bool> WorkersRoom::make_room(std::size_t bytes, std::uint64_t pace) {
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t needed = lacking(bytes);
    if (needed == 0) co_return true;
    std::vector<memory::Candidate> candidates;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      const std::shared_ptr<WorkerState> worker = workers_[i].lock();
      if (!worker) continue;
      auto asking = asio::co_spawn(worker->ioc, candidates_on(worker, needed, pace, i), kTuple);
      auto [failure, found] = co_await std::move(asking);
      if (!failure) candidates.insert(candidates.end(), found.begin(), found.end());
    }
    const std::vector<memory::Candidate> chosen = memory::choose_slowest(std::move(candidates), needed);
    if (chosen.empty()) co_return false;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      std::vector<std::uint64_t> serials;
      for (const memory::Candidate& candidate : chosen) {
        if (candidate.worker == i) serials.push_back(candidate.serial);
      }
      const std::shared_ptr<WorkerState> worker = workers_[i].lock();
      if (serials.empty() || !worker) continue;
      auto giving = asio::co_spawn(worker->ioc, give_way_on(worker, std::move(serials)), kTuple);
      co_await std::move(giving);
    }
  }
  co_return lacking(bytes) == 0;
}

}  // namespace vantor::server::http::detail
