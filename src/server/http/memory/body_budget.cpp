/*
 * Counts request-body bytes against a worker's budget with compare-exchange loops on one atomic,
 * and sends whatever lies past the worker's share to the shared pool. A lease keeps its part of
 * the count in held_. It asks its budget first, and asks its room only when the budget refuses;
 * the room hands over bytes that the caller then owns.
 */
#include "server/http/memory/body_budget.h"

#include <algorithm>

namespace vantor::server::http::memory {
namespace {

constexpr std::size_t kSmallBlock = 512;
constexpr std::size_t kPage = 4096;

}  // namespace

std::size_t room_for_arrived(std::size_t room, std::size_t arrived) {
  const std::size_t needed = (arrived + kSmallBlock - 1) / kSmallBlock * kSmallBlock;
  // E.g. room 1000, arrived 1200: needed rounds up to 1536, growth gives 1000 + min(1012, 4096) =
  // 2012, so 2012.
  return std::max(needed, room + std::min(room / 2 + kSmallBlock, kPage));
}

bool BodyBudget::take(std::uint64_t amount) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    if (amount > limit() || used > limit() - amount) return false;
    // Only the part of the rise past the share comes from the pool: share 100, used 80, amount 50
    // takes 30 of it.
    const std::uint64_t pooled = beyond_share(used + amount) - beyond_share(used);
    if (pooled > 0 && (pool_ == nullptr || !pool_->take(pooled))) return false;
    if (used_.compare_exchange_weak(used, used + amount, std::memory_order_relaxed)) return true;
    if (pooled > 0) pool_->give_back(pooled);  // counted anew against what is used now
  }
}

std::uint64_t BodyBudget::take_up_to(std::uint64_t amount) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // The share first, then as much of the pool as it leaves.
    const std::uint64_t own = std::min(amount, share_ > used ? share_ - used : 0);
    const std::uint64_t pooled = pool_ != nullptr && own < amount ? pool_->take_up_to(amount - own) : 0;
    if (used_.compare_exchange_weak(used, used + own + pooled, std::memory_order_relaxed)) return own + pooled;
    if (pooled > 0) pool_->give_back(pooled);
  }
}

std::uint64_t BodyBudget::room() const noexcept {
  const std::uint64_t used = in_use();
  const std::uint64_t own = share_ > used ? share_ - used : 0;
  if (pool_ == nullptr) return own;
  const std::uint64_t pooled = pool_->in_use();
  return own + (pool_->limit() > pooled ? pool_->limit() - pooled : 0);
}

void BodyBudget::give_back(std::uint64_t amount) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  while (!used_.compare_exchange_weak(used, used - amount, std::memory_order_relaxed)) {
  }
  // Worked from the count before the subtraction: share 100, used 130, amount 50 returns 30 to the
  // pool.
  const std::uint64_t pooled = beyond_share(used) - beyond_share(used - amount);
  if (pooled > 0) pool_->give_back(pooled);
}

bool BodyBudgetLease::cover(std::size_t total, Need need, std::size_t keep) {
  if (total <= held_) return true;
  if (surrendered_) return false;
  if (budget_ != nullptr) {
    const std::size_t more = total - held_;
    if (!budget_->take(more)) {
      if (room_ == nullptr || !room_->make_room(more, need)) return false;
      // The room made is already the caller's, so held_ covers total without a take; keep beyond
      // it is added only as far as the budget has bytes free.
      held_ = total + (keep > total ? static_cast<std::size_t>(budget_->take_up_to(keep - total)) : 0);
      return true;
    }
  }
  held_ = total;
  return true;
}

bool BodyBudgetLease::hold(std::size_t total, Need need) {
  if (total >= held_) return cover(total, need);
  if (budget_ != nullptr) budget_->give_back(held_ - total);
  held_ = total;
  return true;
}

std::size_t BodyBudgetLease::surrender() noexcept {
  surrendered_ = true;
  // Without a budget nothing was taken, so nothing is handed over; held_ is zeroed so the
  // destructor gives nothing back.
  const std::size_t held = budget_ != nullptr ? held_ : 0;
  held_ = 0;
  return held;
}

}  // namespace vantor::server::http::memory
