/*
 * Ends a socket readiness wait by cancelling the socket. The timer's handler records when it
 * fired, and a wake sets woken; either one cancels only while State::waiting holds. The destructor
 * clears waiting before cancelling the timer, so a handler already queued finds it false and
 * leaves the socket alone. The shared State keeps those handlers valid after the WatchedWait is
 * gone.
 */
#include "server/http/watched_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantor::server::http::detail {

namespace asio = boost::asio;

WatchedWait::WatchedWait(asio::ip::tcp::socket& socket, Clock::time_point deadline)
    : socket_(socket), state_(std::make_shared<State>()), timer_(socket.get_executor(), deadline) {
  timer_.async_wait([state = state_, &socket](boost::system::error_code ec) {
    if (ec || !state->waiting) return;
    state->timed_out = Clock::now();
    cancel(socket);
  });
}

WatchedWait::~WatchedWait() {
  state_->waiting = false;
  timer_.cancel();
}

void WatchedWait::cancel(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

asio::awaitable<boost::system::error_code> WatchedWait::until_ready(asio::socket_base::wait_type type) {
  auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void WatchedWait::wake(State& state, asio::ip::tcp::socket& socket) {
  if (!state.waiting) return;
  state.woken = true;
  cancel(socket);
}

void WatchedWait::wake_here() { wake(*state_, socket_); }

std::function<void()> WatchedWait::waker() const {
  // The wake is posted to the socket's executor, so waiting is read and the socket cancelled on
  // the socket's own thread.
  return [state = state_, &socket = socket_, executor = socket_.get_executor()] {
    asio::post(executor, [state, &socket] { wake(*state, socket); });
  };
}

}  // namespace vantor::server::http::detail
