#include "server/http/memory/holders.h"

#include <algorithm>

namespace vantor::server::http::memory {
namespace {

bool slower(const Candidate& a, const Candidate& b) { return a.pace < b.pace; }

// The slowest of `candidates` (put first, in order) until they hold `bytes`; the rest dropped.
void keep_slowest(std::vector<Candidate>& candidates, std::size_t bytes) {
  std::ranges::sort(candidates, slower);
  std::size_t covered = 0;
  std::size_t kept = 0;
  while (kept < candidates.size() && covered < bytes) covered += candidates[kept++].held;
  candidates.resize(kept);
}

}  // namespace

void Holders::add(Holder& holder) {
  holder.serial_ = next_serial_++;
  list_.push_back(holder);
}

void Holders::remove(Holder& holder) { holder.hook_.unlink(); }

std::vector<Candidate> Holders::slowest(std::size_t bytes, std::uint64_t faster_than, Holder::Clock::time_point now,
                                        std::size_t worker) const {
  std::vector<Candidate> found;
  for (const Holder& holder : list_) {
    const std::uint64_t pace = holder.pace(now);
    const std::size_t held = holder.held();
    if (pace < faster_than && held > 0) found.push_back(Candidate{pace, held, worker, holder.serial_});
  }
  keep_slowest(found, bytes);
  return found;
}

bool Holders::give_way(std::uint64_t serial) {
  const auto found = std::ranges::find_if(list_, [serial](const Holder& holder) { return holder.serial_ == serial; });
  if (found == list_.end()) return false;
  Holder& holder = *found;
  remove(holder);  // it gives way once
  holder.give_way();
  return true;
}

std::vector<Candidate> choose_slowest(std::vector<Candidate> candidates, std::size_t bytes) {
  keep_slowest(candidates, bytes);
  return candidates;
}

}  // namespace vantor::server::http::memory
