// One budget for the request body bytes that the whole process holds in memory while clients send
// them, so that many slow or inflating bodies cannot grow the process without bound: a share of
// it for each worker, and a pool beyond the shares that every worker draws on.
//
// Every byte taken from it has one owner at a time: a lease (a body's buffers), a decoder's meter
// (its state, tables and window), or, for the instant between a holder's giving way and the lease
// that asked for the room, the worker that makes room (holders.h), on its own thread and without
// waiting for anything. Each gives back what it owns on every way out: its end, a refusal, a
// cancellation, an exception.
#pragma once

#include "server/http/memory/quota.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::server::http::memory {

// A body that would take the process past its budget is refused with 503 and this text.
inline constexpr std::string_view kNoMemoryForPayload = "no memory left for the payload, try again later";

// The bytes of request bodies held in memory: one worker's side of the server's budget, or a budget
// alone (readers outside a server, tests). A worker owns a share of the server's budget, which no
// other worker's bodies can take, and beyond it draws on a pool that every worker shares: bodies
// that hold memory on one worker (as many as a client may send there) never leave another without
// room, while one worker may still hold far more than its share. Room is made among a worker's own
// holders only (holders.h), so a worker's own share is always room its bodies can make.
//
// Touched on its worker's thread; the count is atomic all the same, so that any thread may read it.
class BodyBudget {
 public:
  // A budget alone: `limit` bytes, all its own.
  explicit BodyBudget(std::uint64_t limit) : share_(limit), pool_(nullptr), whole_(limit) {}
  // A worker's: `share` bytes of its own, and what it takes beyond them from `pool`; `whole` is
  // the server's budget in all (the shares of every worker and the pool).
  BodyBudget(std::uint64_t share, Quota& pool, std::uint64_t whole) : share_(share), pool_(&pool), whole_(whole) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `amount`; false (and nothing taken) when that would pass the share and the pool.
  bool take(std::uint64_t amount) noexcept;
  // Takes as much of `amount` as the share and the pool leave; what it took.
  std::uint64_t take_up_to(std::uint64_t amount) noexcept;
  void give_back(std::uint64_t amount) noexcept;

  // What this budget holds.
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  // What it could take now: what is left of its share and of the pool.
  std::uint64_t room() const noexcept;
  // The most it may hold: its share and the whole pool.
  std::uint64_t limit() const { return share_ + (pool_ != nullptr ? pool_->limit() : 0); }
  // The server's budget in all, of which this is a side.
  std::uint64_t whole() const { return whole_; }

 private:
  // What `used` bytes take of the pool.
  std::uint64_t beyond_share(std::uint64_t used) const { return used > share_ ? used - share_ : 0; }

  const std::uint64_t share_;
  Quota* const pool_;
  const std::uint64_t whole_;
  std::atomic<std::uint64_t> used_{0};
};

// The room that a buffer of `room` bytes, growing with the bytes received, is given for `arrived`
// bytes in all (more than it has room for): what they need, rounded up to a small block, and at
// least half again its room and a small block, up to a page, so that a trickle is not copied anew
// for every few bytes. Never more than a page beyond the bytes that came: a client holds
// memory for what it has sent, not for what it announces.
std::size_t room_for_arrived(std::size_t room, std::size_t arrived);

// The heap memory of a string: nothing while its bytes fit inside the string object itself.
inline std::size_t heap_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// What a body asks the budget's room for, when the budget is full (see holders.h).
enum class Need : std::uint8_t {
  kHeld,     // room it keeps while it waits for its client's next bytes (a JSON body's growth)
  kPassing,  // room for bytes that have come, given back before it waits for its client again
             // (a read piece, a decoded step): it waits for nobody
};

// Room made in the budget for a body that it refused, as slower holders give way (holders.h).
class BodyRoom {
 public:
  // Takes all of `bytes` of the budget for the caller, who owns them from then on; false, with
  // nothing taken and nobody made to give way, when no room can be made. Never throws: a C
  // library's allocator may be what asks.
  virtual bool make_room(std::size_t bytes, Need need) noexcept = 0;

 protected:
  BodyRoom() = default;
  BodyRoom(const BodyRoom&) = default;
  BodyRoom& operator=(const BodyRoom&) = default;
  ~BodyRoom() = default;
};

// Bytes of the budget that something holds for a body and can give up at once (a decoder's
// state, tables and window), so that a holder that gives way frees all it holds (holders.h).
class HeldBudget {
 public:
  virtual std::size_t budget_held() const = 0;
  // Gives up what it holds of the budget to the caller, who owns those bytes from then on (they
  // are not given back to the budget); it takes nothing more of it.
  virtual std::size_t surrender_budget() noexcept = 0;

 protected:
  HeldBudget() = default;
  HeldBudget(const HeldBudget&) = default;
  HeldBudget& operator=(const HeldBudget&) = default;
  ~HeldBudget() = default;
};

// What one body holds of a budget, given back at the end of its life (a request's lease ends when
// its handler has finished with the body). Without a budget (readers outside a server) every size
// is granted. With a room (none: a full budget refuses), a size the budget refuses is asked of it.
class BodyBudgetLease {
 public:
  explicit BodyBudgetLease(BodyBudget* budget, BodyRoom* room = nullptr) : budget_(budget), room_(room) {}
  ~BodyBudgetLease() {
    if (budget_ != nullptr) budget_->give_back(held_);
  }
  BodyBudgetLease(const BodyBudgetLease&) = delete;
  BodyBudgetLease& operator=(const BodyBudgetLease&) = delete;

  // Makes the lease cover `total` bytes in all (it never shrinks); false when neither the budget
  // nor its room can. When its room was made (others gave way), it covers as much of `keep` (what
  // the body will need, its whole length) as is free then: what they freed stays the body's,
  // rather than going to whichever body asks next while this one reads on.
  bool cover(std::size_t total, Need need = Need::kHeld, std::size_t keep = 0);
  // Makes the lease cover exactly `total` bytes, giving back what it held beyond them: for
  // buffers that shrink again once drained. False (the lease unchanged) when neither the budget
  // nor its room can.
  bool hold(std::size_t total, Need need = Need::kHeld);
  // Gives back everything: the body's memory is gone.
  void release() { hold(0); }
  // Gives up what it holds of the budget to the caller, who owns those bytes from then on (a holder
  // giving way to another body): the lease holds nothing, and covers nothing more. Without a budget
  // it held none of it: nothing.
  std::size_t surrender() noexcept;
  std::size_t held() const { return held_; }

 private:
  BodyBudget* budget_;
  BodyRoom* room_;
  std::size_t held_ = 0;
  bool surrendered_ = false;
};

}  // namespace vantor::server::http::memory
