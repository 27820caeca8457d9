#include "grpc/connection.h"

#include "grpc/call_state.h"
#include "grpc/channel_core.h"
#include "grpc/socket_waker.h"
#include "grpc/tcp_progress.h"
#include "replies/reply_budget.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vantor::grpc::detail {

namespace asio = boost::asio;

namespace {

#ifndef VANTOR_VERSION
#define VANTOR_VERSION "0"
#endif
constexpr std::string_view kUserAgent = "vantor-grpc-client/" VANTOR_VERSION;

// Receive windows. A stream's window is what the user service may send on it unasked, and so what
// a server-streaming reply whose reader has stalled (a download to a client that reads nothing)
// holds beyond its backlog: kept small, since a download needs no credentials and anyone can
// stall many. A reply read as it arrives has its window returned every half window, so it streams
// on without waiting. The connection's window is always returned at once and never holds a
// stream back.
constexpr std::int32_t kStreamWindowSize = 128 << 10;
constexpr std::int32_t kConnectionWindowSize = 16 << 20;
// Bytes collected from the session before a write is started.
constexpr std::size_t kWriteBatchSize = 64 * 1024;
// What the kernel may hold unsent of ours (TCP_NOTSENT_LOWAT): the socket takes more only once
// less than this waits, so the rest waits in the session, where nghttp2 puts PINGs, SETTINGS
// acknowledgements and the HEADERS of new calls ahead of request DATA, and streams take turns.
// Without it the kernel takes megabytes of an upload (its send buffer grows with the transfer),
// and on a slow link every frame behind them waits their time. What goes out ahead of a frame
// queued now is at most this, one segment the kernel is filling, and the rest of our batch. What
// is in flight is not limited by it: a fast link is kept full, as the kernel sends the next
// bytes as soon as acknowledgements allow, and wakes us while half of this still waits.
constexpr int kUnsentLimit = 16 * 1024;
// The bytes of a credited reply, the partial message's included, that may wait for their reader
// before the stream's window stops being returned while a whole message waits: beyond it, the user
// service can send at most one more stream window. A stalled download so holds the chunk being
// written plus at most about 192 KiB, whatever the chunk size.
constexpr std::size_t kCreditedBacklogLimit = 64 * 1024;
// While messages of whole replies wait for room of the reply budget, it is looked for again this
// often: waiting replies come to give way as they age (replies/waiting_reply.h), and a message's
// wait has a limit (ReplyRoomOptions::most_wait).
constexpr std::chrono::milliseconds kRoomRetry{100};
// How a call ends whose message found no room in time, or would wait beside too many others; the
// client may ask again a second later.
constexpr std::string_view kNoRoomForReplyText = "no memory left for the reply, try again later";
constexpr std::chrono::seconds kNoRoomRetryAfter{1};

Status no_room_for_reply() {
  Status status = Status::transport_failure(StatusCode::kUnavailable, std::string(kNoRoomForReplyText));
  status.retry_after = kNoRoomRetryAfter;
  return status;
}

// What a call fails with when its header list is larger than the user service takes; nothing of
// it is sent, as the user service would refuse it (and may close the connection with it).
constexpr std::string_view kHeaderListTooLargeText = "request headers of ";
constexpr std::string_view kHeaderListTooLargeMiddleText = " bytes exceed the user service's header list limit of ";
constexpr std::string_view kHeaderListTooLargeEndText = " bytes";
// Why calls fail when the keepalive finds the user service gone, by its probe.
constexpr std::string_view kPingUnansweredText = "the user service did not answer a PING within ";
constexpr std::string_view kSettingsUnansweredText = "the user service did not acknowledge SETTINGS within ";
// The size a field counts in a header list (RFC 9113, section 6.5.2): name, value and 32 octets.
constexpr std::size_t kHeaderFieldOverhead = 32;
// Marks a value that must never enter the HPACK dynamic table, which every call on the connection
// shares: a credential there could be learned by another caller from the compressed sizes of its
// own headers (RFC 7541, section 7.1.3). nghttp2 encodes this name so by itself as well; the flag
// keeps it so whatever the library decides.
constexpr std::string_view kCredentialHeader = "authorization";
// open_stream's answer for a header list over the limit (nghttp2's error codes are above it).
constexpr std::int32_t kOverHeaderListLimit = std::numeric_limits<std::int32_t>::min();

// A credited reply's window goes back while its backlog is short, and always while no whole
// message waits: then the reader is waiting for the message being received, however large.
bool window_returnable(const CallState& call) {
  return call.delivered == 0 || call.backlog < kCreditedBacklogLimit;
}

nghttp2_nv header(std::string_view name, std::string_view value, std::uint8_t flags = NGHTTP2_NV_FLAG_NONE) {
  // Every name and value outlives the HEADERS frame: they are static, belong to the channel, or to
  // the call, which stays alive until its stream closes.
  return {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
          const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
          value.size(),
          static_cast<std::uint8_t>(flags | NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE)};
}

Status header_list_too_large(std::size_t size, std::size_t limit) {
  return Status(StatusCode::kResourceExhausted, std::string(kHeaderListTooLargeText) + std::to_string(size) +
                                                   std::string(kHeaderListTooLargeMiddleText) + std::to_string(limit) +
                                                   std::string(kHeaderListTooLargeEndText));
}

CallState* call_of(nghttp2_session* session, std::int32_t stream_id) {
  return static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
}

std::string http2_error_name(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

// The nghttp2 callbacks; each runs inside nghttp2_session_mem_recv or _mem_send.
// Thread: any thread, session lock held.
struct SessionCallbacks {
  // The connection, from the session's user data. The analysis cannot follow the session lock
  // through nghttp2 into the callbacks: each asserts it.
  static Http2Connection& self(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t /*flags*/, void* /*user_data*/) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (CallState* call = call_of(session, frame->hd.stream_id)) {
      call->reader.on_header({reinterpret_cast<const char*>(name), name_size},
                             {reinterpret_cast<const char*>(value), value_size});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& connection = self(user_data);
    connection.core_.session_mutex_.assert_held();
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        connection.keepalive_.service_sent_frames();
        if (CallState* call = call_of(session, frame->hd.stream_id)) {
          call->reader.on_headers_end(end_stream, call->outbox);
          connection.touch(*call);
        }
        break;
      case NGHTTP2_DATA:
        connection.keepalive_.service_sent_frames();
        if (CallState* call = call_of(session, frame->hd.stream_id); call && end_stream) {
          call->reader.on_end_stream(call->outbox);
          connection.touch(*call);
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (CallState* call = call_of(session, frame->hd.stream_id)) call->reset_by_peer = true;
        break;
      case NGHTTP2_GOAWAY:
        connection.goaway_code_ = frame->goaway.error_code;
        connection.retire();
        break;
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
          // The channel is told once the step has ended (receive).
          connection.peer_settings_ = true;
        } else if (connection.settings_unacknowledged_ > 0 && --connection.settings_unacknowledged_ == 0) {
          connection.keepalive_.settings_answered();
        }
        break;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) connection.keepalive_.ping_answered();
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t /*flags*/, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t size, void* user_data) {
    // The connection's window is always returned, so that a slow reader of one stream never
    // holds up the others; a stream's own window is returned while its reader keeps up.
    nghttp2_session_consume_connection(session, size);
    CallState* call = call_of(session, stream_id);
    if (call == nullptr) return 0;
    const std::size_t events_before = call->outbox.size();
    call->reader.on_data({data, size}, call->outbox);
    if (call->reply_mode == ReplyMode::kCredited) {
      call->backlog += size;
      for (std::size_t i = events_before; i < call->outbox.size(); ++i) {
        if (const auto* message = std::get_if<ReplyMessage>(&call->outbox[i])) {
          call->delivered += message->bytes.size() + kMessagePrefixSize;
        }
      }
    }
    Http2Connection& connection = self(user_data);
    connection.core_.session_mutex_.assert_held();
    const bool returned = call->reply_mode == ReplyMode::kCredited ? window_returnable(*call)
                                                                    : connection.room_for_message(*call, events_before);
    if (returned) {
      nghttp2_session_consume_stream(session, stream_id, size);
    } else {
      call->unconsumed += size;
    }
    connection.touch(*call);
    return 0;
  }

  static int on_stream_close(nghttp2_session* /*session*/, std::int32_t stream_id,
                             std::uint32_t error_code, void* user_data) {
    Http2Connection& connection = self(user_data);
    connection.core_.session_mutex_.assert_held();
    const auto it = connection.streams_.find(stream_id);
    if (it == connection.streams_.end()) return 0;
    std::shared_ptr<CallState> call = std::move(it->second);
    connection.streams_.erase(it);
    if (call->reply_mode == ReplyMode::kWhole) {
      connection.count_whole_streams(-1);
      connection.drop_room(*call);
    }
    call->connection = nullptr;
    if (!call->reader.finished()) {
      std::string message = call->reset_by_peer ? "stream reset by the user service: "
                                                : "HTTP/2 stream error: ";
      message += http2_error_name(error_code);
      call->reader.fail(Status(status_code_for_http2_error(error_code), std::move(message)),
                        call->outbox);
      connection.touch(*call);
    }
    return 0;
  }

  // The session's reason for failing the connection: one is worth telling apart.
  static int on_error(nghttp2_session* /*session*/, int lib_error_code, const char* /*message*/, std::size_t /*size*/,
                      void* user_data) {
    Http2Connection& connection = self(user_data);
    connection.core_.session_mutex_.assert_held();
    if (lib_error_code == NGHTTP2_ERR_SETTINGS_EXPECTED) connection.peer_not_http2_ = true;
    return 0;
  }

  static int on_frame_send(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
    Http2Connection& connection = self(user_data);
    connection.core_.session_mutex_.assert_held();
    if (frame->hd.type == NGHTTP2_HEADERS) {
      // Requests go out in the order of their ids.
      connection.last_sent_stream_ = std::max(connection.last_sent_stream_, frame->hd.stream_id);
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      connection.goaway_code_ = frame->goaway.error_code;
      connection.goaway_sent_ = true;
      connection.retire();
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session* /*session*/, std::int32_t /*stream_id*/, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* source,
                           void* user_data) {
    CallState& call = *static_cast<CallState*>(source->ptr);
    std::size_t copied = 0;
    while (copied < length && !call.body.empty()) {
      const std::string& chunk = call.body.front();
      const std::size_t size = std::min(length - copied, chunk.size() - call.body_offset);
      std::memcpy(buffer + copied, chunk.data() + call.body_offset, size);
      copied += size;
      call.body_offset += size;
      if (call.body_offset == chunk.size()) {
        call.body.pop_front();
        call.body_offset = 0;
        // Client streaming: the caller frames its next message once what it queued has gone out.
        if (call.body.empty() && call.body_open) {
          call.outbox.emplace_back(RequestSent{});
          Http2Connection& connection = self(user_data);
          connection.core_.session_mutex_.assert_held();
          connection.touch(call);
        }
      }
    }
    if (call.body.empty() && !call.body_open) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (copied == 0) {
      call.body_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(copied);
  }
};

void Transport::close() noexcept {
  if (int* plain = std::get_if<int>(&stream_)) {
    if (*plain >= 0) {
      ::shutdown(*plain, SHUT_RDWR);
      ::close(std::exchange(*plain, -1));
    }
    return;
  }
  boost::system::error_code ignored;
  auto& socket = std::get<Tls>(stream_).next_layer();
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// --- Both transports: the session, its streams and the steps that feed and drain it. ---

Http2Connection::Http2Connection(ChannelCore& core, Transport transport)
    : core_(core),
      transport_(std::move(transport)),
      keepalive_(core.times().keepalive),
      keepalive_timer_(core.context()),
      room_timer_(core.context()) {
  write_buffer_.reserve(kWriteBatchSize);
}

Http2Connection::~Http2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Connection::start() {
  core_.assert_channel_thread();
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &SessionCallbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &SessionCallbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &SessionCallbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &SessionCallbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &SessionCallbacks::on_frame_send);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &SessionCallbacks::on_error);
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Receive windows are returned by hand (on_data_chunk, credit), so that a stream read slowly
  // is held back by HTTP/2 flow control rather than buffered without limit.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // gRPC peers send status messages as they are, white space at either end included; nghttp2
  // would refuse such a field value and fail the whole stream, losing the status it carries.
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(options, 1);
  const int created = nghttp2_session_client_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindowSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxReplyHeaderBlockSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindowSize) != 0) {
    return false;
  }
  settings_unacknowledged_ = 1;
  // Best effort: without it the connection works as before, with frames queued behind the kernel's.
  ::setsockopt(transport_.handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
  if (transport_.plain()) {
    read_on(core_.channel_waker());
    if (reader_ == nullptr) return false;
  } else {
    read();
  }
  schedule_write();
  return true;
}

std::size_t Http2Connection::header_list_limit() const noexcept {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
}

std::int32_t Http2Connection::open_stream(const std::shared_ptr<CallState>& call, std::size_t& header_list_size) {
  const Address& address = core_.address();
  // A plain call has seven headers: no allocation for them.
  constexpr std::size_t kPlainHeaderCount = 7;
  std::array<nghttp2_nv, kPlainHeaderCount> plain_headers;
  std::vector<nghttp2_nv> intercepted_headers;
  nghttp2_nv* headers = plain_headers.data();
  if (call->metadata) {
    // The interceptor's metadata takes the place of "te" and "content-type".
    intercepted_headers.resize(kPlainHeaderCount - 2 + call->metadata->size());
    headers = intercepted_headers.data();
  }
  std::size_t count = 0;
  headers[count++] = header(":method", "POST");
  headers[count++] = header(":scheme", address.scheme);
  headers[count++] = header(":path", call->path);
  headers[count++] = header(":authority", address.authority);
  if (call->metadata) {
    for (const MetadataEntry& entry : *call->metadata) {
      headers[count++] = header(entry.name, entry.value,
                                entry.name == kCredentialHeader ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE);
    }
  } else {
    headers[count++] = header("te", "trailers");
    headers[count++] = header("content-type", "application/grpc");
  }
  headers[count++] = header("user-agent", kUserAgent);
  // The limit counts the fields as they are, before compression: a peer refuses the list by it
  // whatever it cost on the wire.
  header_list_size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    header_list_size += headers[i].namelen + headers[i].valuelen + kHeaderFieldOverhead;
  }
  if (header_list_size > header_list_limit()) return kOverHeaderListLimit;

  nghttp2_data_provider body;
  body.source.ptr = call.get();
  body.read_callback = &SessionCallbacks::read_body;
  const std::int32_t stream_id =
      nghttp2_submit_request(session_, nullptr, headers, count, &body, call.get());
  if (stream_id < 0) return stream_id;
  // The call counts as on this connection only once the map holds it (the map may fail to grow).
  streams_.emplace(stream_id, call);
  if (call->reply_mode == ReplyMode::kWhole) count_whole_streams(1);
  if (call->likely_size > 0) {
    call->likely_in_flight = true;
    ++likely_calls_;
    likely_bytes_ += call->likely_size;
  }
  call->stream_id = stream_id;
  call->connection = this;
  keep_alive();
  return stream_id;
}

void Http2Connection::submit(std::shared_ptr<CallState> call) {
  core_.assert_channel_thread();
  if (holds(*call)) {
    call->held_since = std::chrono::steady_clock::now();
    held_calls_.push_back(std::move(call));
    arm_room_timer();
    return;
  }
  send(std::move(call));
}

void Http2Connection::send(std::shared_ptr<CallState> call) {
  std::size_t header_list_size = 0;
  const std::int32_t stream_id = open_stream(call, header_list_size);
  if (stream_id == kOverHeaderListLimit) {
    // This call alone ends: the session and every other stream stay as they were.
    call->fail(header_list_too_large(header_list_size, header_list_limit()));
    return;
  }
  if (stream_id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
    // This connection has used up its stream ids: the call goes to a new one.
    retire();
    core_.start(std::move(call));
    return;
  }
  if (stream_id < 0) {
    call->fail(Status::transport_failure(StatusCode::kUnknown, std::string("HTTP/2 request refused: ") +
                                                                  nghttp2_strerror(stream_id)));
    return;
  }
  // Calls started by the channel thread: the channel is busy, and the channel thread reads.
  if (reader_ != nullptr) read_on(core_.channel_waker());
  schedule_write();
}

bool Http2Connection::submit_direct(const std::shared_ptr<CallState>& call) {
  // The quiet-channel rule of try_start_direct, now exact: the count only changes under the
  // session mutex, which the caller holds. TLS streams are written on the channel thread only.
  if (!accepting() || !transport_.plain() || core_.whole_calls_in_flight() != 0 || holds(*call)) return false;
  // Any refusal (ids used up, a header list over the limit) is the channel thread's to handle, as
  // for its own calls.
  std::size_t header_list_size = 0;
  if (open_stream(call, header_list_size) < 0) return false;
  // A write under way or about to start takes the new frames along.
  if (writing_ || write_scheduled_) return true;
  write();
  return true;
}

void Http2Connection::cancel(CallState& call) {
  core_.assert_channel_thread();
  if (closed_ || call.stream_id < 0) return;
  call.reader.fail(Status(StatusCode::kCancelled, "call abandoned"), call.outbox);
  call.outbox.clear();
  if (call.reply_mode == ReplyMode::kWhole) drop_room(call);
  if (call.reset_sent) return;
  call.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
  schedule_write();
}

void Http2Connection::resume_body(CallState& call) {
  core_.assert_channel_thread();
  if (closed_ || call.stream_id < 0 || !call.body_deferred) return;
  call.body_deferred = false;
  nghttp2_session_resume_data(session_, call.stream_id);
  schedule_write();
}

void Http2Connection::credit(CallState& call, std::size_t bytes) {
  core_.assert_channel_thread();
  call.backlog -= std::min(bytes, call.backlog);
  call.delivered -= std::min(bytes, call.delivered);
  if (closed_ || call.stream_id < 0 || call.unconsumed == 0 || !window_returnable(call)) return;
  nghttp2_session_consume_stream(session_, call.stream_id, std::exchange(call.unconsumed, 0));
  schedule_write();
}

void Http2Connection::close(const Status& status) {
  if (closed_) return;
  const auto self = shared_from_this();  // release() drops the channel's reference
  closed_ = true;
  count_whole_streams(-static_cast<std::ptrdiff_t>(whole_streams_));
  for (auto& [id, call] : std::exchange(streams_, {})) {
    if (call->reply_mode == ReplyMode::kWhole) drop_room(*call);
    call->connection = nullptr;
    call->fail(status);
  }
  waiting_for_room_.clear();
  // Never sent, they go to the next connection.
  for (auto& call : std::exchange(held_calls_, {})) core_.post_start(std::move(call));
  for (const auto& call : std::exchange(touched_, {})) call->post_outbox();
  keepalive_timer_.cancel();
  room_timer_.cancel();
  // Closing the descriptor takes it out of every waker's set.
  reader_ = nullptr;
  channel_events_ = 0;
  transport_.close();
  core_.release(*this, status);
}

void Http2Connection::retire() {
  if (retired_) return;
  retired_ = true;
  core_.retire(*this);
}

void Http2Connection::count_whole_streams(std::ptrdiff_t change) {
  whole_streams_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(whole_streams_) + change);
  core_.count_whole_calls(change);
}

bool Http2Connection::room_for_message(CallState& call, std::size_t events_before) {
  for (std::size_t i = events_before; i < call.outbox.size(); ++i) {
    if (auto* message = std::get_if<ReplyMessage>(&call.outbox[i])) {
      message->room = room_of_received(call, message->bytes.size());
    }
  }
  const std::size_t size = call.reader.message_size();
  if (size > 0 && !call.room_asked) ask_room(call, size);
  return !call.waits_for_room;
}

replies::ReplyRoom Http2Connection::room_of_received(CallState& call, std::size_t size) {
  const bool asked = std::exchange(call.room_asked, false);
  landed(call);
  core_.note_reply_size(call.path, size, size + kMessagePrefixSize > static_cast<std::size_t>(kStreamWindowSize));
  if (std::exchange(call.window_opened, false) && !call.reader.finished()) {
    // A later message (a unary reply has one) asks for its room as the first did.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, call.stream_id, kStreamWindowSize);
  }
  if (core_.reply_room().budget == nullptr) return {};
  stop_waiting(call);  // only a service that overruns its window ends a message that waits
  // One whose prefix came with the rest of it was not asked for.
  if (!asked || call.message_room.bytes() == 0) return room_anyway(size);
  return std::move(call.message_room);
}

void Http2Connection::ask_room(CallState& call, std::size_t size) {
  call.room_asked = true;
  landed(call);
  const ReplyRoomOptions& options = core_.reply_room();
  if (options.budget == nullptr) return;
  // Within a stream window it arrives whatever is done: its room is taken whatever is left.
  if (size + kMessagePrefixSize <= static_cast<std::size_t>(kStreamWindowSize)) {
    call.message_room = room_anyway(size);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Those that wait go first, whatever frees as this one asks.
  if (waiting_calls_ == 0 && options.budget->make_room(size, now)) {
    grant_room(call, replies::ReplyRoom(*options.budget, size));
    return;
  }
  if (waiting_calls_ >= options.most_waiting || waiting_bytes_ + size > options.most_waiting_bytes) {
    refuse_room(call);
    return;
  }
  call.waits_for_room = true;
  call.waiting_size = size;
  call.waiting_since = now;
  waiting_for_room_.push_back(call.shared_from_this());
  ++waiting_calls_;
  waiting_bytes_ += size;
  options.budget->call_when_freed();
  arm_room_timer();
}

replies::ReplyRoom Http2Connection::room_anyway(std::size_t size) {
  replies::ReplyBudget& budget = *core_.reply_room().budget;
  budget.take_making_room(size);
  return replies::ReplyRoom(budget, size);
}

void Http2Connection::grant_room(CallState& call, replies::ReplyRoom room) {
  const std::size_t size = room.bytes();
  call.message_room = std::move(room);
  // The whole message may come at once, rather than a stream window a round trip.
  if (size + kMessagePrefixSize > static_cast<std::size_t>(kStreamWindowSize)) {
    const auto window = static_cast<std::int32_t>(
        std::min<std::size_t>(size + kMessagePrefixSize, std::numeric_limits<std::int32_t>::max()));
    if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, call.stream_id, window) == 0) {
      call.window_opened = true;
    }
  }
  if (call.unconsumed > 0) nghttp2_session_consume_stream(session_, call.stream_id, std::exchange(call.unconsumed, 0));
}

void Http2Connection::stop_waiting(CallState& call) {
  if (!std::exchange(call.waits_for_room, false)) return;
  --waiting_calls_;
  waiting_bytes_ -= call.waiting_size;
}

void Http2Connection::refuse_room(CallState& call) {
  stop_waiting(call);
  call.reader.fail(no_room_for_reply(), call.outbox);
  touch(call);
}

void Http2Connection::drop_room(CallState& call) {
  stop_waiting(call);
  landed(call);
  call.message_room.release();
}

bool Http2Connection::holds(CallState& call, bool behind_held) {
  const ReplyRoomOptions& options = core_.reply_room();
  if (options.budget == nullptr || call.reply_mode != ReplyMode::kWhole) return false;
  call.likely_size = core_.large_reply_of(call.path);
  if (call.likely_size == 0) return false;
  return (behind_held && !held_calls_.empty()) || likely_calls_ + waiting_calls_ >= options.most_waiting ||
         likely_bytes_ + waiting_bytes_ + call.likely_size > options.most_waiting_bytes;
}

void Http2Connection::landed(CallState& call) {
  if (!std::exchange(call.likely_in_flight, false)) return;
  --likely_calls_;
  likely_bytes_ -= call.likely_size;
}

void Http2Connection::release_held() {
  const auto now = std::chrono::steady_clock::now();
  while (!held_calls_.empty()) {
    const std::shared_ptr<CallState> call = held_calls_.front();
    if (call->abandoned) {
      held_calls_.pop_front();
      continue;
    }
    // Oldest first: when the first has been held its time, it is refused unsent.
    if (now - call->held_since >= core_.reply_room().most_wait) {
      held_calls_.pop_front();
      call->fail(no_room_for_reply());
      continue;
    }
    if (!accepting()) {
      held_calls_.pop_front();
      core_.post_start(call);
      continue;
    }
    if (holds(*call, false)) break;
    held_calls_.pop_front();
    send(call);
  }
}

void Http2Connection::take_freed_room() {
  replies::ReplyBudget* const budget = core_.reply_room().budget;
  const auto now = std::chrono::steady_clock::now();
  bool opened = false;
  while (waiting_calls_ > 0 && !waiting_for_room_.empty()) {
    CallState& call = *waiting_for_room_.front();
    if (!call.waits_for_room || call.connection != this) {
      waiting_for_room_.pop_front();
      continue;
    }
    // Oldest first: when the first has waited its time, none behind it has.
    if (now - call.waiting_since >= core_.reply_room().most_wait) {
      refuse_room(call);
      waiting_for_room_.pop_front();
      continue;
    }
    // Told of what frees from here on, before it looks, so that nothing freed meanwhile is missed.
    budget->call_when_freed();
    if (!budget->make_room(call.waiting_size, now)) break;
    stop_waiting(call);
    grant_room(call, replies::ReplyRoom(*budget, call.waiting_size));
    waiting_for_room_.pop_front();
    opened = true;
  }
  if (waiting_calls_ == 0) waiting_for_room_.clear();
  if (opened) schedule_write();
}

void Http2Connection::look_for_room() {
  if (closed_ || (waiting_calls_ == 0 && held_calls_.empty())) return;
  const auto self = shared_from_this();  // end_step's caller holds a reference
  take_freed_room();
  release_held();
  end_step();
}

void Http2Connection::arm_room_timer() {
  if (room_timer_armed_ || closed_) return;
  room_timer_armed_ = true;
  room_timer_.expires_after(kRoomRetry);
  room_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    const MutexLock lock(self->core_.session_mutex_);
    self->core_.assert_channel_thread();
    self->room_timer_armed_ = false;
    if (error) return;
    self->look_for_room();
    if (!self->closed_ && (self->waiting_calls_ > 0 || !self->held_calls_.empty())) self->arm_room_timer();
  });
}

void Http2Connection::touch(CallState& call) {
  if (call.touched) return;
  call.touched = true;
  touched_.push_back(call.shared_from_this());
}

std::optional<std::string> Http2Connection::goaway_received() const {
  if (goaway_code_ < 0 || goaway_sent_) return std::nullopt;
  return http2_error_name(static_cast<std::uint32_t>(goaway_code_));
}

Status Http2Connection::lost_status(std::string description, StatusCode otherwise) const {
  if (goaway_code_ >= 0) {
    const auto code = static_cast<std::uint32_t>(goaway_code_);
    description += goaway_sent_ ? " (HTTP/2 connection error: " : " (after GOAWAY from the user service: ";
    description += http2_error_name(code);
    description += ")";
    return Status::transport_failure(status_code_for_http2_error(code), std::move(description));
  }
  return Status::transport_failure(otherwise, std::move(description));
}

bool Http2Connection::receive(const std::uint8_t* data, std::size_t size) {
  keepalive_.received(Keepalive::Clock::now());
  const bool settings_before = peer_settings_;
  const ssize_t consumed = nghttp2_session_mem_recv(session_, data, size);
  end_step();
  if (consumed < 0) {
    close(lost_status(std::string("HTTP/2 connection error: ") + nghttp2_strerror(static_cast<int>(consumed))));
  } else if (!settings_before && peer_settings_ && !closed_) {
    // Until now the channel thread alone drove this connection, which took no calls: the channel
    // may start its calls on it.
    core_.assert_channel_thread();
    core_.settings_arrived(*this);
  }
  return !closed_;
}

void Http2Connection::schedule_write() {
  if (write_scheduled_ || writing_ || closed_) return;
  write_scheduled_ = true;
  // Deferred so that every call already queued on the channel thread goes out in the same write.
  asio::post(core_.context(), [self = shared_from_this()] {
    const MutexLock lock(self->core_.session_mutex_);
    self->core_.assert_channel_thread();
    self->write_scheduled_ = false;
    self->write();
  });
}

bool Http2Connection::collect() {
  write_buffer_.clear();
  write_offset_ = 0;
  while (write_buffer_.size() < kWriteBatchSize) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      close(lost_status(std::string("HTTP/2 connection error: ") + nghttp2_strerror(static_cast<int>(size))));
      return false;
    }
    if (size == 0) break;
    write_buffer_.insert(write_buffer_.end(), data, data + size);
  }
  // A PING or SETTINGS frame goes out ahead of everything but other urgent frames: the first batch
  // after it was submitted holds it.
  if (probe_out_ == ProbeOut::kSubmitted && !write_buffer_.empty()) probe_out_ = ProbeOut::kCollected;
  return true;
}

void Http2Connection::write() {
  if (writing_ || closed_) return;
  if (transport_.plain()) {
    write_plain();
  } else {
    // A TLS stream is written on the channel thread only (submit_direct takes plain ones alone).
    core_.assert_channel_thread();
    if (!collect()) return;
    if (!write_buffer_.empty()) start_write();
  }
  if (closed_) return;
  // After the write has started, so that a connection with nothing left to say closes only once
  // its last frames (a GOAWAY) have gone out.
  end_step();
}

void Http2Connection::end_step() {
  // The channel's reference and the caller's.
  assert(weak_from_this().use_count() >= 2);
  // Calls held unsent may go once others have landed (elsewhere the room timer sends them).
  if (!held_calls_.empty() && core_.on_channel_thread()) {
    core_.assert_channel_thread();
    release_held();
  }
  for (const auto& call : std::exchange(touched_, {})) {
    call->post_outbox();
    // A call that ended before its stream did (an error found in the reply, or a reply complete
    // while the request is still going out) frees the stream at once.
    if (call->reader.finished() && call->connection == this && !call->reset_sent) {
      const bool remote_closed = nghttp2_session_get_stream_remote_close(session_, call->stream_id) == 1;
      const bool local_closed = nghttp2_session_get_stream_local_close(session_, call->stream_id) == 1;
      if (!remote_closed || !local_closed) {
        call->reset_sent = true;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id,
                                  remote_closed ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
        schedule_write();
      }
    }
  }
  if (!writing_ && nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    close(lost_status("connection to the user service ended"));
    return;
  }
  if (retired_ && streams_.empty() && !writing_) close(Status{});
}

// --- Keepalive (keepalive.h). ---

void Http2Connection::keep_alive() {
  if (closed_ || keepalive_armed_) return;
  const auto now = Keepalive::Clock::now();
  // The connection was idle until now: its quiet time counts from this call's start.
  keepalive_.received(now);
  arm_keepalive(now + keepalive_.times().idle);
}

void Http2Connection::arm_keepalive(Keepalive::Time at) {
  keepalive_timer_.expires_at(at);
  keepalive_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    const MutexLock lock(self->core_.session_mutex_);
    self->core_.assert_channel_thread();
    self->keepalive_armed_ = false;
    if (error || self->closed_) return;
    self->on_keepalive();
  });
  keepalive_armed_ = true;
}

Keepalive::Waiting Http2Connection::waiting() const {
  Keepalive::Waiting waiting{.calls = !streams_.empty()};
  // A stream leaves the map once its RST_STREAM has gone out, and a probe goes ahead of one still
  // queued; so those in the map whose HEADERS went out are open at the service when the probe comes.
  waiting.service_knows_a_call = std::any_of(streams_.begin(), streams_.end(), [this](const auto& stream) {
    core_.session_mutex_.assert_held();
    return stream.first <= last_sent_stream_;
  });
  return waiting;
}

void Http2Connection::probe_written() {
  probe_out_ = ProbeOut::kNone;
  if (const std::optional<TcpProgress> progress = tcp_progress(transport_.handle())) {
    keepalive_.probe_written(progress->written);
  }
}

void Http2Connection::on_keepalive() {
  core_.assert_channel_thread();
  const Keepalive::Step step =
      keepalive_.step(Keepalive::Clock::now(), waiting(), tcp_progress(transport_.handle()));
  switch (step.action) {
    case Keepalive::Action::kLapse:
      return;
    case Keepalive::Action::kLost: {
      const std::string_view text =
          step.probe == Keepalive::Probe::kPing ? kPingUnansweredText : kSettingsUnansweredText;
      // A keepalive that times out says the service cannot be reached: Unavailable (a 503).
      close(lost_status(std::string(text) + duration_text(keepalive_.times().timeout), StatusCode::kUnavailable));
      return;
    }
    case Keepalive::Action::kProbe: {
      // An empty SETTINGS frame changes nothing; it is sent for its acknowledgement alone.
      const int submitted = step.probe == Keepalive::Probe::kPing
                                ? nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr)
                                : nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
      if (submitted != 0) {
        close(lost_status(std::string("HTTP/2 connection error: ") + nghttp2_strerror(submitted)));
        return;
      }
      if (step.probe == Keepalive::Probe::kSettings) ++settings_unacknowledged_;
      probe_out_ = ProbeOut::kSubmitted;
      schedule_write();
      break;
    }
    case Keepalive::Action::kWait:
      break;
  }
  arm_keepalive(step.at);
}

void Http2Connection::close_failed(std::string_view reason) {
  close(lost_status("connection to the user service failed: " + std::string(reason)));
}

void Http2Connection::close_by_peer() { close(lost_status("connection closed by the user service")); }

// --- Plain socket: read and written by whichever thread holds the session lock, and waited for
// through the wakers: the reader's for replies, the channel thread's for room to write. ---

void Http2Connection::read_on(SocketWaker& waker) {
  const int handle = transport_.plain_handle();
  if (handle < 0 || closed_ || reader_ == &waker || waker.gone()) return;
  SocketWaker* const before = reader_;
  SocketWaker& channel = core_.channel_waker();
  // The new reader first: a socket with replies already waiting wakes it at once.
  reader_ = &waker;
  if (&waker == &channel) {
    watch_on_channel();
    if (reader_ == nullptr) return;
  } else if (!waker.watch(handle, EPOLLIN, 0)) {
    reader_ = before;
    return;
  }
  if (before == &channel) {
    watch_on_channel();
  } else if (before != nullptr) {
    before->watch(handle, 0, EPOLLIN);
  }
}

void Http2Connection::watch_on_channel() {
  const std::uint32_t events = (reader_ == &core_.channel_waker() ? std::uint32_t{EPOLLIN} : 0U) |
                               (writing_ ? std::uint32_t{EPOLLOUT} : 0U);
  if (core_.channel_waker().watch(transport_.plain_handle(), events, channel_events_)) {
    channel_events_ = events;
    return;
  }
  // Only when the kernel is out of memory: without a watch, the socket would wait for ever.
  reader_ = nullptr;
  close(lost_status("cannot watch the connection to the user service: " + std::string(std::strerror(errno))));
}

void Http2Connection::on_wake(SocketWaker& waker) {
  if (closed_) return;
  const bool wrote = writing_ && &waker == &core_.channel_waker();
  if (wrote) {
    write_plain();
    if (closed_) return;
  }
  if (&waker == reader_) {
    read_plain(waker);
  } else if (wrote) {
    end_step();
  }
}

void Http2Connection::read_plain(const SocketWaker& waker) {
  const int handle = transport_.plain_handle();
  for (;;) {
    const ssize_t n = ::recv(handle, read_buffer_.data(), read_buffer_.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close_failed(std::strerror(errno));
      return;
    }
    if (n == 0) {
      close_by_peer();
      return;
    }
    core_.count_read(waker);
    // On to the end of the data: a short read may stop at the peer's FIN, which wakes no one again.
    if (!receive(read_buffer_.data(), static_cast<std::size_t>(n))) return;
  }
  write();
}

void Http2Connection::write_plain() {
  const int handle = transport_.plain_handle();
  for (;;) {
    if (!writing_) {
      if (!collect()) return;
      if (write_buffer_.empty()) return;
    }
    while (write_offset_ < write_buffer_.size()) {
      const ssize_t n = ::send(handle, write_buffer_.data() + write_offset_, write_buffer_.size() - write_offset_,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The rest goes out when the channel thread's waker finds room.
          if (!writing_) {
            writing_ = true;
            watch_on_channel();
          }
          return;
        }
        close_failed(std::strerror(errno));
        return;
      }
      write_offset_ += static_cast<std::size_t>(n);
    }
    if (probe_out_ == ProbeOut::kCollected) probe_written();
    if (writing_) {
      writing_ = false;
      watch_on_channel();
      if (closed_) return;
    }
  }
}

// --- TLS: the stream's reads and writes run on the channel thread, as completion handlers of
// its io_context, which alone may change the stream's state. ---

void Http2Connection::read() {
  core_.assert_channel_thread();
  transport_.tls().async_read_some(
      asio::buffer(read_buffer_), [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
        const MutexLock lock(self->core_.session_mutex_);
        self->core_.assert_channel_thread();
        self->on_read(error, size);
      });
}

void Http2Connection::on_read(const boost::system::error_code& error, std::size_t size) {
  core_.assert_channel_thread();
  if (closed_) return;
  if (error) {
    if (error == asio::error::eof) {
      close_by_peer();
    } else {
      close_failed(error.message());
    }
    return;
  }
  if (!receive(read_buffer_.data(), size)) return;
  write();
  read();
}

void Http2Connection::start_write() {
  core_.assert_channel_thread();
  writing_ = true;
  asio::async_write(transport_.tls(), asio::buffer(write_buffer_), [self = shared_from_this()](
                                                                       const boost::system::error_code& error,
                                                                       std::size_t /*size*/) {
    const MutexLock lock(self->core_.session_mutex_);
    self->core_.assert_channel_thread();
    self->writing_ = false;
    if (self->closed_) return;
    if (error) {
      self->close_failed(error.message());
      return;
    }
    if (self->probe_out_ == ProbeOut::kCollected) self->probe_written();
    self->write();
  });
}

}  // namespace vantor::grpc::detail
