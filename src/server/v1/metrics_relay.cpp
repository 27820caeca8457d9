#include "server/v1/metrics_relay.h"

#include "grpc/status.h"
#include "server/v1/user_client_factory.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <optional>
#include <random>
#include <utility>
#include <variant>

namespace vantor::server::v1 {
namespace {

namespace asio = boost::asio;
namespace ws = http::ws;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Wakes one waiting coroutine of the same thread. A notification without a waiter is lost, so
// waiters check their condition before and after each wait.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {}
  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kTuple);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The three sources of the relay loop. Each is read by a pump of its own into a slot of one item,
// so the loop can choose fairly among the sources that have something, and a source is never
// read further while its item waits: an item is never lost to the choice, and a slow client still
// slows the reading of the user service's stream.
struct Sources {
  explicit Sources(const asio::any_io_executor& executor)
      : ready(executor), tick_taken(executor), client_taken(executor), reply_taken(executor) {}

  bool any() const { return tick || client || reply; }

  bool tick = false;
  std::optional<ws::Item> client;
  std::optional<MetricsItem> reply;
  Wakeup ready;  // the loop waits here for an item, and at the end for the pumps to stop
  Wakeup tick_taken, client_taken, reply_taken;
  bool stopping = false;
  int pumps = 0;
};

asio::awaitable<void> pump_ticks(Sources& sources, const Clock& clock, Clock::time_point start) {
  // Ticks fall due every interval counted from the start; ticks missed while the loop was busy
  // fall due at once, one after another.
  for (std::uint64_t n = 0; !sources.stopping; ++n) {
    const Clock::time_point due = start + n * kHeartbeatInterval;
    co_await clock.sleep_until(due);
    if (sources.stopping) break;
    sources.tick = true;
    sources.ready.notify();
    while (sources.tick && !sources.stopping) co_await sources.tick_taken.wait();
  }
}

// What the relay must still act on of the client's items read while the stream opened, however
// many came: the latest Ping (one Pong, with its payload, answers it and every Ping before it, as
// RFC 6455 allows) and the item that ended the connection, in that order. Texts, binaries and Pongs
// change nothing once the relay starts, since its heartbeat starts then: they are not kept.
struct EarlyItems {
  std::optional<ws::Item> ping;
  std::optional<ws::Item> last;

  // The next kept item, in arrival order.
  std::optional<ws::Item> take() {
    if (ping) return std::exchange(ping, std::nullopt);
    return std::exchange(last, std::nullopt);
  }
};

asio::awaitable<void> pump_client(Sources& sources, ws::MessageStream& messages, EarlyItems early) {
  while (!sources.stopping) {
    while (sources.client && !sources.stopping) co_await sources.client_taken.wait();
    if (sources.stopping) break;
    // The items kept from before the stream opened come first.
    std::optional<ws::Item> item = early.take();
    if (!item) item = co_await messages.next();
    if (sources.stopping) break;
    const bool last = item->kind == ws::ItemKind::kEnd || item->kind == ws::ItemKind::kError;
    sources.client = std::move(item);
    sources.ready.notify();
    if (last) break;
  }
}

asio::awaitable<void> pump_reply(Sources& sources, MetricsSource& stream) {
  while (!sources.stopping) {
    MetricsItem item = co_await stream.next();
    if (sources.stopping) break;
    const bool last = item.kind != MetricsItem::Kind::kMessage;
    sources.reply = std::move(item);
    sources.ready.notify();
    if (last) break;
    while (sources.reply && !sources.stopping) co_await sources.reply_taken.wait();
  }
}

// Where the loop's choice among ready sources starts: each source with equal chance.
std::size_t random_start() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, 2)(generator);
}

enum class Step : std::uint8_t { kGoOn, kLeave };

// Relays until one side ends, `early` (kept of the client's items read while the stream opened)
// first among the client's items. The close reason is the client's when it closed.
asio::awaitable<std::optional<ws::CloseReason>> relay(const MetricsCall& call, MetricsSource& stream,
                                                     ws::Sender& sender, ws::MessageStream& messages,
                                                     EarlyItems early, const Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Sources sources(executor);
  Clock::time_point last_heartbeat = clock.now();
  std::optional<ws::CloseReason> close_reason;

  std::array<asio::cancellation_signal, 3> stop;
  auto spawn = [&](asio::awaitable<void> pump, asio::cancellation_signal& signal) {
    ++sources.pumps;
    asio::co_spawn(executor, std::move(pump),
                   asio::bind_cancellation_slot(signal.slot(), [&sources](const std::exception_ptr&) {
                     --sources.pumps;
                     sources.ready.notify();
                   }));
  };
  spawn(pump_ticks(sources, clock, last_heartbeat), stop[0]);
  spawn(pump_client(sources, messages, std::move(early)), stop[1]);
  spawn(pump_reply(sources, stream), stop[2]);

  auto on_tick = [&]() -> asio::awaitable<Step> {
    sources.tick = false;
    sources.tick_taken.notify();
    if (clock.now() - last_heartbeat > kClientTimeout) {
      call.log.info("{}", kHeartbeatTimeout);
      co_return Step::kLeave;
    }
    co_await sender.ping("");
    co_return Step::kGoOn;
  };
  auto on_client = [&]() -> asio::awaitable<Step> {
    ws::Item item = std::move(*sources.client);
    sources.client.reset();
    sources.client_taken.notify();
    switch (item.kind) {
      case ws::ItemKind::kPing:
        last_heartbeat = clock.now();
        co_await sender.pong(item.payload);
        co_return Step::kGoOn;
      case ws::ItemKind::kPong: last_heartbeat = clock.now(); co_return Step::kGoOn;
      case ws::ItemKind::kClose: close_reason = std::move(item.close); co_return Step::kLeave;
      case ws::ItemKind::kError:
      case ws::ItemKind::kEnd: co_return Step::kLeave;
      case ws::ItemKind::kText:
      case ws::ItemKind::kBinary:
      case ws::ItemKind::kContinuation: co_return Step::kGoOn;
    }
    co_return Step::kGoOn;
  };
  auto on_reply = [&]() -> asio::awaitable<Step> {
    MetricsItem item = std::move(*sources.reply);
    sources.reply.reset();
    sources.reply_taken.notify();
    if (item.kind != MetricsItem::Kind::kMessage) co_return Step::kLeave;
    asio::awaitable<bool> sent = sender.text(std::move(item.json));  // see run_metrics_connection
    co_await std::move(sent);
    co_return Step::kGoOn;
  };

  for (Step step = Step::kGoOn; step == Step::kGoOn;) {
    while (!sources.any()) co_await sources.ready.wait();
    // The first ready source in a rotation that starts at random.
    const std::size_t start = random_start();
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t source = (start + i) % 3;
      if (source == 0 && sources.tick) {
        step = co_await on_tick();
        break;
      }
      if (source == 1 && sources.client) {
        step = co_await on_client();
        break;
      }
      if (source == 2 && sources.reply) {
        step = co_await on_reply();
        break;
      }
    }
  }

  // The pumps borrow the stream and the message stream: they stop before either is dropped.
  sources.stopping = true;
  for (auto& signal : stop) signal.emit(asio::cancellation_type::terminal);
  sources.tick_taken.notify();
  sources.client_taken.notify();
  sources.reply_taken.notify();
  while (sources.pumps > 0) co_await sources.ready.wait();
  co_return close_reason;
}

bool ends_connection(const ws::Item& item) {
  return item.kind == ws::ItemKind::kClose || item.kind == ws::ItemKind::kError || item.kind == ws::ItemKind::kEnd;
}

// Watches the client while the stream opens, whatever it sends, until an item ends the connection:
// that completes the watch (and so abandons the opening). Of the items before it only what the
// relay must act on is kept in `early`, in a bounded form, and nothing is answered before the
// stream opens. Otherwise ends only when cancelled: once the stream has opened (or failed to).
asio::awaitable<void> watch_client(ws::MessageStream& messages, EarlyItems& early) {
  for (;;) {
    ws::Item item = co_await messages.next();
    if (ends_connection(item)) {
      early.last = std::move(item);
      co_return;
    }
    if (item.kind == ws::ItemKind::kPing) early.ping = std::move(item);
  }
}

}  // namespace

http::Reply metrics_upgrade(const MetricsCall& call, const AppState& state, std::string id) {
  call.log.trace("get_ws({})", log::Escaped{id});
  return ws::upgrade_to_websocket(
      [&call, channel = state.channel.clone(), id = std::move(id)](ws::WebSocket socket) {
        return run_metrics_connection(call, std::move(socket.sender), std::move(socket.messages),
                                      AppState{channel.clone()}, id, Clock::steady());
      });
}

asio::awaitable<void> run_metrics_connection(const MetricsCall& call, ws::Sender sender, ws::MessageStream messages,
                                             AppState state, std::string id, const Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  // A failed handshake ends the task: dropping both halves closes the connection, no frame, no
  // record, no call.
  const Clock::time_point deadline = clock.now() + kTokenWait;
  Result<std::string> token = co_await receive_bearer_token(messages, clock, deadline);
  if (!token) co_return;

  grpc::UserClient client = new_metrics_client(std::move(state.channel), std::string(kBearerPrefix) + *token);
  // The stream may take long to open (the user service's limit of concurrent streams may hold it
  // in the connection's queue): a client that leaves meanwhile abandons the opening, so that it
  // holds neither its socket nor a queued stream that would open for nobody.
  // Each awaitable is made before it is awaited: GCC 12 can destroy an argument built inside a
  // co_await expression twice.
  EarlyItems early;
  auto opening = call.open(client, std::move(id)) || watch_client(messages, early);
  std::variant<grpc::Result<std::unique_ptr<MetricsSource>>, std::monostate> opened =
      co_await std::move(opening);

  std::optional<ws::CloseReason> reason;
  if (auto* stream = std::get_if<0>(&opened)) {
    if (!stream->ok()) {
      call.log.error("{}{}", kFailedRequesting, grpc::debug_string(stream->status()));
      co_return;
    }
    // What was kept of the items read while the stream opened, even one that ends the connection
    // (it may have come as the stream opened), comes first to the relay.
    asio::awaitable<std::optional<ws::CloseReason>> relaying =
        relay(call, ***stream, sender, messages, std::move(early), clock);
    reason = co_await std::move(relaying);
  } else if (early.last->kind == ws::ItemKind::kClose) {
    reason = std::move(early.last->close);
  }
  asio::awaitable<bool> closing = sender.close(std::move(reason));
  co_await std::move(closing);
  call.log.debug("{}", kDisconnected);
  // Leaving drops the reply stream, which cancels the call at the user service.
}

}  // namespace vantor::server::v1
