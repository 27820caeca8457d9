// One budget for the request body bytes that the whole process holds in memory while clients send
// them, so that many slow or inflating bodies cannot grow the process without bound. Shared by
// every worker thread.
#pragma once

#include "server/http/memory/quota.h"

#include <cstddef>
#include <string_view>

namespace vantor::server::http::memory {

// A body that would take the process past its budget is refused with 503 and this text.
inline constexpr std::string_view kNoMemoryForPayload = "no memory left for the payload, try again later";

// The bytes of request bodies held in memory by the whole process.
using BodyBudget = Quota;

// The room that a buffer of `room` bytes, growing with the bytes received, is given for `arrived`
// bytes in all (more than it has room for): what they need, rounded up to a small block, and at
// least half again its room and a small block, up to a page, so that a trickle is not copied anew
// for every few bytes. Never more than a page beyond the bytes that came: a client holds
// memory for what it has sent, not for what it announces.
std::size_t room_for_arrived(std::size_t room, std::size_t arrived);

// What one body holds of a budget, given back at the end of its life (a request's lease ends when
// its handler has finished with the body). Without a budget (readers outside a server) every size
// is granted.
class BodyBudgetLease {
 public:
  explicit BodyBudgetLease(BodyBudget* budget) : budget_(budget) {}
  ~BodyBudgetLease() {
    if (budget_ != nullptr) budget_->give_back(held_);
  }
  BodyBudgetLease(const BodyBudgetLease&) = delete;
  BodyBudgetLease& operator=(const BodyBudgetLease&) = delete;

  // Makes the lease cover `total` bytes in all (it never shrinks); false when the budget cannot.
  bool cover(std::size_t total);
  // Makes the lease cover exactly `total` bytes, giving back what it held beyond them: for
  // buffers that shrink again once drained. False (the lease unchanged) when the budget cannot.
  bool hold(std::size_t total);
  // Gives back everything: the body's memory is gone.
  void release() { hold(0); }
  // Holds `taken` bytes more that were taken from the budget for it (room made for it).
  void adopt(std::size_t taken) { held_ += taken; }
  std::size_t held() const { return held_; }
  // What the last cover or hold that the budget refused asked beyond what the lease held: the
  // room to be made for it (see holders.h).
  std::size_t lacking() const { return lacking_; }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
  std::size_t lacking_ = 0;
};

}  // namespace vantor::server::http::memory
