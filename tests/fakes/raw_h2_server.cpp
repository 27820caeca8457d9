/*
 * Implements a scripted HTTP/2 server on nghttp2 and Boost.Asio, with one io_context thread
 * serving 127.0.0.1. Each accepted socket gets a Session that feeds its bytes to nghttp2, gathers
 * each stream's headers and body through callbacks, and once the client ends the stream asks the
 * shared script for a RawReply and submits it. State is shared between the test thread and the
 * server thread: its mutex guards the script, settings options, counters and recorded requests,
 * and its condition variable wakes the wait_for_* methods when requests, body bytes or resets
 * change. Held SETTINGS are released through callbacks that Sessions queue in on_release and that
 * release_settings posts back to the server thread.
 */
#include "raw_h2_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

// Returns the first header whose name matches exactly (case-sensitive), or null; the pointer stays
// valid only while the request's headers vector is left unchanged.
const std::string* RawRequest::header(std::string_view name) const {
  for (const RawHeader& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// One flag byte, then the length big-endian: grpc_prefix(1, 258) yields the bytes 01 00 00 01 02.
std::string grpc_prefix(std::uint8_t flag, std::uint32_t length) {
  std::string prefix(5, '\0');
  prefix[0] = static_cast<char>(flag);
  prefix[1] = static_cast<char>((length >> 24) & 0xff);
  prefix[2] = static_cast<char>((length >> 16) & 0xff);
  prefix[3] = static_cast<char>((length >> 8) & 0xff);
  prefix[4] = static_cast<char>(length & 0xff);
  return prefix;
}

// For example, grpc_frame("ab") is 00 00 00 00 02 followed by 'a' 'b'.
std::string grpc_frame(std::string_view payload, std::uint8_t flag) {
  return grpc_prefix(flag, static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// context, acceptor and thread belong to the server thread, and max_concurrent_streams is fixed in
// the constructor; every field from mutex down is shared with the test thread and read or written
// under the mutex.
struct RawH2Server::State {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::thread thread;
  std::uint32_t max_concurrent_streams = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::function<RawReply(const RawRequest&)> script;
  std::optional<std::uint32_t> max_header_list_size;
  bool settings_held = false;
  std::vector<std::function<void()>> on_release;  // run on the server's thread
  int refused_before_settings = 0;
  std::uint32_t goaway_code = 0;
  int goaway_connections = 0;  // the next ones to go away at once
  std::vector<RawRequest> requests;
  std::vector<std::uint32_t> resets;
  int pings = 0;
  std::int32_t largest_stream_window = 0;
  std::size_t body_bytes = 0;
  int streams = 0;
  int connections = 0;
};

namespace {

// The nghttp2_nv points into the RawHeader's own strings instead of copying them, so the RawHeader
// must still exist when the submit call that takes it runs.
nghttp2_nv header(const RawHeader& h) {
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(h.name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(h.value.data())), h.name.size(),
          h.value.size(), NGHTTP2_NV_FLAG_NONE};
}

std::vector<nghttp2_nv> headers_of(const std::vector<RawHeader>& headers) {
  std::vector<nghttp2_nv> nv;
  for (const RawHeader& h : headers) nv.push_back(header(h));
  return nv;
}

// One HTTP/2 connection. Pending read and write handlers hold shared_ptrs to it, so it lives until
// neither is pending, and then the destructor frees the nghttp2 session.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RawH2Server::State& state, tcp::socket socket, int number)
      : state_(state), socket_(std::move(socket)), number_(number) {}

  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // `this` becomes nghttp2's user_data, which is how the static callbacks reach the Session
  // through self(); the callbacks object is freed once the session has been created.
  void start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // MAX_CONCURRENT_STREAMS is always announced, while MAX_HEADER_LIST_SIZE is added only after
    // announce_header_list_size.
    std::vector<nghttp2_settings_entry> settings = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, state_.max_concurrent_streams}};
    std::optional<std::uint32_t> goaway;
    {
      std::lock_guard lock(state_.mutex);
      if (state_.max_header_list_size) {
        settings.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, *state_.max_header_list_size});
      }
      // Each accepted connection uses up one of goaway_connections, so with the default count of
      // INT_MAX every later connection goes away.
      if (state_.goaway_connections > 0) {
        --state_.goaway_connections;
        goaway = state_.goaway_code;
      }
      // While settings_sent_ is false, write() flushes nothing, but nghttp2 still queues frames,
      // so the SETTINGS submitted below stay first in line.
      settings_sent_ = !state_.settings_held;
      if (!settings_sent_) {
        // Submitted now all the same, so that they go out first, before the ACK of the client's.
        state_.on_release.push_back([weak = weak_from_this()] {
          if (const auto self = weak.lock()) {
            self->settings_sent_ = true;
            self->write();
          }
        });
      }
    }
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // Collected into the same buffer as the SETTINGS, so that both leave in one write.
    if (goaway) nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, *goaway, nullptr, 0);
    // write() does nothing while settings are held, but read() starts at once, so requests
    // arriving during the hold are still recorded, marked before_settings.
    write();
    read();
  }

 private:
  // sent is how much of reply.body read_body has handed out; header_list_size adds name + value +
  // 32 bytes per field; refused marks a stream reset before SETTINGS, so its later frames are
  // ignored.
  struct Stream {
    RawRequest request;
    RawReply reply;
    std::size_t sent = 0;
    std::size_t header_list_size = 0;
    bool refused = false;
  };

  static Session& self(void* user_data) { return *static_cast<Session*>(user_data); }

  // Only a request's HEADERS open an entry, and the streams counter counts it even if the stream
  // is later refused or never completed.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& s = self(user_data);
    RawRequest& request = s.streams_[frame->hd.stream_id].request;
    request.connection = s.number_;
    request.stream_id = frame->hd.stream_id;
    request.before_settings = !s.settings_sent_;
    std::lock_guard lock(s.state_.mutex);
    ++s.state_.streams;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_size,
                       const std::uint8_t* value, std::size_t value_size, std::uint8_t flags, void* user_data) {
    // find rather than [] drops fields on streams that have no entry; each field adds its sizes
    // plus 32, so "te: trailers" adds 2 + 8 + 32 = 42.
    const auto it = self(user_data).streams_.find(frame->hd.stream_id);
    if (it != self(user_data).streams_.end()) {
      RawRequest& request = it->second.request;
      it->second.header_list_size += name_size + value_size + 32;
      request.headers.push_back({std::string(reinterpret_cast<const char*>(name), name_size),
                                 std::string(reinterpret_cast<const char*>(value), value_size)});
      if ((flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0) request.never_indexed.push_back(request.headers.back().name);
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t size, void* user_data) {
    const auto it = self(user_data).streams_.find(stream_id);
    if (it != self(user_data).streams_.end()) {
      it->second.request.body.append(reinterpret_cast<const char*>(data), size);
    }
    return 0;
  }

  // PING, stream WINDOW_UPDATE and RST_STREAM frames are counted whatever state their stream is
  // in, while the other frames need a live stream that has not been refused.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Session& s = self(user_data);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      std::lock_guard lock(s.state_.mutex);
      ++s.state_.pings;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id != 0) {
      // The window is read after nghttp2 has applied the update, so it includes bytes the server
      // may send but has not; connection-level updates on stream 0 are left out.
      const std::int32_t window = nghttp2_session_get_stream_remote_window_size(s.session_, frame->hd.stream_id);
      std::lock_guard lock(s.state_.mutex);
      s.state_.largest_stream_window = std::max(s.state_.largest_stream_window, window);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      std::lock_guard lock(s.state_.mutex);
      s.state_.resets.push_back(frame->rst_stream.error_code);
      s.state_.changed.notify_all();
      return 0;
    }
    const auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end() || it->second.refused) return 0;
    // This check runs once the whole header block has arrived. For example, 100 fields of 10-byte
    // names and 10-byte values come to 100 × 52 = 5200 bytes, which exceeds 4096, so the stream is
    // refused.
    if (frame->hd.type == NGHTTP2_HEADERS && it->second.request.before_settings &&
        it->second.header_list_size > RawH2Server::kHeaderListSizeBeforeSettings) {
      it->second.refused = true;
      nghttp2_submit_rst_stream(s.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      std::lock_guard lock(s.state_.mutex);
      ++s.state_.refused_before_settings;
      return 0;
    }
    // The request is complete when the client ends its stream, either with END_STREAM on its
    // HEADERS (no body) or on its last DATA frame.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s.answer(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    // Once nghttp2 reports the stream closed, its entry goes, so a later frame on that id finds
    // nothing and is ignored.
    self(user_data).streams_.erase(stream_id);
    return 0;
  }

  // nghttp2 calls this while producing output, as far as flow control allows, and it copies at
  // most `length` bytes from offset `sent`. For example, a 100-byte body with length 64 gives 64
  // bytes, then 36 bytes with EOF. At EOF, NO_END_STREAM keeps the stream open for trailers, a
  // reset, or an open end; trailers win over reset when both are set.
  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    const std::string& body = stream.reply.body;
    const std::size_t size = std::min(length, body.size() - stream.sent);
    std::memcpy(buffer, body.data() + stream.sent, size);
    stream.sent += size;
    {
      auto& state = self(user_data).state_;
      std::lock_guard lock(state.mutex);
      state.body_bytes += size;
      state.changed.notify_all();
    }
    if (stream.sent == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (stream.reply.trailers) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        const auto nv = headers_of(*stream.reply.trailers);
        nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
      } else if (stream.reply.reset) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, *stream.reply.reset);
      } else if (!stream.reply.end_stream) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(size);
  }

  // The request is recorded and the script is called with the state mutex held, so a script must
  // not call the RawH2Server accessors that lock it. Without a script, the reply is a default
  // RawReply.
  void answer(std::int32_t stream_id) {
    Stream& stream = streams_[stream_id];
    {
      std::lock_guard lock(state_.mutex);
      state_.requests.push_back(stream.request);
      stream.reply = state_.script ? state_.script(stream.request) : RawReply{};
      state_.changed.notify_all();
    }
    const RawReply& reply = stream.reply;
    // Nothing is submitted on this stream: read() closes the socket once the current mem_recv
    // returns.
    if (reply.close_connection) {
      closing_ = true;
      return;
    }
    if (reply.close_after) close_after_ = true;
    const bool has_body = !reply.body.empty();
    // END_STREAM rides on the HEADERS only when nothing else will follow. With empty headers and
    // nothing else, the stream gets no reply at all.
    const bool ends_with_headers = !has_body && !reply.trailers && !reply.reset && reply.end_stream;
    if (!reply.headers.empty()) {
      const auto nv = headers_of(reply.headers);
      nghttp2_submit_headers(session_, ends_with_headers ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_id,
                             nullptr, nv.data(), nv.size(), nullptr);
    }
    if (has_body) {
      nghttp2_data_provider provider;
      provider.source.ptr = &stream;
      provider.read_callback = &Session::read_body;
      // read_body can turn this END_STREAM off through NO_END_STREAM when trailers, a reset or
      // end_stream = false apply.
      nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, stream_id, &provider);
    } else if (reply.trailers) {
      const auto nv = headers_of(*reply.trailers);
      nghttp2_submit_trailer(session_, stream_id, nv.data(), nv.size());
    } else if (reply.reset) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, *reply.reset);
    }
  }

  // Each chunk of up to 64 KiB goes to nghttp2, which runs the callbacks synchronously. write()
  // then sends whatever they submitted, including answers and ACKs, and read() rearms. A socket
  // error or a nghttp2 failure ends the loop.
  void read() {
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](boost::system::error_code error,
                                                                                std::size_t size) {
      if (error) return;
      if (nghttp2_session_mem_recv(self->session_, self->buffer_.data(), size) < 0) return;
      if (self->closing_) {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->write();
      self->read();
    });
  }

  // Drains all of nghttp2's pending output into out_, with at most one async_write in flight,
  // since out_ must not change under it; each completion calls write() again to pick up frames
  // queued in the meantime.
  void write() {
    if (writing_ || !settings_sent_) return;
    out_.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size <= 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    // Once close_after_ is set, every later write goes out synchronously and is followed by a
    // half-close, even when there is nothing left to send.
    if (close_after_) {
      // The last bytes and the end of the connection leave back to back, as from a peer that
      // writes and closes at once.
      boost::system::error_code ignored;
      asio::write(socket_, asio::buffer(out_), ignored);
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (out_.empty()) return;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](boost::system::error_code error,
                                                                                std::size_t) {
      self->writing_ = false;
      if (!error) self->write();
    });
  }

  RawH2Server::State& state_;
  tcp::socket socket_;
  int number_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::string out_;
  bool writing_ = false;
  bool settings_sent_ = true;  // false while the server holds its SETTINGS back
  bool closing_ = false;
  bool close_after_ = false;
};

// Connections are numbered from 1 under the mutex; the accept loop rearms after each accept and
// stops at the first error.
void accept(RawH2Server::State& state) {
  state.acceptor.async_accept([&state](boost::system::error_code error, tcp::socket socket) {
    if (error) return;
    int number = 0;
    {
      std::lock_guard lock(state.mutex);
      number = ++state.connections;
    }
    std::make_shared<Session>(state, std::move(socket), number)->start();
    accept(state);
  });
}

}  // namespace

// The acceptor binds an ephemeral loopback port, and the port is read before the thread starts;
// the first accept is queued before run() so the context has work and does not return at once.
RawH2Server::RawH2Server(std::uint32_t max_concurrent_streams) : state_(std::make_shared<State>()) {
  state_->max_concurrent_streams = max_concurrent_streams;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  accept(*state_);
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

// Stopping the context and joining the thread means no handler touches State once the destructor
// returns.
RawH2Server::~RawH2Server() {
  state_->context.stop();
  state_->thread.join();
}

std::string RawH2Server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Each request gets its own copy of the stored reply.
void RawH2Server::reply(RawReply reply) {
  reply_with([reply = std::move(reply)](const RawRequest&) { return reply; });
}

void RawH2Server::reply_with(std::function<RawReply(const RawRequest&)> script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void RawH2Server::announce_header_list_size(std::uint32_t size) {
  std::lock_guard lock(state_->mutex);
  state_->max_header_list_size = size;
}

void RawH2Server::hold_settings() {
  std::lock_guard lock(state_->mutex);
  state_->settings_held = true;
}

// Clearing the flag makes new connections send at once, and the queued releases are posted because
// Session members are touched only on the server thread.
void RawH2Server::release_settings() {
  std::vector<std::function<void()>> releases;
  {
    std::lock_guard lock(state_->mutex);
    state_->settings_held = false;
    releases.swap(state_->on_release);
  }
  asio::post(state_->context, [releases = std::move(releases)] {
    for (const auto& release : releases) release();
  });
}

void RawH2Server::go_away_at_once(std::uint32_t code, int connections) {
  std::lock_guard lock(state_->mutex);
  state_->goaway_code = code;
  state_->goaway_connections = connections;
}

int RawH2Server::refused_before_settings() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused_before_settings;
}

std::vector<RawRequest> RawH2Server::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// The predicate is checked under the lock, and answer() notifies the waiters; the result is false
// if the timeout passes first.
bool RawH2Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

int RawH2Server::streams_opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->streams;
}

int RawH2Server::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

int RawH2Server::pings_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}

std::int32_t RawH2Server::largest_stream_window() const {
  std::lock_guard lock(state_->mutex);
  return state_->largest_stream_window;
}

std::size_t RawH2Server::body_bytes_sent() const {
  std::lock_guard lock(state_->mutex);
  return state_->body_bytes;
}

bool RawH2Server::wait_for_body_bytes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->body_bytes >= count; });
}

std::vector<std::uint32_t> RawH2Server::resets_received() const {
  std::lock_guard lock(state_->mutex);
  return state_->resets;
}

bool RawH2Server::wait_for_resets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->resets.size() >= count; });
}

}  // namespace vantor::fakes
