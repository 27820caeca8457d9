#include "server/http/ws/websocket.h"

#include "codec/utf8.h"
#include "server/http/held_wait.h"
#include "server/http/upgrade.h"
#include "server/http/ws/ws_handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>
#include <vector>
#include <variant>

#include <malloc.h>

namespace vantor::server::http::ws {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The read buffer starts small (most client frames are tiny) and doubles only while a frame needs
// more than it holds, never beyond what that frame needs.
constexpr std::size_t kReadChunk = 512;
// Frames gathered into one system call.
constexpr std::size_t kWriteBatch = 16;
}  // namespace

namespace detail {

struct Socket;

// A frame, or a message being joined, among its worker's holders while the client's next bytes are
// awaited (see memory/holders.h): giving way, it ends as below the pace.
class HeldFrame final : public http::detail::SocketHolder {
 public:
  HeldFrame(memory::Holders& holders, Socket& socket);
  ~HeldFrame() override { memory::Holders::remove(*this); }
  HeldFrame(const HeldFrame&) = delete;
  HeldFrame& operator=(const HeldFrame&) = delete;

  std::size_t held() const override;
  memory::Pace pace(Clock::time_point now) const override;
  std::size_t give_way() noexcept override;

 private:
  Socket& socket_;
};

struct Socket : std::enable_shared_from_this<Socket> {
  Socket(asio::ip::tcp::socket s, std::string_view pending, Options opts, std::shared_ptr<ServerPlace> held_place,
         memory::BodyBudget* budget, const MinimumRate& held_rate, memory::Holders* worker_holders)
      : socket(std::move(s)), options(opts), place(std::move(held_place)), in_lease(budget), joined_lease(budget),
        pace_rule(held_rate), pace_deadline(socket.get_executor()), holders(worker_holders),
        decoder(Role::kServer, opts.max_payload), room(socket.get_executor()), write_deadline(socket.get_executor()) {
    // Reads of bytes already there never wait (see read_some).
    error_code ignored;
    socket.non_blocking(true, ignored);
    // The bytes that came with the upgrade are held like those of any frame, in a buffer that
    // counts against the budget.
    if (!pending.empty()) pending_refused = !replace_buffer(std::max(pending.size(), kReadChunk), pending);
    took_bytes = !pending.empty();
  }

  // After our Close, the client answers with its own and then closes: its answer is read away for a
  // short while before the socket closes, since closing with unread input makes the kernel reset
  // the connection, and a client then reports a failed close instead of a clean one.
  ~Socket() {
    if (place) place->busy();  // a lingering socket is no idle one
    if (!close_sent || !socket.is_open()) return;
    asio::co_spawn(socket.get_executor(), linger(std::move(socket), std::move(place), options.close_linger),
                   asio::detached);
  }

  // `place` is held until the socket closes.
  static asio::awaitable<void> linger(asio::ip::tcp::socket socket, std::shared_ptr<ServerPlace> place,
                                      std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket.get_executor(), limit);
    std::array<char, 512> scratch;
    for (;;) {
      // Made before it is awaited: GCC 12 can destroy a temporary built inside a co_await
      // expression twice.
      auto either = socket.async_read_some(asio::buffer(scratch), kTuple) || deadline.async_wait(kTuple);
      auto woken = co_await std::move(either);
      if (woken.index() != 0 || std::get<0>(std::get<0>(woken))) break;
    }
    error_code ignored;
    socket.close(ignored);
    place.reset();
  }

  // Ends the connection for both directions: pending and later reads and writes fail.
  void fail() {
    broken = true;
    accepting = false;
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
    room.cancel();
  }

  // The server takes the connection for a new one while it waits for the client: the socket
  // closes now, without a Close frame, and the stream ends. False, and nothing changes, when the
  // client's bytes have come after all (its token, most likely, about to be read, or read and on
  // its way to whoever awaits it).
  bool close_to_make_room() {
    error_code ignored;
    if (took_bytes || socket.available(ignored) > 0) return false;
    made_room = true;
    broken = true;
    accepting = false;
    socket.close(ignored);
    room.cancel();
    return true;
  }

  // Makes room after in_end for more of a frame that needs `needed` bytes in all: room for what
  // has arrived (what the socket holds unread too), as room_for_arrived() grows it, up to what the
  // frame needs. So a frame that arrives at once is held in one block, and one that trickles in
  // holds at most a page beyond its bytes. False when the body budget cannot hold it.
  bool grow(std::size_t needed) {
    error_code ignored;
    const std::size_t arrived = in_end + socket.available(ignored);
    const std::size_t size = std::min(memory::room_for_arrived(in.size(), arrived), std::max(needed, kReadChunk));
    return replace_buffer(size, std::string_view(in).substr(0, in_end));
  }
  // Makes the buffer a new string of exactly `size` bytes that begins with `kept`. False, and
  // nothing changed, when the body budget cannot hold it.
  bool replace_buffer(std::size_t size, std::string_view kept) {
    if (!replace_counted(in, size, kept, in_lease)) return false;
    in.resize(size);
    in_end = kept.size();
    return true;
  }
  // Makes `held` a new string of room for `capacity` bytes that holds `kept` (std::string's own
  // growth may double past it), its block held by `lease`. What counts is the allocator's block,
  // which may be larger (a whole frame of 64 KiB takes one of 80 KiB from jemalloc). False, and
  // nothing changed, when the body budget cannot hold it.
  static bool replace_counted(std::string& held, std::size_t capacity, std::string_view kept,
                              memory::BodyBudgetLease& lease) {
    std::string grown;
    grown.reserve(capacity);
    if (!lease.hold(::malloc_usable_size(grown.data()))) return false;
    grown.assign(kept);
    held.swap(grown);
    return true;
  }
  // The frames held have all been decoded: nothing is held until the next one begins to arrive.
  void drop_buffer() {
    std::string().swap(in);
    in_begin = in_end = 0;
    in_lease.release();
  }

  // Adds a fragment to the text message being joined. Its buffer grows as the read buffer does
  // (room_for_arrived, within the limit); the decoder has refused a fragment that would take it
  // past the limit. False when the body budget cannot hold it.
  bool join(std::string_view fragment) {
    const std::size_t needed = joined.size() + fragment.size();
    if (needed > joined.capacity()) {
      const std::size_t size =
          std::min(memory::room_for_arrived(joined.capacity(), needed), std::max(needed, options.max_payload));
      if (!replace_counted(joined, size, joined, joined_lease)) return false;
    }
    joined.append(fragment);
    return true;
  }
  // The message being joined, taken or dropped: nothing of it is held any more.
  std::string take_joined() {
    std::string message = std::move(joined);
    joined = std::string();
    joining_message = false;
    joined_lease.release();
    return message;
  }

  // Whether anything of the client's is held: a frame begun, or a message being joined.
  bool holding() const { return in_end > in_begin || joining_message; }

  // Reads what the client sends into `into`. While something is held, bytes that are there are
  // taken at once, and a read that has to wait must keep the pace (counted from when the holding
  // began): one that outlasts it ends with `timed_out` set. With nothing held, the client may
  // take its time.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into, bool& timed_out) {
    took_bytes = false;  // what the last read took has been looked at: the stream asks for more
    if (!holding()) {
      pace.relax();
      auto read = co_await socket.async_read_some(into, kTuple);
      co_return marked(read);
    }
    const auto now = BodyRate::Clock::now();
    if (!pace.enforced()) {
      pace.restart(now);
      pace.enforce(pace_rule);
      pace.count(now, in_end - in_begin + joined.size());
    }
    error_code ec;
    const std::size_t n = socket.read_some(into, ec);
    if (ec != asio::error::would_block) {
      pace.count(now, n);
      co_return marked(std::tuple{ec, n});
    }
    if (pace.deadline() == BodyRate::Clock::time_point::max()) {
      auto read = co_await socket.async_read_some(into, kTuple);
      co_return marked(read);
    }
    // It waits until the bytes come without taking them: while they wait in the socket, what is
    // held is passed over when room is made (HeldFrame), so that it never gives way for bytes that
    // came in time.
    using namespace asio::experimental::awaitable_operators;
    pace_deadline.expires_at(pace.deadline());
    std::optional<HeldFrame> waiting;
    if (holders != nullptr) waiting.emplace(*holders, *this);
    gave_way = false;
    for (;;) {
      auto either = socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple) || pace_deadline.async_wait(kTuple);
      auto woken = co_await std::move(either);
      // Having given way, it holds nothing of the budget: whatever came since is not kept.
      if (woken.index() == 1 || gave_way) {
        timed_out = gave_way || !std::get<0>(std::get<1>(woken));
        co_return std::tuple{error_code(asio::error::operation_aborted), std::size_t{0}};
      }
      if (const error_code waited = std::get<0>(std::get<0>(woken))) co_return std::tuple{waited, std::size_t{0}};
      const std::size_t got = socket.read_some(into, ec);
      if (ec == asio::error::would_block) continue;
      pace.count(BodyRate::Clock::now(), got);
      co_return marked(std::tuple{ec, got});
    }
  }

  // Bytes that a read took count as come (close_to_make_room) from the moment the read completes,
  // not only once whoever awaits it has resumed: the reader of a token resumes through awaitable
  // operators, each a hop through the worker's queue, where a full table's choice of a connection
  // to close may come first.
  std::tuple<error_code, std::size_t> marked(std::tuple<error_code, std::size_t> read) {
    if (std::get<1>(read) > 0) took_bytes = true;
    return read;
  }

  // Queues a frame and starts the writing unless it runs; after a Close nothing more is queued.
  void enqueue(Opcode opcode, std::string_view payload) {
    std::string frame;
    encode_frame(frame, opcode, payload);
    queue.push_back(std::move(frame));
    if (opcode == Opcode::kClose) accepting = false;
    if (!writing) {
      writing = true;
      asio::co_spawn(socket.get_executor(), write_queue(shared_from_this()), asio::detached);
    }
  }
  // A Close of the connection's own (the server stops, a message too big), after the frames
  // queued before it, unless a Close has gone already or the connection has failed. Sends waiting
  // for room in the queue give up.
  void close_with(const CloseReason& reason) {
    if (!accepting) return;
    enqueue(Opcode::kClose, close_payload(reason));
    room.cancel();
  }

  // Writes the frames in `out`; false when the write failed or timed out.
  asio::awaitable<bool> write_out();
  static asio::awaitable<void> write_queue(std::shared_ptr<Socket> self);

  asio::ip::tcp::socket socket;
  Options options;
  std::shared_ptr<ServerPlace> place;

  // Reading: the client's bytes not yet decoded are in[in_begin, in_end). The buffer draws on the
  // body budget.
  std::string in;
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  memory::BodyBudgetLease in_lease;
  // The bytes handed over with the connection found no room in the budget: the stream ends with
  // the budget's error, as for any frame without room.
  bool pending_refused = false;
  // Joining the fragments of text messages (MessageStream::join_text_messages): whether it is on,
  // whether a message is being joined, and what it holds so far, which draws on the body budget.
  bool join_text = false;
  bool joining_message = false;
  std::string joined;
  memory::BodyBudgetLease joined_lease;
  // A read took bytes and the stream has not asked for more since: they are on their way to whoever
  // awaits the stream.
  bool took_bytes = false;
  // The pace of the client's bytes while something of its is held.
  MinimumRate pace_rule;
  BodyRate pace;
  asio::steady_timer pace_deadline;
  // While the next bytes are awaited, what is held gives way to faster bodies when the budget is
  // full: ended as by the pace's deadline.
  memory::Holders* holders;
  bool gave_way = false;
  FrameDecoder decoder;

  // Writing: encoded frames, each until it has been written. `queue` takes the frames sent;
  // `out` holds those being written, which nothing else touches until the write has ended: a
  // write that waits for room points into them, and a frame short enough to be kept inside its
  // string object (a Pong, a Ping, a Close) would move with the queue's storage when it grows.
  // The two swap storage for each write, so that neither allocates once it has grown. Together
  // they never hold more than the queue's limit, and a Close of the connection's own.
  std::vector<std::string> queue;
  std::vector<std::string> out;
  bool writing = false;    // write_queue is running
  bool accepting = true;   // no Close queued, no failure
  bool broken = false;     // a write failed or timed out
  bool close_sent = false;  // our Close has been written
  bool made_room = false;   // closed for a new connection (close_to_make_room)
  asio::steady_timer room;  // a sender waits here while the queue is full
  asio::steady_timer write_deadline;
};

HeldFrame::HeldFrame(memory::Holders& holders, Socket& socket) : SocketHolder(socket.socket), socket_(socket) {
  holders.add(*this);
}

std::size_t HeldFrame::held() const { return socket_.in_lease.held() + socket_.joined_lease.held(); }

memory::Pace HeldFrame::pace(Clock::time_point now) const {
  return {socket_.pace.pace(now), socket_.pace.window()};
}

// The budget goes to the body that asked, at once; the wait ends as the pace's deadline would end
// it, and the stream takes nothing more.
std::size_t HeldFrame::give_way() noexcept {
  const std::size_t freed = socket_.in_lease.surrender() + socket_.joined_lease.surrender();
  socket_.gave_way = true;
  try {
    socket_.pace_deadline.cancel();  // the wait for the client's bytes ends at once
  } catch (const boost::system::system_error&) {
    socket_.fail();  // it ends all the same
  }
  return freed;
}

asio::awaitable<bool> Socket::write_out() {
  std::size_t index = 0;
  std::size_t offset = 0;
  while (index < out.size()) {
    std::array<asio::const_buffer, kWriteBatch> buffers;
    std::size_t used = 0;
    for (std::size_t i = index; i < out.size() && used < kWriteBatch; ++i) {
      buffers[used++] = asio::buffer(out[i]) + (i == index ? offset : 0);
    }
    write_deadline.expires_after(options.write_timeout);
    write_deadline.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fail();
    });
    const std::span<const asio::const_buffer> batch(buffers.data(), used);
    auto sending = socket.async_write_some(batch, kTuple);
    auto [ec, written] = co_await std::move(sending);
    write_deadline.cancel();
    if (ec || broken) co_return false;
    while (written > 0) {
      const std::size_t left = out[index].size() - offset;
      if (written < left) {
        offset += written;
        written = 0;
      } else {
        written -= left;
        ++index;
        offset = 0;
      }
    }
  }
  co_return true;
}

asio::awaitable<void> Socket::write_queue(std::shared_ptr<Socket> self) {
  while (!self->queue.empty() && !self->broken) {
    self->out.swap(self->queue);
    const bool written = co_await self->write_out();
    self->out.clear();
    if (!written) {
      self->fail();
      break;
    }
    self->room.cancel();
  }
  self->writing = false;
  if (self->broken) {
    self->queue.clear();
  } else if (!self->accepting) {
    // The Close has gone out: nothing more will be sent.
    self->close_sent = true;
    error_code ignored;
    self->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace detail

Sender::~Sender() = default;
MessageStream::~MessageStream() = default;

asio::awaitable<bool> Sender::send(Opcode opcode, std::string_view payload) {
  detail::Socket& s = *socket_;
  while (s.accepting && s.queue.size() + s.out.size() >= s.options.send_queue) {
    s.room.expires_at(asio::steady_timer::time_point::max());
    co_await s.room.async_wait(kTuple);
  }
  if (!s.accepting) co_return false;
  s.enqueue(opcode, payload);
  co_return true;
}

// Coroutines themselves, so that their arguments live until the frame is queued.
asio::awaitable<bool> Sender::text(std::string text) { co_return co_await send(Opcode::kText, text); }
asio::awaitable<bool> Sender::ping(std::string_view payload) { co_return co_await send(Opcode::kPing, payload); }
asio::awaitable<bool> Sender::pong(std::string_view payload) { co_return co_await send(Opcode::kPong, payload); }
asio::awaitable<bool> Sender::close(std::optional<CloseReason> reason) {
  std::string payload = close_payload(reason);
  co_return co_await send(Opcode::kClose, payload);
}

void MessageStream::join_text_messages(bool on) {
  detail::Socket& s = *socket_;
  s.join_text = on;
  s.decoder.limit_text_messages(on);
  if (!on) (void)s.take_joined();
}

void MessageStream::idle(bool on) {
  detail::Socket& s = *socket_;
  if (!s.place) return;
  if (!on) {
    s.place->busy();
    return;
  }
  s.place->idle([weak = std::weak_ptr<detail::Socket>(socket_)] {
    const auto self = weak.lock();
    return !self || self->close_to_make_room();
  });
}

asio::awaitable<Item> MessageStream::next() {
  if (finished_) co_return Item{};
  detail::Socket& s = *socket_;
  // The stream ends with `item`: nothing more is read, so nothing is held any more (bytes that
  // came after the frame that ended it included), and a Close goes out where the item asks for one.
  auto finish = [this, &s](Item item) {
    finished_ = true;
    s.drop_buffer();
    (void)s.take_joined();
    if (item.close) s.close_with(*item.close);
    return item;
  };
  auto no_room = [&finish] { return finish(make_item(ItemKind::kError, std::string(memory::kNoMemoryForPayload))); };
  if (s.pending_refused) co_return no_room();
  for (;;) {
    FrameDecoder::Result decoded =
        s.decoder.decode(std::string_view(s.in).substr(s.in_begin, s.in_end - s.in_begin));
    if (decoded.item) {
      s.in_begin += decoded.consumed;
      if (s.in_begin == s.in_end) s.drop_buffer();
      Item& item = *decoded.item;
      if (item.kind == ItemKind::kError) co_return finish(std::move(item));
      if (item.kind == ItemKind::kContinuation && s.join_text && item.fragment.text) {
        if (item.fragment.first) s.joining_message = true;
        // A message begun before joining was turned on goes on as fragments.
        if (s.joining_message) {
          if (!s.join(item.payload)) co_return no_room();
          if (!item.fragment.last) continue;
          std::string message = s.take_joined();
          if (!codec::is_utf8(message)) co_return finish(make_item(ItemKind::kError, "text message that is not UTF-8"));
          co_return make_item(ItemKind::kText, std::move(message));
        }
      }
      co_return std::move(item);
    }
    // Nothing of the next frame yet: the wait holds no buffer, only the one byte it reads (most of
    // an upgraded connection's life is this wait). Otherwise the frame so far moves to the front
    // and, when the buffer is full, the buffer grows for the rest.
    char first = 0;
    asio::mutable_buffer into(&first, 1);
    if (s.in_end > 0) {
      if (s.in_begin > 0) {
        std::memmove(s.in.data(), s.in.data() + s.in_begin, s.in_end - s.in_begin);
        s.in_end -= s.in_begin;
        s.in_begin = 0;
      }
      if (s.in_end == s.in.size() && !s.grow(decoded.needed)) co_return no_room();
      into = asio::buffer(s.in.data() + s.in_end, s.in.size() - s.in_end);
    }

    bool too_slow = false;
    auto [ec, n] = co_await s.read_some(into, too_slow);
    if (too_slow) co_return finish(make_item(ItemKind::kError, std::string(kBelowPace)));
    // Closed for a new connection while a read that had taken bytes waited to complete: what it
    // brought is not served.
    if (s.made_room) co_return finish(Item{});
    if (!ec) {
      if (s.in_end == 0) {
        if (!s.grow(decoded.needed)) co_return no_room();
        s.in[0] = first;
      }
      s.in_end += n;
      continue;
    }
    if (ec == asio::error::operation_aborted) {
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(ec);  // our caller stopped waiting; nothing is lost
      }
    }
    if (ec == asio::error::eof && s.in_end == 0) co_return finish(Item{});
    if (ec == asio::error::eof) co_return finish(make_item(ItemKind::kError, "connection closed inside a frame"));
    co_return finish(make_item(ItemKind::kError, "reading the connection failed: " + ec.message()));
  }
}

WebSocket open_websocket(asio::ip::tcp::socket socket, std::string_view pending, Options options,
                         std::shared_ptr<ServerPlace> place, memory::BodyBudget* budget, const MinimumRate& held_rate,
                         memory::Holders* holders) {
  auto shared = std::make_shared<detail::Socket>(std::move(socket), pending, options, std::move(place), budget,
                                                 held_rate, holders);
  if (shared->place) {
    // The place outlives the socket (it lingers after a Close): the stop finds the socket gone then.
    shared->place->on_stop([weak = std::weak_ptr<detail::Socket>(shared)] {
      if (auto self = weak.lock()) self->close_with(CloseReason{kGoingAway, {}});
    });
  }
  return WebSocket{Sender(shared), MessageStream(shared)};
}

namespace {

// The handshake on the taken-over connection: the refusal, or the 101 and both halves. Its frame,
// with the request head and the read buffer of the HTTP connection, is gone before the connection
// task runs, so a long-lived WebSocket keeps none of it.
asio::awaitable<std::optional<WebSocket>> handshake(Options options, Upgraded upgraded) {
  auto checked = check_handshake(upgraded.head);
  asio::ip::tcp::socket socket = upgraded.stream.release_socket();
  error_code ignored;
  if (auto* refusal = std::get_if<Refusal>(&checked)) {
    const std::string head = refusal_head(*refusal);
    co_await asio::async_write(socket, asio::buffer(head), kTuple);
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return std::nullopt;
  }
  // The 101 head is small enough for any socket buffer, so this write does not wait on the client.
  const std::string head = switching_protocols_head(std::get<Accepted>(checked).accept_key);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
  if (ec) co_return std::nullopt;
  const std::string pending = boost::beast::buffers_to_string(upgraded.buffer.data());
  co_return open_websocket(std::move(socket), pending, options, std::move(upgraded.place), upgraded.body_budget,
                           upgraded.held_rate, upgraded.holders);
}

asio::awaitable<void> run_websocket(WebSocketTask task, Options options, Upgraded upgraded) {
  // Each awaitable is made before it is awaited: GCC 12 can destroy a temporary argument built
  // inside a co_await expression twice.
  asio::awaitable<std::optional<WebSocket>> handshaking = handshake(options, std::move(upgraded));
  std::optional<WebSocket> socket = co_await std::move(handshaking);
  if (!socket) co_return;
  asio::awaitable<void> connection_task = task(std::move(*socket));
  co_await std::move(connection_task);
}

}  // namespace

Reply upgrade_to_websocket(WebSocketTask task, Options options) {
  return Reply::take_over([task = std::move(task), options](Upgraded upgraded) {
    return run_websocket(task, options, std::move(upgraded));
  });
}

}  // namespace vantor::server::http::ws
