// The state behind every Channel handle: the channel thread with its io_context, the address, the
// current connection and the calls waiting for one.
//
// Threads: the channel thread dials, starts the calls handed to it and does the waiting for TLS
// connections and for writes that do not go out at once. The session state (connections, their
// nghttp2 sessions, the channel half of each call, the dial and the mailboxes) is under
// `session_mutex_` (the session lock), which every handler of the channel thread holds while it
// runs; a calling thread takes it to start a call itself when the session is free and idle
// (try_start_direct), and to read replies: the socket of a plain connection is watched by one
// waker at a time (socket_waker.h): that of a calling thread that started a call itself while no
// other call or stream was open on the connection, which then reads its own reply, and the channel
// thread's from the moment another call or stream opens beside it (and for as long as any is
// open). So a call on a quiet channel wakes no other thread, while a worker never reads replies
// that are not its own: one that blocks (a file read, a spool write) stalls no one else's calls or
// streams. Each connection's keepalive timer is armed under the session lock by whichever thread
// opens a stream on an idle connection, and runs (judges probes, sends them) on the channel thread.
//
// Where each member of ChannelCore, Http2Connection and SocketWaker may run, and the lock it
// needs, is one "Thread:" line of these tags (over a group of members, or one):
//   any thread                         needs no lock (atomics, constants, a lock of its own)
//   not the channel thread             blocks until the channel thread has answered
//   calling thread                     the thread that made the call, without the session lock
//   waker's thread                     runs (or destroys) a waker's io_context, holding no lock
//   channel thread                     the channel thread; its handlers hold the session lock
//   calling thread, session lock held  a calling thread starting its call itself
//   reading thread                     the thread whose waker woke, holding the session lock
//   any thread, session lock held      any of the last three
// Clang's thread-safety analysis checks these where it can (thread_safety.h): what needs the
// session lock REQUIRES session_mutex_, what the channel thread alone runs REQUIRES channel_thread
// as well, and the state under the lock is GUARDED_BY it. A waker's thread and the calling
// thread without the lock stay comments (EXCLUDES says only that the lock is not held).
#pragma once

#include "grpc/channel.h"
#include "grpc/completion_mailbox.h"
#include "grpc/socket_waker.h"
#include "grpc/status.h"
#include "grpc/thread_safety.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantor::grpc::detail {

class CallState;
class Http2Connection;
class Transport;

// "10 s", or "250 ms" for a time of no whole seconds: how long the channel waited, in a status.
std::string duration_text(std::chrono::milliseconds time);

// The parts of the user service's address a connection needs.
struct Address {
  std::string scheme;     // "http" or "https"
  std::string host;       // for resolving (an IPv6 literal without its brackets)
  std::string port;       // decimal
  std::string authority;  // ":authority" of every request: host and port as written in the URL
};

class ChannelCore final : public SocketWaker::Target, public std::enable_shared_from_this<ChannelCore> {
 public:
  // The session lock. First, so that it outlives the connections that the io_context's handlers
  // may still hold.
  Mutex session_mutex_;

  // Thread: any thread.
  // `tls`: the TLS client context for an https address, null for http.
  ChannelCore(Address address, std::shared_ptr<boost::asio::ssl::context> tls,
              std::function<void(std::string_view)> on_failure = {}, ChannelTimes times = {},
              ReplyRoomOptions reply_room = {});
  // Thread: not the channel thread (its handlers hold no handles).
  ~ChannelCore();
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  // --- Thread: any thread. ---
  [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // Calls on the channel's connections that wait for their whole reply (not server streaming).
  // Exact under session_mutex_; elsewhere a hint that spares callers the mutex while the channel
  // is busy.
  [[nodiscard]] std::size_t whole_calls_in_flight() const noexcept {
    return whole_calls_in_flight_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] boost::asio::io_context& context() noexcept { return context_; }
  [[nodiscard]] const Address& address() const noexcept { return address_; }
  [[nodiscard]] const ChannelTimes& times() const noexcept { return times_; }
  [[nodiscard]] const ReplyRoomOptions& reply_room() const noexcept { return reply_room_; }
  // Room of the reply budget may have freed: the connections' messages that wait for room look for
  // it, on the channel thread (one wake-up posted at a time).
  void room_freed();
  // For debug assertions.
  [[nodiscard]] bool on_channel_thread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }
  // Where code runs on the channel thread without the analysis seeing it (a handler of context_).
  void assert_channel_thread() const ASSERT_CAPABILITY(channel_thread) { assert(on_channel_thread()); }
  // How many reads took bytes on the channel thread and on calling threads.
  [[nodiscard]] ChannelReads reads() EXCLUDES(session_mutex_) {
    const MutexLock lock(session_mutex_);
    return reads_;
  }
  void post_start(std::shared_ptr<CallState> call);
  void post_abandon(std::shared_ptr<CallState> call);
  void post_body(std::shared_ptr<CallState> call, std::string chunk, bool last);
  void post_credit(std::shared_ptr<CallState> call, std::size_t bytes);
  void post_close();

  // --- Thread: calling thread. ---
  // Starts the call on the calling thread when the session is free and the current connection
  // can take it and send it at once; false when the call must be post_start()ed instead. Takes
  // the session lock only if it is free.
  bool try_start_direct(const std::shared_ptr<CallState>& call) EXCLUDES(session_mutex_);

  // --- Thread: not the channel thread. ---
  // Closes as post_close() does and waits until the calls in flight have been handed back.
  void close_and_wait() EXCLUDES(session_mutex_);
  // Dials unless connected and waits for the outcome.
  Status connect_and_wait() EXCLUDES(session_mutex_);

  // --- Thread: channel thread. ---
  // Starts the call on the current connection, dialing one first when there is none.
  void start(std::shared_ptr<CallState> call) REQUIRES(session_mutex_, channel_thread);

  // --- Thread: any thread, session lock held. ---
  // The connection takes no new calls; the next call dials anew.
  void retire(Http2Connection& connection) REQUIRES(session_mutex_);
  // The connection has ended, its calls with `status`, and can be let go. The dial's connection
  // (which the channel thread alone drives) ends the dial: the HTTP/2 connection was not made, or
  // went away as it was made (dial_went_away).
  void release(Http2Connection& connection, const Status& status) REQUIRES(session_mutex_);
  // The connection has received the user service's first SETTINGS. The dial's connection (which
  // the channel thread alone drives) is made: it becomes the current one and the dial ends, unless
  // a GOAWAY came with them (dial_went_away).
  void settings_arrived(Http2Connection& connection) REQUIRES(session_mutex_);
  void count_whole_calls(std::ptrdiff_t change) noexcept REQUIRES(session_mutex_) {
    whole_calls_in_flight_.fetch_add(static_cast<std::size_t>(change), std::memory_order_relaxed);
  }
  // The size of the last reply message of the call at `path` (a static text: known by where it
  // is) when that was larger than a stream window; 0 when it was not, or none has come. A call of
  // such a method is likely to need room of the reply budget again (ReplyRoomOptions).
  [[nodiscard]] std::size_t large_reply_of(std::string_view path) const REQUIRES(session_mutex_) {
    const auto it = large_replies_.find(path.data());
    return it == large_replies_.end() ? 0 : it->second;
  }
  void note_reply_size(std::string_view path, std::size_t size, bool large) REQUIRES(session_mutex_) {
    if (large) {
      large_replies_[path.data()] = size;
    } else if (!large_replies_.empty()) {
      large_replies_.erase(path.data());
    }
  }
  // The channel thread's waker, which plain connections are watched by (made with the first).
  [[nodiscard]] SocketWaker& channel_waker() noexcept REQUIRES(session_mutex_) { return *channel_waker_; }

  // --- Thread: reading thread. ---
  // A read took bytes from a plain connection's socket.
  void count_read(const SocketWaker& reader) noexcept REQUIRES(session_mutex_) {
    ++(&reader == channel_waker_.get() ? reads_.channel_thread : reads_.calling_threads);
  }

  // --- Thread: waker's thread. ---
  // SocketWaker::Target.
  void on_wake(SocketWaker& waker) override EXCLUDES(session_mutex_);
  void on_lost(SocketWaker& waker) override EXCLUDES(session_mutex_);

 private:
  // --- Thread: channel thread. ---
  // The thread's body: runs the io_context, and recovers when a handler throws.
  void run() EXCLUDES(session_mutex_);
  // Starts the calls that the inbox holds.
  void start_inbox() REQUIRES(session_mutex_, channel_thread);
  // After a handler threw: the connections (whose sessions may be half-updated) and every call
  // on them or waiting end, the failure is reported, and the next call dials anew.
  void recover(const std::exception_ptr& failure) REQUIRES(session_mutex_, channel_thread);
  void abandon(const std::shared_ptr<CallState>& call) REQUIRES(session_mutex_, channel_thread);
  // Stops the dial under way, if any: its socket closes and its handlers will do nothing.
  void abandon_dial() REQUIRES(session_mutex_, channel_thread);
  // Ends every connection, dial and waiting call with `status`.
  void end_all(const Status& status) REQUIRES(session_mutex_, channel_thread);
  // Whether a dial step belongs to a dial abandoned since (by end_all() or its timer).
  [[nodiscard]] bool stale(std::uint64_t round) const noexcept REQUIRES(session_mutex_) {
    return closed() || round != dial_round_;
  }
  // `again`: for the calls that waited for the last dial, whose connection went away at once; it
  // keeps that dial's deadline.
  void dial(bool again = false) REQUIRES(session_mutex_, channel_thread);
  // The dial has run out of time: it ends with Unavailable, saying which step did not end.
  void dial_timed_out() REQUIRES(session_mutex_, channel_thread);
  void handshake(std::shared_ptr<boost::asio::ip::tcp::socket> socket, std::uint64_t round)
      REQUIRES(session_mutex_, channel_thread);
  void connected(Transport transport) REQUIRES(session_mutex_, channel_thread);
  // How a dial ends whose connection did not become an HTTP/2 connection, and `why`.
  [[nodiscard]] Status http2_failed(std::string_view why) const;
  void dial_done(const Status& status) REQUIRES(session_mutex_, channel_thread);
  // The dial's connection was made but went away before it took a call: the user service's GOAWAY
  // (whose code is named `code`) came with its SETTINGS. The calls that wait go to the next dial,
  // as after any GOAWAY, up to kDialsAfterGoingAway times; then they end.
  void dial_went_away(std::string_view code) REQUIRES(session_mutex_, channel_thread);

  // --- Thread: any thread. ---
  // `handler` (which REQUIRES session_mutex_ and channel_thread) made to run under
  // session_mutex_, for posting to the channel thread.
  template <class Handler>
  auto locked(Handler handler) {
    return [this, handler = std::move(handler)]() mutable {
      const MutexLock lock(session_mutex_);
      assert_channel_thread();
      handler();
    };
  }
  // A failure away from the channel thread (a direct start, a read on a calling thread): the
  // session may be half-updated, so it is rethrown on the channel thread, which recovers.
  void recover_later(std::exception_ptr failure);

  // --- Thread: calling thread, session lock held. ---
  // The waker of the calling io_context that `call` comes from, made on first use; null when
  // there is none (another kind of executor, or out of descriptors).
  SocketWaker* waker_of(const CallState& call) REQUIRES(session_mutex_);

  // --- Thread: any thread, session lock held. ---
  // Whether there is a current connection and it takes new calls.
  [[nodiscard]] bool current_accepts() REQUIRES(session_mutex_);

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  const Address address_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const std::function<void(std::string_view)> on_failure_;
  const ChannelTimes times_;
  const ReplyRoomOptions reply_room_;
  std::atomic<bool> room_wake_posted_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> whole_calls_in_flight_{0};  // changed under session_mutex_ only

  // New calls from the calling threads, taken in batches: a caller posts to the channel thread
  // only when the inbox was empty, so that a busy channel thread is not woken once per call.
  Mutex inbox_mutex_;
  std::vector<std::shared_ptr<CallState>> inbox_ GUARDED_BY(inbox_mutex_);
  bool inbox_posted_ GUARDED_BY(inbox_mutex_) = false;

  std::vector<std::shared_ptr<CallState>> starting_ GUARDED_BY(session_mutex_);  // the batch taken from the inbox
  std::size_t starting_next_ GUARDED_BY(session_mutex_) = 0;                     // the next of them to start
  boost::asio::ip::tcp::resolver resolver_ GUARDED_BY(session_mutex_);
  // While connecting or in the TLS handshake.
  std::shared_ptr<boost::asio::ip::tcp::socket> dial_socket_ GUARDED_BY(session_mutex_);
  // Then, until the user service's first SETTINGS arrive: an HTTP/2 connection is made only once
  // they have, so a peer that takes the connection and says nothing, or speaks another protocol,
  // fails the dial. It is among connections_ (so that the channel thread's waker serves it), takes
  // no calls, and is driven by the channel thread alone.
  std::shared_ptr<Http2Connection> dial_connection_ GUARDED_BY(session_mutex_);
  bool dialing_ GUARDED_BY(session_mutex_) = false;
  // The step the dial is at, for the text of a dial that runs out of time.
  enum class DialStep : std::uint8_t { kResolving, kConnecting, kHandshaking, kAwaitingSettings };
  DialStep dial_step_ GUARDED_BY(session_mutex_) = DialStep::kResolving;
  // Ends a dial that takes longer than times_.connect.
  boost::asio::steady_timer dial_timer_ GUARDED_BY(session_mutex_);
  // When the dial under way runs out of time: times_.connect after it started, or for a dial again
  // (dial(true)), the deadline of the dial it follows.
  boost::asio::steady_timer::time_point dial_deadline_ GUARDED_BY(session_mutex_);
  // How many dials in a row before the one under way had their connection go away at once.
  int dials_gone_away_ GUARDED_BY(session_mutex_) = 0;
  // Numbers the dials; a dial's handlers carry its number, moved on when the dial is abandoned.
  std::uint64_t dial_round_ GUARDED_BY(session_mutex_) = 0;
  std::shared_ptr<Http2Connection> current_ GUARDED_BY(session_mutex_);
  // The current one and those draining.
  std::set<std::shared_ptr<Http2Connection>> connections_ GUARDED_BY(session_mutex_);
  std::vector<std::shared_ptr<CallState>> waiting_ GUARDED_BY(session_mutex_);  // calls waiting for the dial
  std::vector<std::function<void(const Status&)>> dial_watchers_ GUARDED_BY(session_mutex_);
  // Where the calls' events go back to their callers.
  Mailboxes mailboxes_ GUARDED_BY(session_mutex_){context_, session_mutex_};
  std::shared_ptr<SocketWaker> channel_waker_ GUARDED_BY(session_mutex_);
  // The calling io_contexts' wakers, by their ContextSerial.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<SocketWaker>>> wakers_ GUARDED_BY(session_mutex_);
  // on_wake's list, kept for its capacity.
  std::vector<std::shared_ptr<Http2Connection>> waking_ GUARDED_BY(session_mutex_);
  ChannelReads reads_ GUARDED_BY(session_mutex_);
  std::unordered_map<const char*, std::size_t> large_replies_ GUARDED_BY(session_mutex_);

  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace vantor::grpc::detail
