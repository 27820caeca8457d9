// A wait for a connection's socket to become readable or writable that a time limit, or a wake
// from any thread, ends early: the waits of a body for its client's bytes and of a reply for its
// client to take more. Internal to the HTTP layer.
//
// The timer's handler and a wake may run after the wait has ended (and the connection gone): they
// share only a small state with the waiter, and touch the socket only while it still waits, on the
// socket's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vantor::server::http::detail {

class WatchedWait {
 public:
  using Clock = std::chrono::steady_clock;

  // The wait ends at `deadline` unless it ends before. `socket` outlives the WatchedWait.
  WatchedWait(boost::asio::ip::tcp::socket& socket, Clock::time_point deadline);
  ~WatchedWait();
  WatchedWait(const WatchedWait&) = delete;
  WatchedWait& operator=(const WatchedWait&) = delete;

  // Waits until the socket is ready for `type`, or the wait is ended: the wait's error then
  // (operation_aborted). Look at timed_out() and woken() after every wake-up: the time limit may
  // pass, or a wake come, while a wake-up that found the socket ready waits in the worker's queue,
  // which no cancel reaches.
  boost::asio::awaitable<boost::system::error_code> until_ready(boost::asio::socket_base::wait_type type);
  // When the time limit ended it: the time its timer fired.
  std::optional<Clock::time_point> timed_out() const { return state_->timed_out; }
  // Whether a wake ended it.
  bool woken() const { return state_->woken; }
  // Ends the wait from the socket's own thread.
  void wake_here();
  // Ends the wait from any thread: posts to the socket's executor. Safe to call after the wait has
  // ended, and after the WatchedWait is gone.
  std::function<void()> waker() const;

 private:
  struct State {
    bool waiting = true;
    std::optional<Clock::time_point> timed_out;
    bool woken = false;
  };
  static void cancel(boost::asio::ip::tcp::socket& socket);
  // Ends the wait, unless it has ended: on the socket's own thread.
  static void wake(State& state, boost::asio::ip::tcp::socket& socket);

  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace vantor::server::http::detail
