// One HTTP/2 connection to the user service: an nghttp2 client session over a byte stream, under
// the channel's session mutex. The channel thread starts calls and waits; a calling thread may
// open a stream and write its frames itself when nothing else is being written (submit_direct),
// and reads the replies of a plain connection when its waker is the one watching the socket
// (read_on). Calls become streams; replies are split into messages by each call's ReplyReader and
// handed back to the calling threads.
#pragma once

#include "grpc/status.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct nghttp2_session;

namespace vantor::grpc::detail {

class CallState;
class ChannelCore;
class SocketWaker;

// The byte stream under the HTTP/2 session: plain TCP for http addresses, TLS over TCP for https.
// A plain socket is read and written directly, from whichever thread holds the session, and
// waited for through the channel's wakers (socket_waker.h); a TLS stream stays on the channel
// thread's io_context, since only the stream may change its state.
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
  // Closes the socket at once: a connection is only closed when it has failed or is no longer
  // wanted, so no TLS close_notify is waited for.
  void close() noexcept;

 private:
  std::variant<int, Tls> stream_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ChannelCore& core, Transport transport);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the connection preface and settings and starts reading. False when the session cannot
  // be created (out of memory).
  bool start();
  // Whether new calls may be started here (not after GOAWAY, an error or running out of ids).
  [[nodiscard]] bool accepting() const noexcept { return !retired_ && !closed_; }
  // Opens a stream for the call and queues its headers and body.
  void submit(std::shared_ptr<CallState> call);
  // From a calling thread, when no other call waits for its whole reply: opens a stream for the
  // call (whose whole body is queued) on a plain connection and, when no write is under way,
  // writes the frames to the socket at once; what does not go out at once is left to the channel
  // thread. False when the call was not taken (for the channel thread to start).
  bool submit_direct(const std::shared_ptr<CallState>& call);
  // The caller gave up on the call: its stream is reset with CANCEL.
  void cancel(CallState& call);
  // More request body was queued on the call (client streaming).
  void resume_body(CallState& call);
  // The caller has taken `bytes` of the call's reply messages (credited replies).
  void credit(CallState& call, std::size_t bytes);
  // Ends the connection; calls still on it end with `status`.
  void close(const Status& status);
  // Plain socket: makes `waker` the one that reads replies (the channel thread's, or that of a
  // calling thread whose call is the only one open). Unchanged when `waker` cannot take it.
  void read_on(SocketWaker& waker);
  [[nodiscard]] const SocketWaker* reader() const noexcept { return reader_; }
  // The streams open on this connection, calls and server streams alike.
  [[nodiscard]] std::size_t open_streams() const noexcept { return streams_.size(); }
  // Plain socket: `waker` found something ready.
  void on_wake(SocketWaker& waker);

 private:
  friend struct SessionCallbacks;

  // Opens the call's stream in the session: its id, or nghttp2's error code.
  std::int32_t open_stream(const std::shared_ptr<CallState>& call);
  // Takes what the session has to send into write_buffer_ (at most about one batch). False when
  // the session failed, which closes the connection.
  bool collect();
  // Feeds received bytes to the session. False when the connection closed.
  bool receive(const std::uint8_t* data, std::size_t size);
  // TLS: the stream's reads and writes, on the channel thread.
  void start_write();
  void read();
  void on_read(const boost::system::error_code& error, std::size_t size);
  // Plain socket: reads (as `waker`, the reader) until the socket is drained, then sends what the
  // session has to say.
  void read_plain(const SocketWaker& waker);
  // Plain socket: writes what the session has to say as far as the socket takes it; the rest
  // goes out when the channel's waker finds the socket writable.
  void write_plain();
  // The socket failed (`reason` says how), or the user service closed it.
  void close_failed(std::string_view reason);
  void close_by_peer();
  // Sets the events the channel thread's waker watches for: reading while it is the reader,
  // writing while a write waits for room.
  void watch_on_channel();
  // Runs the send side once the current batch of work on the channel thread is done.
  void schedule_write();
  void write();
  // Delivers what this step produced, resets streams whose call ended early, and closes the
  // connection when neither side has anything left to say.
  void end_step();
  void touch(CallState& call);
  // Keeps whole_streams_ and the channel's count of such calls in step.
  void count_whole_streams(std::ptrdiff_t change);
  void retire();
  // The status for calls that lose this connection, by what is known of the cause.
  Status lost_status(std::string description) const;

  ChannelCore& core_;
  Transport transport_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<CallState>> streams_;
  std::size_t whole_streams_ = 0;  // of them, those read to their end at once (not server streaming)
  std::vector<std::shared_ptr<CallState>> touched_;
  std::array<std::uint8_t, 65536> read_buffer_{};
  std::vector<std::uint8_t> write_buffer_;
  std::size_t write_offset_ = 0;  // plain socket: what of write_buffer_ has gone out
  SocketWaker* reader_ = nullptr;  // plain socket: the waker that reads
  std::uint32_t channel_events_ = 0;  // plain socket: what the channel thread's waker watches for
  bool writing_ = false;
  bool write_scheduled_ = false;
  bool retired_ = false;
  bool closed_ = false;
  // The HTTP/2 error code of a GOAWAY received or sent, which decides how lost calls end.
  std::int64_t goaway_code_ = -1;
  bool goaway_sent_ = false;
};

}  // namespace vantor::grpc::detail
