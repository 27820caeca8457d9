#include "tcp_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The socket buffers of a small link (the kernel doubles what it is given, and keeps a minimum).
constexpr int kSmallBuffer = 4096;
// A rate is kept by forwarding this share of a second's bytes at a time.
constexpr std::size_t kStepsPerSecond = 20;

enum class Stop { kNone, kFreeze, kSwallow, kBlackHole };

}  // namespace

struct TcpRelay::State {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t target_port = 0;
  Link link;
  // Only on the relay's thread. Pumps wait on `thawed` while stopped; thaw() cancels the wait.
  Stop stop = Stop::kNone;
  asio::steady_timer thawed{context, asio::steady_timer::time_point::max()};
  // Every socket of a relayed connection, to cut them all at a thaw; the client's sides apart,
  // to shrink their buffers for a black hole.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  std::vector<std::weak_ptr<tcp::socket>> client_sockets;
  std::thread thread;

  // Whether the pump towards the service (or back) must wait: it reads nothing then. A swallowing
  // relay reads what the client sends (and drops it).
  [[nodiscard]] bool holds(bool to_service) const {
    return stop == Stop::kFreeze || stop == Stop::kBlackHole || (stop == Stop::kSwallow && !to_service);
  }

  asio::awaitable<void> wait_while_held(bool to_service) {
    while (holds(to_service)) co_await thawed.async_wait(kTuple);
  }

  void set_stop(Stop how) {
    stop = how;
    if (how == Stop::kBlackHole) {
      for (const auto& weak : client_sockets) {
        boost::system::error_code ignored;
        if (const auto socket = weak.lock()) socket->set_option(tcp::socket::receive_buffer_size(1), ignored);
      }
    }
  }
};

namespace {

void make_small(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::receive_buffer_size(kSmallBuffer), ignored);
  socket.set_option(tcp::socket::send_buffer_size(kSmallBuffer), ignored);
}

// Copies one direction until either side ends; then both sockets close, which ends the other. With
// a rate, it reads only what it may forward in the next step, and waits out each step.
asio::awaitable<void> pump(TcpRelay::State* state, std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                           bool to_service) {
  const std::size_t rate = to_service ? state->link.to_service_rate : state->link.to_client_rate;
  std::array<char, 16384> buffer{};
  const std::size_t step = rate == 0 ? buffer.size() : std::clamp<std::size_t>(rate / kStepsPerSecond, 1, buffer.size());
  asio::steady_timer pace(state->context);
  Clock::time_point next = Clock::now();
  const asio::mutable_buffer room(buffer.data(), step);
  for (;;) {
    co_await state->wait_while_held(to_service);
    // A swallowing relay takes everything in at once.
    if (rate != 0 && state->stop != Stop::kSwallow) {
      pace.expires_at(next);
      co_await pace.async_wait(kTuple);
    }
    const auto [read_error, n] = co_await from->async_read_some(room, kTuple);
    if (read_error) break;
    if (state->stop == Stop::kSwallow) continue;
    co_await state->wait_while_held(to_service);
    const asio::const_buffer data(buffer.data(), n);
    const auto [write_error, written] = co_await asio::async_write(*to, data, kTuple);
    if (write_error) break;
    if (rate != 0) {
      const auto spent = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(n) / static_cast<double>(rate)));
      next = std::max(next, Clock::now() - spent) + spent;
    }
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

asio::awaitable<void> relay(TcpRelay::State* state, std::shared_ptr<tcp::socket> client) {
  auto upstream = std::make_shared<tcp::socket>(state->context);
  state->sockets.push_back(client);
  state->sockets.push_back(upstream);
  state->client_sockets.push_back(client);
  if (state->link.small_buffers) {
    boost::system::error_code error;
    upstream->open(tcp::v4(), error);
    if (error) co_return;
    make_small(*upstream);  // before the handshake, which settles the window scale
  }
  const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), state->target_port);
  const auto [error] = co_await upstream->async_connect(target, kTuple);
  if (error) co_return;
  if (state->link.small_buffers) make_small(*client);
  asio::co_spawn(state->context, pump(state, client, upstream, true), asio::detached);
  asio::co_spawn(state->context, pump(state, upstream, client, false), asio::detached);
}

asio::awaitable<void> accept(TcpRelay::State* state) {
  for (;;) {
    auto client = std::make_shared<tcp::socket>(state->context);
    const auto [error] = co_await state->acceptor.async_accept(*client, kTuple);
    if (error) co_return;
    asio::co_spawn(state->context, relay(state, client), asio::detached);
  }
}

// Runs `change` on the relay's thread and waits until it has.
template <class Change>
void on_relay_thread(TcpRelay::State& state, Change change) {
  std::promise<void> done;
  asio::post(state.context, [&state, &change, &done] {
    change(state);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace

TcpRelay::TcpRelay(std::uint16_t target_port) : TcpRelay(target_port, Link{}) {}

TcpRelay::TcpRelay(std::uint16_t target_port, Link link) : state_(std::make_unique<State>()) {
  state_->target_port = target_port;
  state_->link = link;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  // Accepted sockets take the listener's buffers, and their window scale from it.
  if (link.small_buffers) state_->acceptor.set_option(tcp::socket::receive_buffer_size(kSmallBuffer));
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

// Each waits until the relay's thread has taken the change: nothing is forwarded after a stop
// returns, and the connections that lived through it are cut when thaw() returns, as by a service
// that was restarted: what waited in them is never delivered, so no stale call reaches the service
// after its client has given it up.
void TcpRelay::freeze() {
  on_relay_thread(*state_, [](State& state) { state.set_stop(Stop::kFreeze); });
}

void TcpRelay::swallow() {
  on_relay_thread(*state_, [](State& state) { state.set_stop(Stop::kSwallow); });
}

void TcpRelay::black_hole() {
  on_relay_thread(*state_, [](State& state) { state.set_stop(Stop::kBlackHole); });
}

void TcpRelay::thaw() {
  on_relay_thread(*state_, [](State& state) {
    state.stop = Stop::kNone;
    state.client_sockets.clear();
    for (const auto& weak : std::exchange(state.sockets, {})) {
      boost::system::error_code ignored;
      if (const auto socket = weak.lock()) socket->close(ignored);
    }
    state.thawed.cancel();
  });
}

}  // namespace vantor::fakes
