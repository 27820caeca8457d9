/*
 * A lease changes its share of a shared budget by the difference only: cover only grows it, hold
 * also shrinks it; without a budget it only records the total.
 */
#include "server/http/body_budget.h"

namespace vantor::server::http {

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
