#include "server/http/reply_wait.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <utility>

namespace vantor::server::http::detail {

ReplyWait::ReplyWait(replies::ReplyBudget& budget, replies::ReplyRoom& room, int socket, std::uint64_t length,
                     std::uint64_t written, replies::Clock::time_point began, replies::Clock::time_point deadline,
                     std::function<void()> wake)
    : budget_(budget),
      room_(room),
      held_(room.surrender()),
      socket_(socket),
      length_(length),
      written_(written),
      began_(began),
      deadline_(deadline),
      wake_(std::move(wake)) {
  budget_.add(*this);
}

void ReplyWait::settle() {
  settled_taken_.store(client_took(), std::memory_order_relaxed);
  settled_.store(true, std::memory_order_release);
}

ReplyWait::~ReplyWait() {
  budget_.remove(*this);
  // Out of the list, nobody else takes it: what it holds goes back to the reply's room.
  if (const std::size_t held = held_.exchange(0); held > 0) room_.add(replies::ReplyRoom(budget_, held));
}

void ReplyWait::keep_only(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_acquire);
  // Should it give way meanwhile, what it held is the asker's: nothing goes back here then.
  while (held > bytes && !held_.compare_exchange_weak(held, bytes, std::memory_order_acq_rel)) {
  }
  if (held > bytes) budget_.give_back(held - bytes);
}

std::uint64_t ReplyWait::client_took() const {
  // SIOCOUTQ: what the socket holds unacknowledged or unsent. When it holds more than this reply
  // (the end of a previous one), the client has taken none of this one; should the kernel not
  // say, all that the socket took counts.
  int queued = 0;
  if (::ioctl(socket_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  const auto holds = static_cast<std::uint64_t>(queued);
  return written > holds ? written - holds : 0;
}

replies::ReplyProgress ReplyWait::progress(replies::Clock::time_point now) const {
  const std::uint64_t took = client_took();
  const bool settled = settled_.load(std::memory_order_acquire);
  const std::uint64_t before = settled_taken_.load(std::memory_order_relaxed);
  pollfd writable{socket_, POLLOUT, 0};
  return {.began = settled ? began_ : now,
          .deadline = deadline_,
          .rest = length_ > took ? length_ - took : 0,
          .taken = settled && took > before ? took - before : 0,
          .writable = ::poll(&writable, 1, 0) > 0 && (writable.revents & POLLOUT) != 0};
}

std::size_t ReplyWait::give_way() noexcept {
  gave_way_.store(true, std::memory_order_release);
  try {
    wake_();
  } catch (...) {
    // Not woken now (out of memory), the writer finds it at its next wake-up: its socket taking
    // more, or its write limit.
  }
  return held_.exchange(0, std::memory_order_acq_rel);
}

}  // namespace vantor::server::http::detail
