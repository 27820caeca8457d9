// Lets an io_context's thread be woken by a channel socket that its io_context does not own.
//
// An Asio socket stays registered with its io_context's epoll set for its whole life, so the
// thread that runs that io_context is woken by every reply, whoever is to read it. A waker is a
// small epoll set of its own (its interest set) that one io_context watches; a socket's read
// interest is moved between wakers (the channel thread's and those of calling threads) with two
// epoll_ctl calls, and a thread whose waker holds no socket is never woken by its traffic. So
// the calling thread that waits for the only call on a quiet channel can read the reply itself.
//
// Sockets go into an interest set edge-triggered: whoever is woken reads until the socket is
// drained (until a read finds nothing), and a socket added while it has data waiting wakes its
// new waker at once. The wait on the interest set never keeps its io_context's run() from returning.
//
// The "Thread:" tags are those of channel_core.h; the session lock is the lock that the target
// guards its sockets with.
#pragma once

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace vantor::grpc::detail {

class SocketWaker {
 public:
  // Told when a waker's interest set has something ready, and when a waker is gone because its
  // io_context is being destroyed.
  class Target {
   public:
    // --- Thread: waker's thread. ---
    virtual void on_wake(SocketWaker& waker) = 0;
    virtual void on_lost(SocketWaker& waker) = 0;

   protected:
    ~Target() = default;
  };

  // --- Thread: any thread. ---
  // Starts watching the interest set on `context`; null when descriptors run out. The target
  // may go before the io_context does.
  static std::shared_ptr<SocketWaker> make(boost::asio::io_context& context, std::weak_ptr<Target> target);
  // For a target that owns `context` and outlives its running: told of wakes, never of its loss.
  static std::shared_ptr<SocketWaker> make_owned(boost::asio::io_context& context, Target& owner);
  ~SocketWaker();
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;

  // Whether the io_context is gone: nothing will wake this waker again.
  [[nodiscard]] bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }
  // The target is going away: the wait ends, and with it the waker (the io_context may still run).
  void retire() noexcept;

  // --- Thread: any thread, session lock held. ---
  // Sets the events (EPOLLIN, EPOLLOUT or both; 0 to remove) that wake this waker for `socket`,
  // given those set before. False when epoll refuses (out of memory) or the waker is gone.
  bool watch(int socket, std::uint32_t events, std::uint32_t before) noexcept;

 private:
  // The standing wait on the interest set (socket_waker.cpp).
  struct Wait;
  // --- Thread: any thread. ---
  SocketWaker(int interest, int retire_event, Target* own_target, std::weak_ptr<Target> target);
  static std::shared_ptr<SocketWaker> make(boost::asio::io_context& context, Target* own_target,
                                           std::weak_ptr<Target> target);
  // --- Thread: waker's thread. ---
  // The io_context is gone, or its wait failed: tells the target (unless it owns the io_context).
  void lost() noexcept;

  // Fixed at construction, or atomic: any thread.
  const int interest_;      // the epoll set
  const int retire_event_;  // an eventfd in the set, signalled by retire()
  Target* const own_target_;  // or
  const std::weak_ptr<Target> target_;
  std::atomic<bool> started_{false};  // its first wait is under way
  std::atomic<bool> retired_{false};
  std::atomic<bool> gone_{false};
};

}  // namespace vantor::grpc::detail
