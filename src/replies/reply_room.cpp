/*
 * Moves, merges and resizes one reply's share of a budget. Only a room holding no bytes may be
 * rebound, so add and resize adopt the other's or the given budget only then.
 */
#include "replies/reply_room.h"

#include "replies/reply_budget.h"

#include <cassert>
#include <utility>

namespace vantor::replies {

void ReplyRoom::add(ReplyRoom&& other) noexcept {
  if (other.bytes_ == 0) return;
  if (bytes_ == 0) budget_ = other.budget_;
  assert(budget_ == other.budget_);
  bytes_ += std::exchange(other.bytes_, 0);
}

void ReplyRoom::resize(ReplyBudget& budget, std::size_t bytes) noexcept {
  if (bytes_ == 0) budget_ = &budget;
  assert(budget_ == &budget);
  if (bytes > bytes_) {
    budget.take_making_room(bytes - bytes_);
  } else if (bytes < bytes_) {
    budget.give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
}

void ReplyRoom::give_back() noexcept { budget_->give_back(std::exchange(bytes_, 0)); }

// The bytes are not given back to the budget; the caller accounts for them from here on.
std::size_t ReplyRoom::surrender() noexcept { return std::exchange(bytes_, 0); }

}  // namespace vantor::replies
