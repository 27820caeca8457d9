/*
 * Sends one unary gRPC call over a Channel and turns the reply into a Status. unary_call lets the
 * interceptor edit the request headers, frames the request into the gRPC message format with
 * frame_message, and hands a CallState to the channel. It then drains the reply events that the
 * channel thread posts to the call's inbox until a ReplyEnd arrives. AbandonUnlessEnded resets the
 * stream when the coroutine leaves before that.
 */
#include "protocol/grpc_call.h"

#include "protocol/call_state.h"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <memory>

namespace vantor::protocol {

namespace {

constexpr std::string_view too_large_request_text = "Cannot return body with more than 4GB of data but got ";
constexpr std::string_view too_large_request_end_text = " bytes";
constexpr std::string_view missing_message_text = "Missing response message.";
constexpr std::string_view cancelled_text = "call cancelled";

// Metadata names go out lower-cased, as HTTP/2 requires.
void lower_case_names(Metadata& metadata) {
  Metadata lowered;
  for (const MetadataEntry& entry : metadata) {
    std::string name = entry.name;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    lowered.add(std::move(name), entry.value);
  }
  metadata = std::move(lowered);
}

// Lets unary_call skip rebuilding the metadata when no name needs lower-casing.
bool has_upper_case_name(const Metadata& metadata) {
  for (const MetadataEntry& entry : metadata) {
    for (const char c : entry.name) {
      if (c >= 'A' && c <= 'Z') return true;
    }
  }
  return false;
}

// A failure found while reading the reply carries the reply's header metadata as well.
Status with_header_metadata(Status status, const Metadata& headers) {
  status.metadata.append(headers);
  return status;
}

// Abandons the call at the channel when the caller leaves before the reply has ended, so that its
// stream is reset rather than left open.
class AbandonUnlessEnded {
 public:
  // Holds references only, so it must be destroyed before the channel and the call pointer; in
  // unary_call it is declared after call and so is destroyed first. Early returns on cancellation
  // or a decode error leave ended false and so abandon the call.
  AbandonUnlessEnded(const Channel& channel, const std::shared_ptr<detail::CallState>& call)
      : channel_(channel), call_(call) {}
  ~AbandonUnlessEnded() {
    if (!call_->ended) channel_.abandon_call(call_);
  }
  AbandonUnlessEnded(const AbandonUnlessEnded&) = delete;
  AbandonUnlessEnded& operator=(const AbandonUnlessEnded&) = delete;

 private:
  const Channel& channel_;
  const std::shared_ptr<detail::CallState>& call_;
};

}  // namespace

std::optional<Status> check_request_message_size(std::uint64_t size) {
  // A gRPC length prefix has four bytes, so the largest message allowed is 2^32 - 1 bytes;
  // anything larger becomes ResourceExhausted.
  if (size <= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return Status(StatusCode::ResourceExhausted, std::string(too_large_request_text) + std::to_string(size) +
                                                   std::string(too_large_request_end_text));
}

// Reserves the prefix, encodes after it, then fills in the flag byte and the big-endian length: a
// 300-byte message (0x12C) gets 0, 0, 0, 0x01, 0x2C. On refusal, out is cut back to its size
// before the call.
std::optional<Status> frame_message(std::string& out, EncodeFn encode, const void* message) {
  const std::size_t start = out.size();
  out.append(message_prefix_size, '\0');
  encode(message, out);
  const std::uint64_t size = out.size() - start - message_prefix_size;
  if (std::optional<Status> refused = check_request_message_size(size)) {
    out.resize(start);
    return refused;
  }
  out[start] = 0;  // never compressed
  out[start + 1] = static_cast<char>((size >> 24) & 0xff);
  out[start + 2] = static_cast<char>((size >> 16) & 0xff);
  out[start + 3] = static_cast<char>((size >> 8) & 0xff);
  out[start + 4] = static_cast<char>(size & 0xff);
  return std::nullopt;
}

boost::asio::awaitable<Status> unary_call(const Channel& channel, const Interceptor* interceptor,
                                          Method method, EncodeFn encode, const void* request,
                                          DecodeFn decode, void* reply) {
  // Readiness comes first: a failed channel ends the call before the interceptor is asked.
  if (channel.closed()) co_return channel_not_ready_status();

  // Stays nullopt without an interceptor, and CallState then sends only the te and content-type
  // headers.
  std::optional<Metadata> metadata;
  if (interceptor != nullptr && *interceptor) {
    metadata.emplace(Metadata{{"te", "trailers"}, {"content-type", "application/grpc"}});
    if (std::optional<Status> refused = (*interceptor)(*metadata, {method.service, method.call})) {
      // A refusal that carries an Ok code is turned into Unknown, so a refused call never reports
      // success.
      if (refused->ok()) refused->code = StatusCode::Unknown;
      co_return std::move(*refused);
    }
    if (has_upper_case_name(*metadata)) lower_case_names(*metadata);
  }

  std::string body;
  body.reserve(send_buffer_capacity);
  if (std::optional<Status> refused = frame_message(body, encode, request)) co_return std::move(*refused);

  auto call = std::make_shared<detail::CallState>(co_await boost::asio::this_coro::executor, method.path,
                                                  std::move(metadata), std::move(body));
  channel.start_call(call);
  const AbandonUnlessEnded abandon_guard(channel, call);

  Metadata headers;
  bool have_message = false;
  for (;;) {
    // Waits only when nothing is queued; events delivered while the previous batch was being
    // handled are taken without suspending.
    if (call->inbox.empty()) {
      co_await call->async_wait();
      if (call->cancelled) co_return Status(StatusCode::Cancelled, std::string(cancelled_text));
    }
    // Clearing after the move leaves the inbox in a known empty state for deliver() to fill.
    std::vector<ReplyEvent> events = std::move(call->inbox);
    call->inbox.clear();
    for (ReplyEvent& event : events) {
      if (auto* reply_headers = std::get_if<ReplyHeaders>(&event)) {
        headers = std::move(reply_headers->metadata);
      } else if (auto* message = std::get_if<ReplyMessage>(&event)) {
        // The first message is the reply; later ones are decoded and dropped.
        if (std::optional<std::string> error = decode(message->bytes, have_message ? nullptr : reply)) {
          co_return with_header_metadata(Status(StatusCode::Internal, std::move(*error)), headers);
        }
        have_message = true;
      } else {
        // Set before any return, so the guard does not abandon a call whose reply has ended.
        call->ended = true;
        Status& status = std::get<ReplyEnd>(event).status;
        if (!status.ok()) co_return with_header_metadata(std::move(status), headers);
        // An Ok end without any message is still an error for a unary call.
        if (!have_message) co_return Status(StatusCode::Internal, std::string(missing_message_text));
        co_return Status{};
      }
    }
  }
}

}  // namespace vantor::protocol
