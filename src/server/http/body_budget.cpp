#include "server/http/body_budget.h"

namespace vantor::server::http {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

bool BodyBudgetLease::cover(std::size_t total) {
  if (total <= held_) return true;
  if (budget_ != nullptr && !budget_->take(total - held_)) return false;
  held_ = total;
  return true;
}

bool BodyBudgetLease::hold(std::size_t total) {
  if (total >= held_) return cover(total);
  if (budget_ != nullptr) budget_->give_back(held_ - total);
  held_ = total;
  return true;
}

}  // namespace vantor::server::http
