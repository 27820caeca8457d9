// A WebSocket on an upgraded connection, in two halves: the Sender, through which Ping, Pong, Text
// and Close frames go out through a queue of 32, and the MessageStream, which yields the client's
// frames as items (ws_frame.h). Both halves run on the connection's worker thread; neither answers
// the client's frames by itself (no automatic Pong, no automatic echo of a Close): the connection
// task decides. The connection sends a Close of its own in two cases only, after which nothing
// more is sent: with code 1001 (going away) when the server begins a graceful stop, whatever the
// task is doing, so that the client can connect to another instance; and with code 1009 (message
// too big) when a text message being joined outgrows its limit.
//
// The socket closes when both halves are gone and the frames queued by then are written (each write
// still bounded by the write-progress time limit).
#pragma once

#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"
#include "server/http/body_rate.h"
#include "server/http/reply.h"
#include "server/http/request.h"
#include "server/http/upgrade.h"
#include "server/http/ws/ws_frame.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::server::http::ws {

// The error of a stream whose client held a frame or a message and fell below its pace.
inline constexpr std::string_view kBelowPace = "frame bytes arriving below the minimum rate";

struct Options {
  std::size_t send_queue = 32;  // frames queued and not yet written; a send waits while it is full
  // A write that makes no progress for this long ends the connection (as a protocol error would):
  // a client that stops reading must not hold its task and its upstream stream for ever. The same
  // rule as every other write of the server.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::size_t max_payload = kMaxPayload;
  // After our Close, how long the client's answer is read away before the socket closes.
  std::chrono::milliseconds close_linger{std::chrono::seconds(2)};
};

namespace detail {
struct Socket;
}

class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  ~Sender();

  // Queue one frame; waits while the queue is full. False when the connection can no longer send
  // (a Close went out before, a write failed or timed out); the frame is then dropped.
  boost::asio::awaitable<bool> text(std::string text);
  boost::asio::awaitable<bool> ping(std::string_view payload);
  boost::asio::awaitable<bool> pong(std::string_view payload);
  // After a Close nothing more is sent.
  boost::asio::awaitable<bool> close(std::optional<CloseReason> reason);

 private:
  boost::asio::awaitable<bool> send(Opcode opcode, std::string_view payload);
  std::shared_ptr<detail::Socket> socket_;
};

class MessageStream {
 public:
  explicit MessageStream(std::shared_ptr<detail::Socket> socket) : socket_(std::move(socket)) {}
  MessageStream(MessageStream&&) noexcept = default;
  MessageStream& operator=(MessageStream&&) noexcept = default;
  ~MessageStream();

  // While on, a text message sent in fragments comes as one kText item once its last fragment has
  // arrived (RFC 6455 lets intermediaries fragment messages): its fragments are held, at most the
  // payload limit in all and counted against the body budget, and the whole is checked as UTF-8.
  // A fragment that would take it past the limit is refused from its frame header: the stream ends
  // with an error item and the connection closes with 1009. Control frames between the fragments
  // come as their own items meanwhile. Off (the default), fragments come as kContinuation items and
  // nothing of them is held; turning it off drops a message being joined.
  void join_text_messages(bool on);

  // While on, the connection has nothing in progress but the wait for the client (a WebSocket
  // before its first message): when the server is at its limit of open connections and a new one
  // comes, the connection that has waited longest makes room for it, this one among them. It then
  // closes at once, without a Close frame (as a connection that sends nothing in time ends), and
  // the stream ends with an item of kind kEnd. Off by default; for a connection without a place
  // with the server it does nothing.
  void idle(bool on);

  // The client's next item. After an item of kind kError or kEnd, every call yields kEnd. Safe to
  // cancel: bytes already read stay for the next call.
  //
  // The bytes of a frame are held in a buffer that grows with the bytes received (to what has
  // arrived, at most a page beyond, up to what the frame needs), never ahead of them to the
  // frame's announced length, and that counts against the body budget; between frames, with
  // nothing of the next one received, nothing is held. A frame the budget has no room for ends the
  // stream with an error item whose payload is kNoMemoryForPayload. While a frame, or a message
  // being joined, is held, the client must keep the pace given to open_websocket (from the first
  // byte held): one that falls below it ends the stream with an error item whose payload is
  // kBelowPace, and what was held is given back.
  boost::asio::awaitable<Item> next();

 private:
  std::shared_ptr<detail::Socket> socket_;
  bool finished_ = false;
};

struct WebSocket {
  Sender sender;
  MessageStream messages;
};

// Both halves on a connected socket whose handshake is done; `pending` holds bytes the client sent
// already (they are read first).
// `place` is kept until the socket closes (the connection's place with the server); a graceful
// stop of the server sends the Close with 1001. The bytes of the client's frames held while they
// arrive draw on `budget` (none: unlimited), those in `pending` too: when it has no room for them,
// the stream's first item is the budget's error. While they are held, they must come at
// `held_rate` (none: no minimum), and they wait among `holders` (none: they never give way): when
// the budget is full, holders give way to bodies of their worker that need the room and wait for
// nobody or have truly come faster (memory/holders.h), ending as below the pace.
WebSocket open_websocket(boost::asio::ip::tcp::socket socket, std::string_view pending = {},
                         Options options = {}, std::shared_ptr<ServerPlace> place = nullptr,
                         memory::BodyBudget* budget = nullptr, const MinimumRate& held_rate = {},
                         memory::Holders* holders = nullptr);

// The connection task of an accepted WebSocket. Runs on the connection's worker.
using WebSocketTask = std::function<boost::asio::awaitable<void>(WebSocket)>;

// The reply that upgrades a request's connection: the handshake checks (ws_handshake.h) with their
// refusals, or the 101 reply and then the task on that connection.
Reply upgrade_to_websocket(WebSocketTask task, Options options = {});

}  // namespace vantor::server::http::ws
