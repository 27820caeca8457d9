// Reading a gRPC reply from the HTTP/2 events of its stream: header checks, the 5-byte message
// framing with its limits, and the status at the end (from headers, trailers or the HTTP status).
// Runs on whichever thread reads the call's connection, under the channel's session lock (the
// channel thread or a calling thread: channel_core.h); it splits messages but never decodes them.
#pragma once

#include "codec/percent.h"  // codec::percent_decode of "grpc-message"

#include "grpc/status.h"
#include "replies/reply_room.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::grpc {

// The prefix of every gRPC message on the stream: a compressed flag and a 4-byte big-endian length.
inline constexpr std::size_t kMessagePrefixSize = 5;
// The largest reply message a call accepts, its prefix not counted.
inline constexpr std::uint32_t kMaxReplyMessageSize = 4'194'304;
// The most bytes (names and values) a header block of a reply may hold.
inline constexpr std::size_t kMaxReplyHeaderBlockSize = 65'536;

// The reply's HTTP/2 headers, when they do not end the call (no "grpc-status" in them).
struct ReplyHeaders {
  unsigned http_status = 0;
  Metadata metadata;
};
// One complete reply message, still encoded, and the room of the reply budget it holds (none for
// a server-streaming call's, or without a budget): its caller hands that on to what it renders
// from it, or gives it back with the message.
struct ReplyMessage {
  std::string bytes;
  replies::ReplyRoom room;
};
// The end of the reply: Ok (its metadata the trailers) or the status that ends the call.
struct ReplyEnd {
  Status status;
};
// The request body queued so far has gone out (client streaming): the next message may be framed.
struct RequestSent {};
// What the thread that reads the connection tells the calling thread about a call, in order.
using CallEvent = std::variant<ReplyHeaders, ReplyMessage, ReplyEnd, RequestSent>;

class ReplyReader {
 public:
  // A field of the header block being received (pseudo-headers included).
  void on_header(std::string_view name, std::string_view value);
  // The header block is complete; `end_stream` when it also ends the reply.
  void on_headers_end(bool end_stream, std::vector<CallEvent>& out);
  // A chunk of the reply body.
  void on_data(std::span<const std::uint8_t> data, std::vector<CallEvent>& out);
  // The body ended without trailers.
  void on_end_stream(std::vector<CallEvent>& out);
  // The stream or its connection failed (a transport status), unless the reply already ended.
  void fail(Status status, std::vector<CallEvent>& out);

  [[nodiscard]] bool finished() const noexcept { return phase_ == Phase::kFinished; }
  // The size its prefix announced of the message being received (its prefix not counted); 0
  // between messages.
  [[nodiscard]] std::uint32_t message_size() const noexcept {
    return phase_ == Phase::kBody && prefix_size_ == prefix_.size() ? payload_size_ : 0;
  }

 private:
  enum class Phase : std::uint8_t { kHeaders, kBody, kFinished };

  void finish(Status status, std::vector<CallEvent>& out);
  void end_of_body(const Metadata* trailers, std::vector<CallEvent>& out);
  // Tests a complete prefix; a status when it refuses the message.
  std::optional<Status> check_prefix() const;

  Phase phase_ = Phase::kHeaders;
  unsigned http_status_ = 0;
  unsigned block_status_ = 0;  // ":status" of the block in progress
  Metadata block_;
  std::size_t block_size_ = 0;

  std::array<std::uint8_t, kMessagePrefixSize> prefix_{};
  std::size_t prefix_size_ = 0;  // bytes of the current prefix received
  std::uint32_t payload_size_ = 0;
  std::string payload_;
};

// --- Status reading, also used for tests and by the streaming calls ---

// "0" to "16" give their codes; any other text (such as "016" or "17") gives Unknown.
StatusCode parse_status_code(std::string_view text) noexcept;
// The status of a header block that holds "grpc-status": code, percent-decoded UTF-8 message,
// details, and the block's other entries as its metadata.
Status read_status(const Metadata& block);
// The code a reply without "grpc-status" ends with, from its HTTP status other than 200.
StatusCode status_code_for_http(unsigned http_status) noexcept;
// The code of a stream reset or connection error, from its HTTP/2 error code.
StatusCode status_code_for_http2_error(std::uint32_t error_code) noexcept;
// "200 OK"; the bare number for a status without a standard reason phrase.
std::string http_status_line(unsigned http_status);

}  // namespace vantor::grpc
