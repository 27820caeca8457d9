// One budget for whole replies (every reply but a download and a WebSocket stream), from the first
// byte of a reply's message from the user service to the last byte its client takes: a reply's
// room is taken as its message's length prefix arrives (the gRPC client's connection), goes with
// the message to the handler that renders it, and is held by the reply until its client has taken
// all of it (the HTTP server's writer), its length then that of the reply. Clients that ask for
// large replies and read nothing hold no more than the budget, and a reply that finds none waits
// for it before its message is received, rather than after it was made.
//
// The budget is the whole server's, shared by every thread: the counts are atomic, and the waiting
// replies that may give way are kept under a lock, so that room for a reply is made among all of
// them, whichever worker serves them.
#pragma once

#include "replies/waiting_reply.h"

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vantor::replies {

class ReplyBudget {
 public:
  explicit ReplyBudget(std::uint64_t limit) : limit_(limit) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Takes `bytes` when they fit under the limit, or when nothing is taken (a reply larger than the
  // budget has room alone); false, with nothing taken, otherwise.
  bool take(std::size_t bytes) noexcept;
  // Takes `bytes` whether they fit or not: what they count is in memory already.
  void take_anyway(std::size_t bytes) noexcept;
  void give_back(std::size_t bytes) noexcept;
  // Takes `bytes` for the caller: what is free, and what waiting replies that give way free (see
  // waiting_reply.h), chosen before any gives way. False, with nothing taken and nobody made to
  // give way, when they would free too little.
  bool make_room(std::size_t bytes, Clock::time_point now) noexcept;
  // Takes `bytes` for the caller whatever is left, for bytes in memory already (a reply rendered,
  // a message received whole): what is free, what waiting replies that give way free, as far as
  // they go towards the budget, and the rest anyway.
  void take_making_room(std::size_t bytes) noexcept;

  // Who waits for room is told when some frees: after call_when_freed(), `wake` runs once, on the
  // thread that next gives room back, with no lock of the budget held. Set before the budget is
  // shared; it must not throw.
  void on_freed(std::function<void()> wake) { wake_ = std::move(wake); }
  void call_when_freed() noexcept { wake_armed_.store(true, std::memory_order_release); }

  // The replies that wait for their clients holding room, among which room is made.
  void add(WaitingReply& reply);
  void remove(WaitingReply& reply);

  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  void wake_if_armed() noexcept;
  // Makes waiting replies give way, as few as free `bytes` beyond what is free (or all that would,
  // with `as_far_as_they_go`); what they freed, now the caller's. Nobody gives way when they would
  // free too little, unless `as_far_as_they_go`.
  std::size_t free_up(std::size_t bytes, Clock::time_point now, bool as_far_as_they_go) noexcept;
  // Gives the caller `bytes`, of which `freed` were freed for it.
  void hand_over(std::size_t bytes, std::size_t freed) noexcept;

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::function<void()> wake_;
  std::atomic<bool> wake_armed_{false};
  std::mutex mutex_;  // the waiting replies, and room made among them
  boost::intrusive::list<WaitingReply,
                         boost::intrusive::member_hook<WaitingReply, boost::intrusive::list_member_hook<>,
                                                       &WaitingReply::hook_>,
                         boost::intrusive::constant_time_size<false>>
      waiting_;
};

}  // namespace vantor::replies
