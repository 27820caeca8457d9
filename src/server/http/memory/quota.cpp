/*
 * Takes from a shared count by compare-and-swap, retrying with the count another thread left
 * whenever the swap fails.
 */
#include "server/http/memory/quota.h"

#include <algorithm>

namespace vantor::server::http::memory {

bool Quota::take(std::uint64_t amount) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Checking amount first keeps limit_ - amount from wrapping: with limit 10, used 7 and amount
    // 4, it fails.
    if (amount > limit_ || used > limit_ - amount) return false;
  } while (!used_.compare_exchange_weak(used, used + amount, std::memory_order_relaxed));
  return true;
}

std::uint64_t Quota::take_up_to(std::uint64_t amount) noexcept {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  std::uint64_t taken = 0;
  do {
    // With limit 10, used 7 and amount 5, it takes 3.
    taken = used >= limit_ ? 0 : std::min(amount, limit_ - used);
    if (taken == 0) return 0;
  } while (!used_.compare_exchange_weak(used, used + taken, std::memory_order_relaxed));
  return taken;
}

}  // namespace vantor::server::http::memory
