#include "replies/reply_budget.h"

#include <algorithm>
#include <vector>

namespace vantor::replies {
namespace {

// A waiting reply that would give way, as it stood when it was chosen.
struct Candidate {
  std::chrono::microseconds finish;
  Clock::time_point began;
  std::size_t held = 0;
  WaitingReply* reply = nullptr;
};

// Those that would take longest give way first; of those alike, the one that frees most, and then
// the one that has waited longest.
bool gives_way_first(const Candidate& a, const Candidate& b) {
  if (a.finish != b.finish) return a.finish > b.finish;
  if (a.held != b.held) return a.held > b.held;
  return a.began < b.began;
}

}  // namespace

bool ReplyBudget::take(std::size_t bytes) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    const bool fits = bytes <= limit_ && used <= limit_ - bytes;
    if (!fits && used != 0) return false;
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
}

void ReplyBudget::take_anyway(std::size_t bytes) noexcept { used_.fetch_add(bytes, std::memory_order_relaxed); }

void ReplyBudget::give_back(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  wake_if_armed();
}

void ReplyBudget::wake_if_armed() noexcept {
  if (!wake_armed_.load(std::memory_order_acquire) || !wake_armed_.exchange(false, std::memory_order_acq_rel)) return;
  if (wake_) wake_();
}

void ReplyBudget::add(WaitingReply& reply) {
  const std::lock_guard lock(mutex_);
  waiting_.push_back(reply);
}

void ReplyBudget::remove(WaitingReply& reply) {
  const std::lock_guard lock(mutex_);
  if (reply.hook_.is_linked()) waiting_.erase(waiting_.iterator_to(reply));
}

bool ReplyBudget::make_room(std::size_t bytes, Clock::time_point now) noexcept {
  if (take(bytes)) return true;
  const std::size_t freed = free_up(bytes, now, false);
  if (freed == 0) return false;
  hand_over(bytes, freed);
  return true;
}

void ReplyBudget::take_making_room(std::size_t bytes) noexcept {
  if (take(bytes)) return;
  hand_over(bytes, free_up(bytes, Clock::now(), true));
}

std::size_t ReplyBudget::free_up(std::size_t bytes, Clock::time_point now, bool as_far_as_they_go) noexcept {
  const std::lock_guard lock(mutex_);
  const std::uint64_t used = in_use();
  // What the others hold beyond the limit less this reply, or all they hold for one larger than
  // the budget, which has room only alone.
  const std::uint64_t lacking = bytes > limit_ ? used : used + bytes - std::min<std::uint64_t>(used + bytes, limit_);
  if (lacking == 0) return 0;
  // Reused by every room made on this thread: asking costs no allocation once it has grown.
  thread_local std::vector<Candidate> candidates;
  candidates.clear();
  std::uint64_t would_free = 0;
  try {
    for (WaitingReply& reply : waiting_) {
      const std::size_t held = reply.held();
      if (held == 0) continue;
      const ReplyProgress progress = reply.progress(now);
      if (progress.writable) continue;
      const std::optional<std::chrono::microseconds> finish = time_to_finish(progress, now);
      if (!finish) continue;
      candidates.push_back({*finish, progress.began, held, &reply});
      would_free += held;
    }
  } catch (...) {
    return 0;  // no room to choose in: nobody has given way yet
  }
  if (would_free < lacking && !as_far_as_they_go) return 0;
  std::ranges::sort(candidates, gives_way_first);
  std::size_t freed = 0;
  for (const Candidate& candidate : candidates) {
    if (freed >= lacking) break;
    waiting_.erase(waiting_.iterator_to(*candidate.reply));  // it gives way once
    freed += candidate.reply->give_way();
  }
  return freed;
}

void ReplyBudget::hand_over(std::size_t bytes, std::size_t freed) noexcept {
  // What they freed is the caller's, with what was free; should another thread have taken the
  // free room meanwhile, the rest is taken anyway (it was this reply's to take).
  if (freed >= bytes) {
    give_back(freed - bytes);
  } else {
    take_anyway(bytes - freed);
  }
}

}  // namespace vantor::replies
