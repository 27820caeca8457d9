#include "tcp_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TcpRelay::State {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t target_port = 0;
  // Only on the relay's thread. Pumps wait on `thawed` while frozen; thaw() cancels the wait.
  bool frozen = false;
  asio::steady_timer thawed{context, asio::steady_timer::time_point::max()};
  // Every socket of a relayed connection, to cut them all at a thaw.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  std::thread thread;

  asio::awaitable<void> wait_until_thawed() {
    while (frozen) {
      boost::system::error_code ignored;
      co_await thawed.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
};

namespace {

// Copies one direction until either side ends; then both sockets close, which ends the other.
asio::awaitable<void> pump(TcpRelay::State* state, std::shared_ptr<tcp::socket> from,
                           std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buffer{};
  boost::system::error_code error;
  for (;;) {
    co_await state->wait_until_thawed();
    const std::size_t n =
        co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    co_await state->wait_until_thawed();
    co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
  }
  from->close(error);
  to->close(error);
}

asio::awaitable<void> relay(TcpRelay::State* state, std::shared_ptr<tcp::socket> client) {
  auto upstream = std::make_shared<tcp::socket>(state->context);
  state->sockets.push_back(client);
  state->sockets.push_back(upstream);
  boost::system::error_code error;
  co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), state->target_port),
                                   asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  asio::co_spawn(state->context, pump(state, client, upstream), asio::detached);
  asio::co_spawn(state->context, pump(state, upstream, client), asio::detached);
}

asio::awaitable<void> accept(TcpRelay::State* state) {
  for (;;) {
    auto client = std::make_shared<tcp::socket>(state->context);
    boost::system::error_code error;
    co_await state->acceptor.async_accept(*client, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    asio::co_spawn(state->context, relay(state, client), asio::detached);
  }
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target_port) : state_(std::make_unique<State>()) {
  state_->target_port = target_port;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->context, accept(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

TcpRelay::~TcpRelay() {
  state_->context.stop();
  state_->thread.join();
}

std::string TcpRelay::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Both wait until the relay's thread has taken the change: nothing is forwarded after freeze()
// returns, and the connections that lived through the freeze are cut when thaw() returns, as by a
// service that was restarted: what waited in them is never delivered, so no stale call reaches the
// service after its client has given it up.
void TcpRelay::freeze() {
  std::promise<void> done;
  asio::post(state_->context, [state = state_.get(), &done] {
    state->frozen = true;
    done.set_value();
  });
  done.get_future().wait();
}

void TcpRelay::thaw() {
  std::promise<void> done;
  asio::post(state_->context, [state = state_.get(), &done] {
    state->frozen = false;
    for (const auto& weak : std::exchange(state->sockets, {})) {
      boost::system::error_code ignored;
      if (const auto socket = weak.lock()) socket->close(ignored);
    }
    state->thawed.cancel();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace vantor::fakes
