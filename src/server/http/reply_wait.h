// A whole reply's wait for its client to take the rest of it, while it holds of the reply budget:
// among its worker's waiting replies for as long as it waits, so that a reply that needs room may
// make it give way (memory/holders.h). Internal to the HTTP layer.
//
// A reply keeps its room while, at the pace its client has taken it so far, the rest would be
// taken before its time limit; otherwise it would lose its connection anyway, and it gives way to
// a reply that needs room. Its pace is what its socket has sent of it (taken from the reply, less
// what the kernel still holds unsent) over the time since it began: the kernel sends no faster
// than its client reads, by the window the client's receive buffer leaves. (What the socket
// took is no pace: on loopback it takes 2.8 MB of a 3 MB reply at once, behind a receive buffer of
// 4 KiB that is never read.) Its window is the time left before its time limit. A reply whose
// socket can take more now is passed over: its client has read, and it is about to write.
#pragma once

#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace vantor::server::http::detail {

class ReplyWait final : public memory::Holder {
 public:
  // `room` holds the reply's head and body; `socket` is its connection's; both outlive the wait.
  // `length`: the reply's bytes, of which the socket took `taken` before it began to wait, since
  // `began`; `deadline`: its time limit. `end_wait` ends the wait as its time limit would.
  ReplyWait(memory::Holders& holders, memory::BodyBudgetLease& room, boost::asio::ip::tcp::socket& socket,
            std::uint64_t length, std::uint64_t taken, Clock::time_point began, Clock::time_point deadline,
            std::function<void()> end_wait)
      : room_(room), socket_(socket.native_handle()), length_(length), taken_(taken), began_(began), deadline_(deadline),
        end_wait_(std::move(end_wait)) {
    holders.add(*this);
  }
  ~ReplyWait() override { memory::Holders::remove(*this); }
  ReplyWait(const ReplyWait&) = delete;
  ReplyWait& operator=(const ReplyWait&) = delete;

  // The socket took `bytes` more of the reply.
  void took(std::uint64_t bytes) { taken_ += bytes; }

  std::size_t held() const override { return room_.held(); }
  memory::Pace pace(Clock::time_point now) const override {
    using std::chrono::microseconds;
    constexpr std::uint64_t kPerSecond = 1'000'000;
    const auto since = std::chrono::duration_cast<microseconds>(now - began_).count();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
    return {sent() * kPerSecond / static_cast<std::uint64_t>(std::max<microseconds::rep>(since, 1)),
            std::max(left, std::chrono::milliseconds(0))};
  }
  // What its client has yet to take.
  std::uint64_t to_come() const override { return length_ - sent(); }
  bool bytes_waiting() const override {
    pollfd writable{socket_, POLLOUT, 0};
    return ::poll(&writable, 1, 0) > 0 && (writable.revents & POLLOUT) != 0;
  }
  // The room goes to the reply that asked, at once; the writer, woken as by its time limit, ends
  // the connection.
  std::size_t give_way() noexcept override {
    const std::size_t freed = room_.surrender();
    end_wait_();
    return freed;
  }

 private:
  // What the socket has sent of the reply: what it took, less what it holds unsent (all of it a
  // previous reply's, when it holds more; all it took, should the kernel not say).
  std::uint64_t sent() const {
    int unsent = 0;
    if (::ioctl(socket_, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) unsent = 0;
    const auto holds = static_cast<std::uint64_t>(unsent);
    return taken_ > holds ? taken_ - holds : 0;
  }

  memory::BodyBudgetLease& room_;
  const int socket_;  // its descriptor
  const std::uint64_t length_;
  std::uint64_t taken_;
  const Clock::time_point began_;
  const Clock::time_point deadline_;
  std::function<void()> end_wait_;
};

// Room for a reply that must wait, made among its worker's waiting replies: they give way to it
// as to a body whose bytes have all come (it waits for nobody: it is all there).
class ReplyRoom final : public memory::BodyRoom {
 public:
  ReplyRoom(memory::BodyBudget& budget, memory::Holders& holders) : budget_(budget), holders_(holders) {}

  bool make_room(std::size_t bytes, memory::Need) noexcept override {
    memory::Asker asker;
    asker.waits_for_nobody = true;
    asker.holding = bytes;
    return holders_.make_room(budget_, bytes, asker, memory::Holder::Clock::now()).taken;
  }

 private:
  memory::BodyBudget& budget_;
  memory::Holders& holders_;
};

}  // namespace vantor::server::http::detail
