#include "server/http/server.h"

#include "server/http/connection.h"
#include "server/http/descriptors.h"
#include "log/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantor::server::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr log::Target kLog("vantor_rest_server::http");

// How long the accept loop pauses when it cannot take a connection (descriptors exhausted, or the
// connection limit reached), so that it does not spin while connections close.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Failed accepts come in bursts (one per pause while descriptors are exhausted): one line per
// this interval says so, with the count of the others.
constexpr auto kAcceptWarningInterval = std::chrono::seconds(1);

// The start of a stop and its end, each one record. The stop's signal, when a signal asked for it.
void log_stop_begins(StopMode mode, int signal, std::size_t open, std::chrono::milliseconds time_limit) {
  if (!kLog.enabled(log::Level::kInfo)) return;
  const std::string_view signal_name = signal == SIGTERM  ? "SIGTERM"
                                       : signal == SIGINT ? "SIGINT"
                                       : signal == SIGQUIT ? "SIGQUIT"
                                                           : "";
  const std::string open_text = std::to_string(open);
  const std::string limit_text = time_limit.count() % 1000 == 0 ? fmt::format("{}s", time_limit.count() / 1000)
                                                                 : fmt::format("{}ms", time_limit.count());
  std::vector<log::KeyValue> fields;
  if (!signal_name.empty()) fields.push_back({"signal", signal_name});
  fields.push_back({"open_connections", open_text});
  if (mode == StopMode::kGraceful) fields.push_back({"time_limit", limit_text});
  log::write(log::Level::kInfo, kLog.name(), mode == StopMode::kGraceful ? "stopping gracefully" : "stopping at once",
             fields);
}

// `cut_off`: the connections still open when the workers stopped.
void log_stopped(std::chrono::steady_clock::duration took, std::size_t cut_off) {
  if (!kLog.enabled(log::Level::kInfo)) return;
  const std::string after = fmt::format("{:.3f}s", std::chrono::duration<double>(took).count());
  const std::string cut_off_text = std::to_string(cut_off);
  kLog.record(log::Level::kInfo, "stopped", {{"after", after}, {"cut_off", cut_off_text}});
}

// The limits as given, with the connection cap and the descriptors of temporary files lowered to
// what the descriptor limit allows beside `workers`.
Limits fitted(Limits limits, std::size_t workers) {
  const DescriptorShares shares =
      share_descriptors(descriptor_limit(), workers, {limits.max_connections, limits.spool_descriptors});
  limits.max_connections = shares.connections;
  limits.spool_descriptors = shares.temp_files;
  return limits;
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor control_executor, Runtime& rt, AppFactory app_factory, Limits lim,
        replies::ReplyBudget* reply_budget)
      : control(std::move(control_executor)),
        runtime(rt),
        factory(std::move(app_factory)),
        shared(std::make_shared<detail::Shared>(fitted(lim, rt.size()), rt.size(), reply_budget)),
        wake(control),
        signals(control, SIGTERM, SIGINT, SIGQUIT) {}

  asio::any_io_executor control;  // where serve() runs and signals arrive
  Runtime& runtime;
  AppFactory factory;
  std::shared_ptr<detail::Shared> shared;
  std::vector<std::shared_ptr<detail::WorkerState>> workers;

  asio::io_context accept_context{1};
  tcp::acceptor acceptor{accept_context};
  asio::steady_timer accept_pause{accept_context};
  std::thread accept_thread;

  // Control executor only.
  asio::steady_timer wake;
  // Installed with the server, so that a stop signal that comes before serve() waits for it
  // instead of ending the process.
  asio::signal_set signals;
  std::optional<StopMode> requested;
  int stop_signal = 0;  // the signal that asked for the stop in force, if one did
  std::size_t draining_workers = 0;
  bool finished = false;

  // `signal`: the signal that asks, if one does.
  void request(StopMode mode, int signal = 0) {
    if (!requested || mode == StopMode::kImmediate) {
      requested = mode;
      stop_signal = signal;
    }
    wake.cancel();
  }

  void arm_signals() {
    signals.async_wait([weak = weak_from_this()](error_code ec, int signal) {
      auto st = weak.lock();
      if (ec || !st || st->finished) return;
      st->request(signal == SIGTERM ? StopMode::kGraceful : StopMode::kImmediate, signal);
      st->arm_signals();  // SIGINT during a graceful stop cuts it short
    });
  }

  // Closes the listener and lets the accept loop run to its end (so that nothing of it is left
  // to be destroyed later, when the workers' contexts may be gone), then joins the thread.
  void stop_accepting() {
    if (!accept_thread.joinable()) return;
    asio::post(accept_context, [this] {
      error_code ignored;
      acceptor.close(ignored);
      accept_pause.cancel();
    });
    accept_thread.join();
  }
};

Server::Server(asio::any_io_executor control, Runtime& runtime, AppFactory factory, Limits limits,
               replies::ReplyBudget* reply_budget)
    : state_(std::make_shared<State>(std::move(control), runtime, std::move(factory), limits, reply_budget)) {}

Server::~Server() {
  auto& st = *state_;
  st.stop_accepting();
  st.finished = true;
  // Connections that outlive the server (in stopped workers) must not call back into it.
  for (auto& worker : st.workers) worker->on_drained = nullptr;
}

std::error_code Server::adopt(tcp::acceptor& listener) {
  error_code ec;
  auto endpoint = listener.local_endpoint(ec);
  if (ec) return ec;
  auto handle = listener.release(ec);
  if (ec) return ec;
  state_->acceptor.assign(endpoint.protocol(), handle, ec);
  return ec;
}

tcp::endpoint Server::local_endpoint() const {
  error_code ignored;
  return state_->acceptor.local_endpoint(ignored);
}

void Server::stop(StopMode mode) {
  asio::post(state_->control, [st = state_, mode] { st->request(mode); });
}

namespace {

asio::awaitable<void> build_app(std::shared_ptr<detail::WorkerState> worker, AppFactory factory) {
  worker->app.emplace(factory());
  co_return;
}

using Workers = std::vector<std::shared_ptr<detail::WorkerState>>;

// The connections of one kind of wait that a full table takes for new ones: those with nothing in
// progress, and those whose request head is arriving.
using WaitingList = detail::WaitingConnections detail::WorkerState::*;
constexpr std::array<WaitingList, 2> kWaitingLists = {&detail::WorkerState::idle, &detail::WorkerState::arriving_heads};

// A worker's list of one kind of wait.
struct Waiting {
  detail::WorkerState* worker = nullptr;
  WaitingList list = nullptr;
  bool operator==(const Waiting&) const = default;
};

// The list whose longest-waiting connection has waited longest, of any worker and either kind,
// passing over those in `asked`; none when no other list has such a connection. Each list tells
// when its own began to wait, so this costs a load per list.
std::optional<Waiting> longest_waiting(const Workers& workers, std::span<const Waiting> asked = {}) {
  std::optional<Waiting> found;
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& worker : workers) {
    for (const WaitingList list : kWaitingLists) {
      const Waiting waiting{worker.get(), list};
      if (std::ranges::find(asked, waiting) != asked.end()) continue;
      const auto since = ((*worker).*list).longest_waiting_since();
      if (since && (!oldest || *since < *oldest)) {
        oldest = since;
        found = waiting;
      }
    }
  }
  return found;
}

asio::awaitable<bool> make_room_on(detail::WorkerState& worker, WaitingList list) {
  // A read that has taken a client's bytes (a first byte, or the end of a head) may have done so
  // at once as it began, its completion queued on this worker behind this request: then the
  // socket no longer tells that the bytes came. Queued behind what is queued now, the choice is
  // made once such completions have run and their connections are no longer waiting. (One whose
  // read began later and is taken all the same is closed, never served: see connection.cpp.)
  co_await asio::post(worker.ioc, asio::use_awaitable);
  co_return (worker.*list).make_room();
}

// The connection of the whole server that has held its place longest without progress closes: of
// those with nothing in progress (since they became idle) and those whose request head is
// arriving (since its first byte), whichever began to wait first; on its worker's thread, which it
// leaves once it has given up its place. False when none can.
asio::awaitable<bool> make_room(const Workers& workers) {
  // What a list tells may be a moment old: its connection may have become busy, or gone, since.
  // Then the longest-waiting connection of the lists not yet asked is asked, once per list at most
  // (a list whose connections were passed over would tell the same time again).
  std::vector<Waiting> asked;
  while (std::optional<Waiting> waiting = longest_waiting(workers, asked)) {
    asked.push_back(*waiting);
    auto asking = asio::co_spawn(waiting->worker->ioc, make_room_on(*waiting->worker, waiting->list), kTuple);
    auto [failure, made] = co_await std::move(asking);
    if (failure) co_return false;
    if (made) co_return true;
  }
  co_return false;
}

asio::awaitable<void> accept_loop(std::shared_ptr<detail::Shared> shared, tcp::acceptor& acceptor,
                                  asio::steady_timer& pause, Workers workers) {
  std::size_t next = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  std::size_t unreported = 0;
  const auto full = [&shared] {
    return shared->connections.load(std::memory_order_relaxed) >= shared->limits.max_connections;
  };
  while (acceptor.is_open()) {
    if (full()) {
      // A full table makes room for a new connection, once one is there to take it, as the
      // connection that has held its place longest without progress closes: idle (nothing in
      // progress) or with its request head arriving. Without such a connection the new one waits
      // (in the listen queue) for connections to close.
      bool room = false;
      if (longest_waiting(workers)) {
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (waited == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        room = !waited && !full();
        if (!waited && full()) {
          asio::awaitable<bool> making = make_room(workers);
          room = co_await std::move(making);
        }
      }
      if (!room) {
        pause.expires_after(kAcceptBackoff);
        co_await pause.async_wait(kTuple);
        continue;
      }
    }
    auto& worker = workers[next];
    next = (next + 1) % workers.size();
    const asio::any_io_executor executor = worker->ioc.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(executor, kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory, or the peer gave up: wait for resources and go on.
      const auto now = std::chrono::steady_clock::now();
      if (!last_warning || now - *last_warning >= kAcceptWarningInterval) {
        if (unreported == 0) {
          kLog.warn("accepting a connection failed: {}", ec.message());
        } else {
          kLog.warn("accepting a connection failed: {} ({} more failures since the last report)",
                    ec.message(), unreported);
        }
        last_warning = now;
        unreported = 0;
      } else {
        ++unreported;
      }
      pause.expires_after(kAcceptBackoff);
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    shared->connections.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(worker->ioc, detail::serve_connection(worker, std::move(socket)),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       kLog.error("connection failed: {}", e.what());
                     } catch (...) {
                       kLog.error("connection failed");
                     }
                   });
  }
}

}  // namespace

asio::awaitable<std::error_code> Server::serve() {
  auto st = state_;
  for (std::size_t i = 0; i < st->runtime.size(); ++i) {
    auto worker = std::make_shared<detail::WorkerState>(st->runtime.worker(i), st->shared);
    auto app_built = asio::co_spawn(worker->ioc, build_app(worker, st->factory), asio::use_awaitable);
    co_await std::move(app_built);
    st->workers.push_back(std::move(worker));
  }
  if (st->workers.empty()) co_return std::make_error_code(std::errc::invalid_argument);

  asio::co_spawn(st->accept_context,
                 accept_loop(st->shared, st->acceptor, st->accept_pause, st->workers), asio::detached);
  try {
    st->accept_thread = std::thread([st] { st->accept_context.run(); });
  } catch (const std::system_error& e) {
    co_return e.code();
  }

  st->arm_signals();

  while (!st->requested) {
    st->wake.expires_at(asio::steady_timer::time_point::max());
    co_await st->wake.async_wait(kTuple);
  }

  st->stop_accepting();
  const auto stop_began = std::chrono::steady_clock::now();
  const auto open_connections = [&st] { return st->shared->connections.load(std::memory_order_relaxed); };
  log_stop_begins(*st->requested, st->stop_signal, open_connections(), st->shared->limits.graceful_stop_timeout);

  if (*st->requested == StopMode::kGraceful) {
    st->draining_workers = st->workers.size();
    auto deadline = asio::steady_timer::clock_type::now() + st->shared->limits.graceful_stop_timeout;
    for (auto& worker : st->workers) {
      asio::post(worker->ioc, [st, worker] {
        worker->drain([st] {
          asio::post(st->control, [st] {
            if (--st->draining_workers == 0) st->wake.cancel();
          });
        });
      });
    }
    while (st->draining_workers > 0 && *st->requested == StopMode::kGraceful &&
           asio::steady_timer::clock_type::now() < deadline) {
      st->wake.expires_at(deadline);
      co_await st->wake.async_wait(kTuple);
    }
    // A second signal cut the graceful stop short.
    if (*st->requested == StopMode::kImmediate) {
      log_stop_begins(StopMode::kImmediate, st->stop_signal, open_connections(), {});
    }
  }
  st->finished = true;
  error_code ignored;
  st->signals.cancel(ignored);
  st->runtime.stop();
  log_stopped(std::chrono::steady_clock::now() - stop_began, open_connections());
  co_return std::error_code{};
}

}  // namespace vantor::server::http
