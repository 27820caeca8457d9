// A whole reply's wait for its client to take the rest of it, while it holds its room of the reply
// budget: among the budget's waiting replies for as long as it waits, so that a reply that needs
// room may make it give way (replies/waiting_reply.h says when). Internal to the HTTP layer.
#pragma once

#include "replies/reply_budget.h"
#include "replies/reply_room.h"
#include "replies/waiting_reply.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace vantor::server::http::detail {

class ReplyWait final : public replies::WaitingReply {
 public:
  // Holds what `room` holds until the wait ends, and then hands it back to `room` (unless it gave
  // way). `socket`: the descriptor of the reply's connection, which outlives the wait. `length`:
  // the reply's bytes, of which the socket took `written` before it began to wait, at `began`;
  // `deadline`: its write limit. `wake` runs, on any thread, when it gives way: it must make the
  // writer look at gave_way() soon, on the writer's own thread.
  ReplyWait(replies::ReplyBudget& budget, replies::ReplyRoom& room, int socket, std::uint64_t length,
            std::uint64_t written, replies::Clock::time_point began, replies::Clock::time_point deadline,
            std::function<void()> wake);
  ~ReplyWait() override;
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;

  // The socket took `bytes` more of the reply.
  void took(std::uint64_t bytes) { written_.fetch_add(bytes, std::memory_order_relaxed); }
  // It gave way to a reply that needed its room: it holds none, and ends as its write limit ends it.
  bool gave_way() const { return gave_way_.load(std::memory_order_acquire); }
  // The writer keeps only `bytes` of the reply now: what it holds beyond them goes back.
  void keep_only(std::size_t bytes);
  // The reply has waited replies::kSettle: what its client takes from now on is its pace. Until
  // then (its worker may be late to say so) it is taken for a reply that has just begun to wait.
  void settle();

  // replies::WaitingReply: what its socket tells of its client (ioctl and poll, in the .cpp).
  std::size_t held() const override { return held_.load(std::memory_order_acquire); }
  replies::ReplyProgress progress(replies::Clock::time_point now) const override;
  std::size_t give_way() noexcept override;

 private:
  // What the reply's client has taken of it: what the socket took, less what the kernel holds of
  // it unacknowledged or unsent.
  std::uint64_t client_took() const;

  replies::ReplyBudget& budget_;
  replies::ReplyRoom& room_;
  std::atomic<std::size_t> held_;  // given way: none
  const int socket_;
  const std::uint64_t length_;
  std::atomic<std::uint64_t> written_;
  std::atomic<std::uint64_t> settled_taken_{0};  // what its client had taken when it settled
  std::atomic<bool> settled_{false};
  const replies::Clock::time_point began_;
  const replies::Clock::time_point deadline_;
  std::function<void()> wake_;
  std::atomic<bool> gave_way_{false};
};

}  // namespace vantor::server::http::detail
