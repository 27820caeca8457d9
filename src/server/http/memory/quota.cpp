#include "server/http/memory/quota.h"

namespace vantor::server::http::memory {

bool Quota::take(std::uint64_t amount) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (amount > limit_ || used > limit_ - amount) return false;
  } while (!used_.compare_exchange_weak(used, used + amount, std::memory_order_relaxed));
  return true;
}

}  // namespace vantor::server::http::memory
