#include "grpc/grpc_call.h"

#include "codec/ascii.h"
#include "grpc/call_state.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <memory>

namespace vantor::grpc {

namespace {

using detail::CallState;
using detail::ReplyMode;

constexpr std::string_view kTooLargeRequestText = "Cannot return body with more than 4GB of data but got ";
constexpr std::string_view kTooLargeRequestEndText = " bytes";
constexpr std::string_view kMissingMessageText = "Missing response message.";
constexpr std::string_view kCancelledText = "call cancelled";
constexpr std::string_view kShortMessageBodyText = "request message ended before its announced length";

// Reply bytes a stream's reader takes before it returns them to the channel in one post.
constexpr std::size_t kCreditBatchSize = 64 * 1024;

Status cancelled_status() { return Status(StatusCode::kCancelled, std::string(kCancelledText)); }

// The five bytes in front of a message: the compression flag (never set) and the length, big-endian.
// The length has been checked to fit 32 bits.
void write_message_prefix(char* at, std::uint64_t size) {
  at[0] = 0;
  at[1] = static_cast<char>((size >> 24) & 0xff);
  at[2] = static_cast<char>((size >> 16) & 0xff);
  at[3] = static_cast<char>((size >> 8) & 0xff);
  at[4] = static_cast<char>(size & 0xff);
}

// Metadata names go out lower-cased, as HTTP/2 requires.
void lower_case_names(Metadata& metadata) {
  bool upper = false;
  for (const MetadataEntry& entry : metadata) {
    upper = upper || std::any_of(entry.name.begin(), entry.name.end(), codec::is_ascii_upper);
  }
  if (!upper) return;
  Metadata lowered;
  for (const MetadataEntry& entry : metadata) {
    lowered.add(codec::ascii_lowered(entry.name), entry.value);
  }
  metadata = std::move(lowered);
}

// Steps before anything is built for the channel: readiness first, then the interceptor. Fills
// `metadata` for an intercepted call; a status ends the call.
std::optional<Status> prepare(const Channel& channel, const Interceptor* interceptor, const RpcMethod& method,
                              std::optional<Metadata>& metadata) {
  if (channel.closed()) return channel_not_ready_status();
  if (interceptor == nullptr || !*interceptor) return std::nullopt;
  metadata.emplace(Metadata{{"te", "trailers"}, {"content-type", "application/grpc"}});
  if (std::optional<Status> refused = (*interceptor)(*metadata, {method.service, method.call})) {
    if (refused->ok()) refused->code = StatusCode::kUnknown;
    return refused;
  }
  lower_case_names(*metadata);
  return std::nullopt;
}

// A failure found while reading the reply carries the reply's header metadata as well.
Status with_header_metadata(Status status, const Metadata& headers) {
  status.metadata.append(headers);
  return status;
}

// Waits for the channel's next event; nullopt when the caller's wait was cancelled.
boost::asio::awaitable<std::optional<CallEvent>> wait_for_event(CallState& call) {
  while (!call.has_event()) {
    if (call.cancelled) co_return std::nullopt;
    co_await call.async_wait();
  }
  co_return call.take_event();
}

// Abandons the call at the channel when the caller leaves before the reply has ended, so that its
// stream is reset rather than left open. Watches the caller's pointer, so a call handed on (moved
// out of it) is no longer its to abandon.
class AbandonUnlessEnded {
 public:
  AbandonUnlessEnded(const Channel& channel, const std::shared_ptr<CallState>& call)
      : channel_(channel), call_(call) {}
  ~AbandonUnlessEnded() {
    if (call_ && !call_->ended) channel_.abandon_call(call_);
  }
  AbandonUnlessEnded(const AbandonUnlessEnded&) = delete;
  AbandonUnlessEnded& operator=(const AbandonUnlessEnded&) = delete;

 private:
  const Channel& channel_;
  const std::shared_ptr<CallState>& call_;
};

// Reads a reply to its end: the first message is the reply, later ones are decoded and dropped,
// and the end of the reply decides. Done once `outcome` is set.
class WholeReply {
 public:
  // `keep` (none: dropped with the message) takes the room of the reply budget that the reply's
  // message holds, once it is decoded.
  WholeReply(CallState& call, DecodeFn decode, void* reply, replies::ReplyRoom* keep)
      : call_(call), decode_(decode), reply_(reply), keep_(keep) {}

  void on(CallEvent& event) {
    if (auto* headers = std::get_if<ReplyHeaders>(&event)) {
      headers_ = std::move(headers->metadata);
    } else if (auto* message = std::get_if<ReplyMessage>(&event)) {
      if (std::optional<std::string> error = decode_(message->bytes, have_message_ ? nullptr : reply_)) {
        outcome = with_header_metadata(Status(StatusCode::kInternal, std::move(*error)), headers_);
      }
      if (keep_ != nullptr && !have_message_) keep_->add(std::move(message->room));
      have_message_ = true;
    } else if (auto* end = std::get_if<ReplyEnd>(&event)) {
      call_.ended = true;
      if (!end->status.ok()) {
        outcome = with_header_metadata(std::move(end->status), headers_);
      } else if (!have_message_) {
        outcome = Status(StatusCode::kInternal, std::string(kMissingMessageText));
      } else {
        outcome = Status{};
      }
    } else {
      request_sent = true;
    }
  }

  // Reads events until the reply has ended (or, with `until_sent`, until the request body queued
  // so far has gone out).
  boost::asio::awaitable<void> read(bool until_sent = false) {
    request_sent = false;
    while (!outcome && !(until_sent && request_sent)) {
      std::optional<CallEvent> event;
      if (call_.has_event()) {
        event = call_.take_event();
      } else {
        event = co_await wait_for_event(call_);
      }
      if (!event) {
        outcome = cancelled_status();
        break;
      }
      on(*event);
    }
  }

  std::optional<Status> outcome;
  bool request_sent = false;

 private:
  CallState& call_;
  DecodeFn decode_;
  void* reply_;
  replies::ReplyRoom* keep_;
  Metadata headers_;
  bool have_message_ = false;
};

// Readiness, the interceptor, framing of the one request message and the hand-over to the channel:
// the started call, or the status that ended it before anything was sent.
Result<std::shared_ptr<CallState>> start_single(const Channel& channel, const Interceptor* interceptor,
                                                const RpcMethod& method, EncodeFn encode, const void* request,
                                                ReplyMode mode, boost::asio::any_io_executor caller) {
  std::optional<Metadata> metadata;
  if (std::optional<Status> refused = prepare(channel, interceptor, method, metadata)) return std::move(*refused);
  std::string body;
  body.reserve(kSendBufferCapacity);
  if (std::optional<Status> refused = frame_message(body, encode, request)) return std::move(*refused);
  auto call = std::make_shared<CallState>(std::move(caller), method.path, std::move(metadata), std::move(body),
                                          false, mode);
  channel.start_call(call);
  return call;
}

// Reads the next piece of a message body, up to kMessageBodyPieceSize bytes in `piece` (which
// may already hold the message's prefix). A status when the body cannot be read or ends early.
std::optional<Status> read_piece(MessageBody& body, std::string& piece, std::uint64_t& left) {
  while (left > 0 && piece.size() < kMessageBodyPieceSize) {
    const std::size_t start = piece.size();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMessageBodyPieceSize - start));
    piece.resize(start + want);
    Result<std::size_t> got = body.read(std::span<char>(piece.data() + start, want));
    if (!got.ok()) return std::move(got).status();
    if (*got == 0 || *got > want) return Status(StatusCode::kInternal, std::string(kShortMessageBodyText));
    piece.resize(start + *got);
    left -= *got;
  }
  return std::nullopt;
}

// Frames a message given by its encoding and sends it piece by piece. The next piece is read
// while the channel sends the one before it, and handed over once that one has gone out: at most
// two pieces are held, and the request never runs ahead of the user service's window. The status
// that ends the call: a reply that ended meanwhile, or a body that cannot be read or ends before
// its announced length.
boost::asio::awaitable<std::optional<Status>> send_message_body(const Channel& channel,
                                                                const std::shared_ptr<CallState>& call,
                                                                MessageBody& body, WholeReply& reply_reader) {
  const std::uint64_t size = body.size();
  if (std::optional<Status> refused = check_request_message_size(size)) co_return refused;
  std::uint64_t left = size;
  std::string piece;
  piece.reserve(kMessagePrefixSize + static_cast<std::size_t>(std::min<std::uint64_t>(size, kMessageBodyPieceSize)));
  piece.resize(kMessagePrefixSize);
  write_message_prefix(piece.data(), size);
  if (std::optional<Status> failed = read_piece(body, piece, left)) co_return failed;
  for (;;) {
    channel.send_body(call, std::move(piece), false);
    piece = std::string();
    if (left > 0) {
      piece.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(left, kMessageBodyPieceSize)));
      if (std::optional<Status> failed = read_piece(body, piece, left)) co_return failed;
    }
    co_await reply_reader.read(true);
    if (reply_reader.outcome) co_return std::move(*reply_reader.outcome);
    if (piece.empty()) co_return std::nullopt;
  }
}

}  // namespace

std::optional<Status> check_request_message_size(std::uint64_t size) {
  if (size <= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Status(StatusCode::kResourceExhausted, std::string(kTooLargeRequestText) + std::to_string(size) +
                                                   std::string(kTooLargeRequestEndText));
}

std::optional<Status> frame_message(std::string& out, EncodeFn encode, const void* message) {
  const std::size_t start = out.size();
  out.append(kMessagePrefixSize, '\0');
  encode(message, out);
  const std::uint64_t size = out.size() - start - kMessagePrefixSize;
  if (std::optional<Status> refused = check_request_message_size(size)) {
    out.resize(start);
    return refused;
  }
  write_message_prefix(out.data() + start, size);
  return std::nullopt;
}

boost::asio::awaitable<Status> unary_call(const Channel& channel, const Interceptor* interceptor,
                                          RpcMethod method, EncodeFn encode, const void* request,
                                          DecodeFn decode, void* reply, replies::ReplyRoom* keep) {
  boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  Result<std::shared_ptr<CallState>> started =
      start_single(channel, interceptor, method, encode, request, ReplyMode::kWhole, std::move(caller));
  if (!started.ok()) co_return std::move(started).status();
  const std::shared_ptr<CallState> call = std::move(started).value();
  const AbandonUnlessEnded abandon_guard(channel, call);
  WholeReply reply_reader(*call, decode, reply, keep);
  co_await reply_reader.read();
  co_return std::move(*reply_reader.outcome);
}

boost::asio::awaitable<Status> client_streaming_call(const Channel& channel, const Interceptor* interceptor,
                                                     RpcMethod method, EncodeFn encode, RequestSource& requests,
                                                     DecodeFn decode, void* reply, replies::ReplyRoom* keep) {
  std::optional<Metadata> metadata;
  if (std::optional<Status> refused = prepare(channel, interceptor, method, metadata)) co_return std::move(*refused);

  boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  auto call = std::make_shared<CallState>(std::move(caller), method.path, std::move(metadata), std::string(), true,
                                          ReplyMode::kWhole);
  channel.start_call(call);
  const AbandonUnlessEnded abandon_guard(channel, call);
  WholeReply reply_reader(*call, decode, reply, keep);
  for (;;) {
    if (MessageBody* body = requests.piecewise()) {
      std::optional<Status> ended = co_await send_message_body(channel, call, *body, reply_reader);
      if (ended) co_return std::move(*ended);
      continue;
    }
    const void* message = co_await requests.next();
    std::string chunk;
    if (message != nullptr) {
      chunk.reserve(kSendBufferCapacity);
      // A request message that cannot be framed fails the call; its stream is reset.
      if (std::optional<Status> refused = frame_message(chunk, encode, message)) co_return std::move(*refused);
      requests.release();
    }
    const bool last = message == nullptr;
    channel.send_body(call, std::move(chunk), last);
    if (last) break;
    co_await reply_reader.read(true);
    if (reply_reader.outcome) co_return std::move(*reply_reader.outcome);
  }
  co_await reply_reader.read();
  co_return std::move(*reply_reader.outcome);
}

// --- Server streaming ---

StreamingCall::StreamingCall(Channel channel, std::shared_ptr<detail::CallState> call, Metadata headers,
                             bool finished)
    : channel_(std::move(channel)), call_(std::move(call)), headers_(std::move(headers)), finished_(finished) {}

StreamingCall& StreamingCall::operator=(StreamingCall&& other) noexcept {
  if (this != &other) {
    abandon_unless_ended();
    channel_ = std::move(other.channel_);
    call_ = std::move(other.call_);
    headers_ = std::move(other.headers_);
    finished_ = other.finished_;
    credit_ = other.credit_;
  }
  return *this;
}

StreamingCall::~StreamingCall() { abandon_unless_ended(); }

void StreamingCall::abandon_unless_ended() noexcept {
  if (call_ && !call_->ended) channel_->abandon_call(std::move(call_));
  call_.reset();
}

boost::asio::awaitable<std::optional<Status>> StreamingCall::next(DecodeFn decode, void* message) {
  while (call_ && !finished_) {
    // The messages taken before are done with once the next is asked for (a download has written
    // them): their window goes back to the channel then, in batches, or when the reader is about
    // to wait, so that the user service can run ahead of a slow reader only so far.
    if (credit_ >= kCreditBatchSize || (credit_ > 0 && !call_->has_event())) {
      channel_->credit_call(call_, std::exchange(credit_, 0));
    }
    std::optional<CallEvent> event;
    if (call_->has_event()) {
      event = call_->take_event();
    } else {
      event = co_await wait_for_event(*call_);
    }
    if (!event) {
      finished_ = true;
      co_return cancelled_status();
    }
    if (auto* reply_message = std::get_if<ReplyMessage>(&*event)) {
      credit_ += reply_message->bytes.size() + kMessagePrefixSize;
      if (std::optional<std::string> error = decode(reply_message->bytes, message)) {
        finished_ = true;
        co_return with_header_metadata(Status(StatusCode::kInternal, std::move(*error)), headers_);
      }
      co_return Status{};
    }
    if (auto* end = std::get_if<ReplyEnd>(&*event)) {
      call_->ended = true;
      finished_ = true;
      if (end->status.ok()) co_return std::nullopt;
      co_return with_header_metadata(std::move(end->status), headers_);
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Result<StreamingCall>> server_streaming_call(const Channel& channel,
                                                                    const Interceptor* interceptor,
                                                                    RpcMethod method, EncodeFn encode,
                                                                    const void* request) {
  boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  Result<std::shared_ptr<CallState>> started =
      start_single(channel, interceptor, method, encode, request, ReplyMode::kCredited, std::move(caller));
  if (!started.ok()) co_return std::move(started).status();
  std::shared_ptr<CallState> call = std::move(started).value();
  // From here the started stream is reset on every way out (a throw included) until the
  // StreamingCall takes it over.
  const AbandonUnlessEnded abandon_guard(channel, call);
  // The stream is handed out once the reply's headers have arrived.
  std::optional<CallEvent> event = co_await wait_for_event(*call);
  if (!event) co_return cancelled_status();
  if (auto* headers = std::get_if<ReplyHeaders>(&*event)) {
    co_return StreamingCall(channel, std::move(call), std::move(headers->metadata));
  }
  // The whole reply was its headers: an error ends the call; Ok is a stream without messages.
  call->ended = true;
  Status& status = std::get<ReplyEnd>(*event).status;
  if (!status.ok()) co_return std::move(status);
  co_return StreamingCall(channel, std::move(call), std::move(status.metadata), true);
}

}  // namespace vantor::grpc
