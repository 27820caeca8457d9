#include "server/http/memory/body_budget.h"

#include <algorithm>

namespace vantor::server::http::memory {
namespace {

constexpr std::size_t kSmallBlock = 512;
constexpr std::size_t kPage = 4096;

}  // namespace

std::size_t room_for_arrived(std::size_t room, std::size_t arrived) {
  const std::size_t needed = (arrived + kSmallBlock - 1) / kSmallBlock * kSmallBlock;
  return std::max(needed, room + std::min(room / 2 + kSmallBlock, kPage));
}

bool BodyBudgetLease::cover(std::size_t total) {
  if (total <= held_) return true;
  if (budget_ != nullptr && !budget_->take(total - held_)) {
    lacking_ = total - held_;
    return false;
  }
  held_ = total;
  return true;
}

bool BodyBudgetLease::hold(std::size_t total) {
  if (total >= held_) return cover(total);
  if (budget_ != nullptr) budget_->give_back(held_ - total);
  held_ = total;
  return true;
}

}  // namespace vantor::server::http::memory
