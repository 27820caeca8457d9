// One HTTP/2 connection to the user service: an nghttp2 client session over a byte stream, under
// the channel's session mutex. The channel thread reads and waits; a calling thread may open a
// stream and write its frames itself when nothing else is being written (submit_direct). Calls
// become streams; replies are split into messages by each call's ReplyReader and handed back to
// the calling threads.
#pragma once

#include "grpc/status.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct nghttp2_session;

namespace vantor::protocol::detail {

class CallState;
class ChannelCore;

// The byte stream under the HTTP/2 session: plain TCP for http addresses, TLS over TCP for https.
class Transport {
 public:
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  explicit Transport(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  explicit Transport(Tls stream) : stream_(std::move(stream)) {}

  template <class MutableBuffer, class Handler>
  void async_read_some(const MutableBuffer& buffer, Handler&& handler) {
    std::visit([&](auto& stream) { stream.async_read_some(buffer, std::forward<Handler>(handler)); }, stream_);
  }
  template <class ConstBuffer, class Handler>
  void async_write(const ConstBuffer& buffer, Handler&& handler) {
    std::visit([&](auto& stream) { boost::asio::async_write(stream, buffer, std::forward<Handler>(handler)); },
               stream_);
  }
  // The socket's descriptor for plain TCP, which any thread may write to while no write of the
  // stream's own is under way; -1 for TLS, whose state only the stream may change.
  [[nodiscard]] int plain_handle() noexcept {
    auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&stream_);
    return socket == nullptr ? -1 : socket->native_handle();
  }
  // Closes the socket at once: a connection is only closed when it has failed or is no longer
  // wanted, so no TLS close_notify is waited for.
  void close() noexcept {
    boost::system::error_code ignored;
    auto& socket = std::holds_alternative<Tls>(stream_) ? std::get<Tls>(stream_).next_layer()
                                                         : std::get<boost::asio::ip::tcp::socket>(stream_);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  std::variant<boost::asio::ip::tcp::socket, Tls> stream_;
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
  // call (whose whole body is queued) and, when no write is under way, writes the frames to the
  // socket at once; what does not go out at once is left to the channel thread. False when the
  // call was not taken (for the channel thread to start).
  bool submit_direct(const std::shared_ptr<CallState>& call);
  // The caller gave up on the call: its stream is reset with CANCEL.
  void cancel(CallState& call);
  // More request body was queued on the call (client streaming).
  void resume_body(CallState& call);
  // The caller has taken `bytes` of the call's reply messages (credited replies).
  void credit(CallState& call, std::size_t bytes);
  // Ends the connection; calls still on it end with `status`.
  void close(const Status& status);

 private:
  friend struct SessionCallbacks;

  // Opens the call's stream in the session: its id, or nghttp2's error code.
  std::int32_t open_stream(const std::shared_ptr<CallState>& call);
  // Takes what the session has to send into write_buffer_ (at most about one batch). False when
  // the session failed, which closes the connection.
  bool collect();
  // Writes write_buffer_ from the calling thread as far as the socket takes it without waiting,
  // and hands the rest to an asynchronous write.
  void send_now(int handle);
  void start_write();
  void read();
  void on_read(const boost::system::error_code& error, std::size_t size);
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
  bool writing_ = false;
  bool write_scheduled_ = false;
  bool retired_ = false;
  bool closed_ = false;
  // The HTTP/2 error code of a GOAWAY received or sent, which decides how lost calls end.
  std::int64_t goaway_code_ = -1;
  bool goaway_sent_ = false;
};

}  // namespace vantor::protocol::detail
