// One HTTP/2 connection to the user service: an nghttp2 client session over a byte stream, under
// the channel's session lock. The channel thread starts calls and waits; a calling thread may
// open a stream and write its frames itself when nothing else is being written (submit_direct),
// and reads the replies of a plain connection when its waker is the one watching the socket
// (read_on). Calls become streams; replies are split into messages by each call's ReplyReader and
// handed back to the calling threads. The "Thread:" tags are those of channel_core.h, and so
// are their annotations: the session lock is the channel's (core_.session_mutex_).
#pragma once

#include "grpc/channel_core.h"
#include "grpc/keepalive.h"
#include "grpc/status.h"
#include "grpc/thread_safety.h"
#include "replies/reply_room.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct nghttp2_session;

namespace vantor::grpc::detail {

class CallState;
class SocketWaker;

// The byte stream under the HTTP/2 session: plain TCP for http addresses, TLS over TCP for https.
// A plain socket is read and written directly, from whichever thread holds the session lock, and
// waited for through the channel's wakers (socket_waker.h); a TLS stream stays on the channel
// thread's io_context, since only the stream may change its state. Used by its connection alone,
// under the connection's thread rules.
class Transport {
 public:
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Takes the socket's descriptor out of its io_context.
  explicit Transport(boost::asio::ip::tcp::socket socket) : stream_(socket.release()) {}
  explicit Transport(Tls stream) : stream_(std::move(stream)) {}
  Transport(Transport&& other) noexcept : stream_(std::move(other.stream_)) {
    if (auto* plain = std::get_if<int>(&other.stream_)) *plain = -1;
  }
  Transport& operator=(Transport&&) = delete;
  ~Transport() { close(); }

  [[nodiscard]] bool plain() const noexcept { return std::holds_alternative<int>(stream_); }
  // The plain socket's descriptor; -1 for TLS (or once closed).
  [[nodiscard]] int plain_handle() const noexcept {
    const int* plain = std::get_if<int>(&stream_);
    return plain == nullptr ? -1 : *plain;
  }
  [[nodiscard]] Tls& tls() { return std::get<Tls>(stream_); }
  // The TCP socket's descriptor, of either transport; -1 once closed.
  [[nodiscard]] int handle() noexcept {
    return plain() ? plain_handle() : static_cast<int>(tls().next_layer().native_handle());
  }
  // Closes the socket at once: a connection is only closed when it has failed or is no longer
  // wanted, so no TLS close_notify is waited for.
  void close() noexcept;

 private:
  std::variant<int, Tls> stream_;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  // Thread: channel thread.
  Http2Connection(ChannelCore& core, Transport transport);
  // Thread: any thread. Whoever drops the last reference; nothing else can reach it then.
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // --- Thread: any thread, session lock held. ---
  // For the analysis, which cannot see that a connection of `core` is under core's session lock:
  // this connection's session lock is `core`'s, which the caller holds.
  void assert_channel([[maybe_unused]] const ChannelCore& core) const REQUIRES(core.session_mutex_)
      ASSERT_CAPABILITY(core_.session_mutex_) {
    assert(&core == &core_);
  }

  // --- Thread: channel thread. ---
  // Sends the connection preface and settings and starts reading. False when the session cannot
  // be created (out of memory). The channel is told when the user service's SETTINGS arrive
  // (ChannelCore::settings_arrived); only then does the connection take calls, so that the user
  // service's header list limit is known for each.
  bool start() REQUIRES(core_.session_mutex_, channel_thread);
  // Opens a stream for the call and queues its headers and body. A call whose header list is
  // larger than the user service takes ends alone with ResourceExhausted, nothing sent.
  void submit(std::shared_ptr<CallState> call) REQUIRES(core_.session_mutex_, channel_thread);
  // The same without holding it (holds()).
  void send(std::shared_ptr<CallState> call) REQUIRES(core_.session_mutex_, channel_thread);
  // The caller gave up on the call: its stream is reset with CANCEL.
  void cancel(CallState& call) REQUIRES(core_.session_mutex_, channel_thread);
  // More request body was queued on the call (client streaming).
  void resume_body(CallState& call) REQUIRES(core_.session_mutex_, channel_thread);
  // The caller has taken `bytes` of the call's reply messages (credited replies).
  void credit(CallState& call, std::size_t bytes) REQUIRES(core_.session_mutex_, channel_thread);

  // --- Thread: calling thread, session lock held. ---
  // When no other call waits for its whole reply: opens a stream for the call (whose whole body
  // is queued) on a plain connection and, when no write is under way, writes the frames to the
  // socket at once; what does not go out at once is left to the channel thread. False when the
  // call was not taken (for the channel thread to start). The caller holds a reference (end_step).
  bool submit_direct(const std::shared_ptr<CallState>& call) REQUIRES(core_.session_mutex_);

  // --- Thread: any thread, session lock held. ---
  // Whether new calls may be started here (not after GOAWAY, an error or running out of ids).
  [[nodiscard]] bool accepting() const noexcept REQUIRES(core_.session_mutex_) { return !retired_ && !closed_; }
  // Ends the connection; calls still on it end with `status`. Holds a reference of its own.
  void close(const Status& status) REQUIRES(core_.session_mutex_);
  // Plain socket: makes `waker` the one that reads replies (the channel thread's, or that of a
  // calling thread whose call is the only one open). Unchanged when `waker` cannot take it.
  void read_on(SocketWaker& waker) REQUIRES(core_.session_mutex_);
  [[nodiscard]] const SocketWaker* reader() const noexcept REQUIRES(core_.session_mutex_) { return reader_; }
  // The streams open on this connection, calls and server streams alike.
  [[nodiscard]] std::size_t open_streams() const noexcept REQUIRES(core_.session_mutex_) {
    return streams_.size();
  }
  // The user service's first bytes were no SETTINGS frame: it does not speak HTTP/2 (an HTTP/1
  // server answers the connection preface with a reply of its own).
  [[nodiscard]] bool peer_not_http2() const noexcept REQUIRES(core_.session_mutex_) { return peer_not_http2_; }
  // The user service's SETTINGS have come: the HTTP/2 connection is made, whatever came after them.
  [[nodiscard]] bool made() const noexcept REQUIRES(core_.session_mutex_) { return peer_settings_; }
  // The name of the error code of the GOAWAY the user service sent ("NO_ERROR"), if it sent one and
  // this side sent none.
  [[nodiscard]] std::optional<std::string> goaway_received() const REQUIRES(core_.session_mutex_);

  // --- Thread: channel thread. ---
  // Room of the reply budget may have freed (or the room timer fired): messages that wait for it
  // take it, oldest first, and calls held unsent that may go now are sent.
  void look_for_room() REQUIRES(core_.session_mutex_, channel_thread);

  // --- Thread: reading thread. ---
  // Plain socket: `waker` found something ready (its thread may be the channel thread without
  // being the reader, when it waits to write). The caller holds a reference (end_step).
  void on_wake(SocketWaker& waker) REQUIRES(core_.session_mutex_);

 private:
  friend struct SessionCallbacks;

  // --- Both transports. Thread: any thread, session lock held. ---
  // Opens the call's stream in the session: its id, or nghttp2's error code, or
  // kOverHeaderListLimit when the call's header list (its size in `header_list_size`) is larger
  // than header_list_limit(), in which case neither the session nor the call was touched.
  std::int32_t open_stream(const std::shared_ptr<CallState>& call, std::size_t& header_list_size)
      REQUIRES(core_.session_mutex_);
  // The largest header list the user service takes, as its SETTINGS announced.
  [[nodiscard]] std::size_t header_list_limit() const noexcept REQUIRES(core_.session_mutex_);
  // Keepalive: one more call waits. Arms the timer unless it is armed already: it costs a call
  // nothing while the timer runs, armed once when calls start on an idle connection.
  void keep_alive() REQUIRES(core_.session_mutex_);
  // Arms the timer for `at`. Called only while no wait is pending: by keep_alive() on an idle
  // connection, and by the timer's own step from its handler.
  void arm_keepalive(Keepalive::Time at) REQUIRES(core_.session_mutex_);
  // What waits on the connection, as the keepalive judges it.
  [[nodiscard]] Keepalive::Waiting waiting() const REQUIRES(core_.session_mutex_);
  // The batch that holds the probe has gone to the kernel: the keepalive learns where it ends.
  void probe_written() REQUIRES(core_.session_mutex_);
  // Takes what the session has to send into write_buffer_ (at most about one batch). False when
  // the session failed, which closes the connection.
  bool collect() REQUIRES(core_.session_mutex_);
  // Feeds received bytes to the session, then ends the step. False when the connection closed.
  // The caller holds a reference (end_step).
  bool receive(const std::uint8_t* data, std::size_t size) REQUIRES(core_.session_mutex_);
  // Runs the send side once the current batch of work on the channel thread is done.
  void schedule_write() REQUIRES(core_.session_mutex_);
  // Sends what the session has to say, then ends the step. A TLS connection writes on the
  // channel thread only. The caller holds a reference (end_step).
  void write() REQUIRES(core_.session_mutex_);
  // Delivers what this step produced, resets streams whose call ended early, and closes the
  // connection when neither side has anything left to say. The caller holds a reference to this
  // connection: a close lets the channel drop its own, and the callers up the stack still use
  // the connection once end_step returns.
  void end_step() REQUIRES(core_.session_mutex_);
  // The socket failed (`reason` says how), or the user service closed it.
  void close_failed(std::string_view reason) REQUIRES(core_.session_mutex_);
  void close_by_peer() REQUIRES(core_.session_mutex_);
  void touch(CallState& call) REQUIRES(core_.session_mutex_);
  // Keeps whole_streams_ and the channel's count of such calls in step.
  void count_whole_streams(std::ptrdiff_t change) REQUIRES(core_.session_mutex_);
  // --- Room of the reply budget for the messages of whole replies (ReplyRoomOptions). ---
  // A whole reply received more bytes, which added the call's events from `events_before` on: each
  // message they ended takes its room along, and a message whose prefix has come asks for room.
  // Whether the stream's window goes back for the bytes.
  bool room_for_message(CallState& call, std::size_t events_before) REQUIRES(core_.session_mutex_);
  // The room of a message that has come whole, its size `size`.
  replies::ReplyRoom room_of_received(CallState& call, std::size_t size) REQUIRES(core_.session_mutex_);
  // A message of `size` whose prefix has come takes room, waits for it, or is refused.
  void ask_room(CallState& call, std::size_t size) REQUIRES(core_.session_mutex_);
  // Room for a message that has come whole, or fits a stream window: what is free, what waiting
  // replies give way with, or else taken whatever is left (its bytes are here).
  replies::ReplyRoom room_anyway(std::size_t size);
  // The message has room: its stream's window opens for all of it.
  void grant_room(CallState& call, replies::ReplyRoom room) REQUIRES(core_.session_mutex_);
  // The call no longer waits for room (it has room, ended, or was refused).
  void stop_waiting(CallState& call) REQUIRES(core_.session_mutex_);
  // Ends the call with "no memory left for the reply"; its stream is reset as the step ends.
  void refuse_room(CallState& call) REQUIRES(core_.session_mutex_);
  // Gives back what the call's message holds and stops its waiting: its stream has closed, or its
  // caller gave up.
  void drop_room(CallState& call) REQUIRES(core_.session_mutex_);
  // Messages that wait for room take it as it frees, oldest first, and their windows open; those
  // that waited too long are refused.
  void take_freed_room() REQUIRES(core_.session_mutex_);
  // Looks for room again a tenth of a second from now, while messages wait: waiting replies come
  // to give way as they age, and a message's wait has a limit.
  void arm_room_timer() REQUIRES(core_.session_mutex_);
  // A call of a method whose replies need room (ChannelCore::large_reply_of) is held unsent while
  // as many such calls as may wait for room are under way or waiting for it already (or others are
  // held before it, unless it is the first of those held), so that they do not sit at the user
  // service meanwhile: whether it is held.
  bool holds(CallState& call, bool behind_held = true) REQUIRES(core_.session_mutex_);
  // Its message asked for room, or it ended: it is no longer counted as under way.
  void landed(CallState& call) REQUIRES(core_.session_mutex_);
  // Sends the calls held unsent that may go now, oldest first, and refuses those held too long.
  void release_held() REQUIRES(core_.session_mutex_, channel_thread);
  void retire() REQUIRES(core_.session_mutex_);
  // The status for calls that lose this connection, by what is known of the cause: the code of a
  // GOAWAY sent or received, else `otherwise`.
  Status lost_status(std::string description, StatusCode otherwise = StatusCode::kUnknown) const
      REQUIRES(core_.session_mutex_);

  // --- Plain socket. Thread: any thread, session lock held. ---
  // Writes what the session has to say as far as the socket takes it; the rest goes out when
  // the channel's waker finds the socket writable.
  void write_plain() REQUIRES(core_.session_mutex_);
  // Sets the events the channel thread's waker watches for: reading while it is the reader,
  // writing while a write waits for room.
  void watch_on_channel() REQUIRES(core_.session_mutex_);

  // --- Plain socket. Thread: reading thread. ---
  // Reads (as `waker`, the reader) until the socket is drained, then sends what the session has
  // to say.
  void read_plain(const SocketWaker& waker) REQUIRES(core_.session_mutex_);

  // --- Keepalive. Thread: channel thread. ---
  // The timer's step (keepalive.h): judges the probe in flight, sends one (a PING or SETTINGS) when
  // it is due, and lapses once no call waits.
  void on_keepalive() REQUIRES(core_.session_mutex_, channel_thread);

  // --- TLS. Thread: channel thread. ---
  // The stream's reads and writes: its state may change only on the io_context it belongs to.
  void read() REQUIRES(core_.session_mutex_, channel_thread);
  void on_read(const boost::system::error_code& error, std::size_t size) REQUIRES(core_.session_mutex_, channel_thread);
  void start_write() REQUIRES(core_.session_mutex_, channel_thread);

  ChannelCore& core_;
  // All under the session lock.
  Transport transport_ GUARDED_BY(core_.session_mutex_);
  nghttp2_session* session_ GUARDED_BY(core_.session_mutex_) = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<CallState>> streams_ GUARDED_BY(core_.session_mutex_);
  // Of them, those read to their end at once (not server streaming).
  std::size_t whole_streams_ GUARDED_BY(core_.session_mutex_) = 0;
  // Messages of whole replies that wait for room, oldest first (with some that no longer wait,
  // passed over as they come to the front); how many of them still wait, and for how many bytes
  // in all (room_timer_ looks for room again while they wait).
  std::deque<std::shared_ptr<CallState>> waiting_for_room_ GUARDED_BY(core_.session_mutex_);
  std::size_t waiting_calls_ GUARDED_BY(core_.session_mutex_) = 0;
  std::uint64_t waiting_bytes_ GUARDED_BY(core_.session_mutex_) = 0;
  // Calls of methods whose replies need room that are under way (sent, their message not asking
  // for room yet), how many and what they are likely to need; and those held unsent, oldest first.
  std::size_t likely_calls_ GUARDED_BY(core_.session_mutex_) = 0;
  std::uint64_t likely_bytes_ GUARDED_BY(core_.session_mutex_) = 0;
  std::deque<std::shared_ptr<CallState>> held_calls_ GUARDED_BY(core_.session_mutex_);
  std::vector<std::shared_ptr<CallState>> touched_ GUARDED_BY(core_.session_mutex_);
  std::array<std::uint8_t, 65536> read_buffer_ GUARDED_BY(core_.session_mutex_){};
  std::vector<std::uint8_t> write_buffer_ GUARDED_BY(core_.session_mutex_);
  std::size_t write_offset_ GUARDED_BY(core_.session_mutex_) = 0;  // plain socket: what of write_buffer_ has gone out
  // Plain socket. reader_: the waker that reads (null once closed). channel_events_: what the
  // channel thread's waker watches for (EPOLLIN while it is the reader, EPOLLOUT while writing_),
  // kept because epoll changes a watch by what it was before.
  SocketWaker* reader_ GUARDED_BY(core_.session_mutex_) = nullptr;
  std::uint32_t channel_events_ GUARDED_BY(core_.session_mutex_) = 0;
  // The send side. writing_: write_buffer_ is on its way (TLS: an async_write; plain: the rest
  // waits for the channel's waker to find room), and nothing more is collected until it is out.
  // write_scheduled_: a write() is posted to the channel thread. Both may be set at once, as a
  // write may start before the posted one runs; the posted one does nothing while writing_ holds.
  bool writing_ GUARDED_BY(core_.session_mutex_) = false;
  bool write_scheduled_ GUARDED_BY(core_.session_mutex_) = false;
  bool retired_ GUARDED_BY(core_.session_mutex_) = false;
  bool closed_ GUARDED_BY(core_.session_mutex_) = false;
  // The HTTP/2 error code of a GOAWAY received or sent, which decides how lost calls end.
  std::int64_t goaway_code_ GUARDED_BY(core_.session_mutex_) = -1;
  bool goaway_sent_ GUARDED_BY(core_.session_mutex_) = false;
  // The user service's SETTINGS have arrived: the HTTP/2 connection is made.
  bool peer_settings_ GUARDED_BY(core_.session_mutex_) = false;
  bool peer_not_http2_ GUARDED_BY(core_.session_mutex_) = false;

  // Keepalive (the timer and its waits: any thread, session lock held; its handler: channel
  // thread). Armed while calls wait (open streams), so an idle connection has no timer and sends
  // nothing. The receipt time is stamped on every read that fed the session (one clock read per
  // read, not per call) and when the timer is armed on an idle connection, so the quiet time of a
  // call counts from its start at the earliest.
  Keepalive keepalive_ GUARDED_BY(core_.session_mutex_);
  boost::asio::steady_timer keepalive_timer_ GUARDED_BY(core_.session_mutex_);
  // A wait is pending: its handler has not run yet.
  bool keepalive_armed_ GUARDED_BY(core_.session_mutex_) = false;
  // Looks for room for the messages that wait for it (waiting_for_room_); armed: its wait is pending.
  boost::asio::steady_timer room_timer_ GUARDED_BY(core_.session_mutex_);
  bool room_timer_armed_ GUARDED_BY(core_.session_mutex_) = false;
  // Where the probe in flight is on its way out: submitted to the session, then collected into
  // write_buffer_; the keepalive learns where it ends once that batch has gone to the kernel.
  enum class ProbeOut : std::uint8_t { kNone, kSubmitted, kCollected };
  ProbeOut probe_out_ GUARDED_BY(core_.session_mutex_) = ProbeOut::kNone;
  // Our SETTINGS frames (the first, and the keepalive's) that the service has not acknowledged yet.
  int settings_unacknowledged_ GUARDED_BY(core_.session_mutex_) = 0;
  // The highest stream id whose HEADERS have gone out: streams up to it are known to the service.
  std::int32_t last_sent_stream_ GUARDED_BY(core_.session_mutex_) = 0;
};

}  // namespace vantor::grpc::detail
