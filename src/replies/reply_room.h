// The room one reply holds of the reply budget, handed on with it: from the connection that
// receives its message, to the handler that renders it, to the writer that gives it back once the
// client has taken the reply. Every byte has one owner at a time; an owner that ends gives back
// what it holds.
#pragma once

#include <cstddef>

namespace vantor::replies {

class ReplyBudget;

class ReplyRoom {
 public:
  ReplyRoom() = default;
  // Owns `bytes` of `budget`, taken already.
  ReplyRoom(ReplyBudget& budget, std::size_t bytes) noexcept : budget_(&budget), bytes_(bytes) {}
  ReplyRoom(ReplyRoom&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
  ReplyRoom& operator=(ReplyRoom&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  ~ReplyRoom() { release(); }

  std::size_t bytes() const { return bytes_; }
  ReplyBudget* budget() const { return budget_; }

  // Adds what `other` holds to this room (both of one budget, or this one empty); `other` holds
  // nothing after.
  void add(ReplyRoom&& other) noexcept;
  // Holds exactly `bytes` of `budget`: gives back what it holds beyond them, or takes what it
  // lacks whatever is left (the reply it counts is made), making room among the waiting replies as
  // far as they give way (ReplyBudget::take_making_room).
  void resize(ReplyBudget& budget, std::size_t bytes) noexcept;
  void release() noexcept {
    if (bytes_ > 0) give_back();
  }
  // Hands what it holds to the caller, who owns those bytes from then on: it holds nothing after.
  std::size_t surrender() noexcept;

 private:
  void give_back() noexcept;

  ReplyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace vantor::replies
