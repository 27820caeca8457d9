#include "grpc/reply_reader.h"

#include "codec/utf8.h"
#include "codec/wire.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace vantor::grpc {

namespace {

constexpr std::string_view kCompressedFlagText =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";
constexpr std::string_view kInvalidFlagText =
    "protocol error: received message with invalid compression flag: ";
constexpr std::string_view kInvalidFlagMiddleText =
    " (valid flags are 0 and 1) while receiving response with status: ";
constexpr std::string_view kTooLargeText = "Error, decoded message length too large: found ";
constexpr std::string_view kTooLargeMiddleText = " bytes, the limit is: ";
constexpr std::string_view kTooLargeEndText = " bytes";
constexpr std::string_view kUnexpectedEofText = "Unexpected EOF decoding stream.";
constexpr std::string_view kCompressedReplyText = "Content is compressed with `";
constexpr std::string_view kCompressedReplyEndText = "` which isn't supported";
constexpr std::string_view kMissingStatusText =
    "grpc-status header missing, mapped from HTTP status code ";
constexpr std::string_view kHeaderBlockTooLargeText = "reply header block larger than ";
constexpr std::string_view kBadMessageHeaderText = "Error deserializing status message header: ";
constexpr std::string_view kInvalidUtf8Text = "invalid utf-8 sequence";
// A message's room is reserved at once up to this size, so that a message whose reader has stalled
// (its stream's window held back, which stops it short of this) holds little more than the window
// let in, not what its prefix announces.
constexpr std::size_t kPayloadReserveLimit = 256 * 1024;
// A message that outgrows that room is one its reader waits for (only then does the window go back
// past it, but for a reply read whole). Grown by doubling, one over 2 MiB ends in a block over
// 4 MiB, which the server's allocator hands back to the system as soon as it is freed
// (server/allocator.cpp): such a message takes that block at once, instead of passing through
// blocks of 512 KiB, 1 MiB and 2 MiB whose pages then stayed resident for seconds (some 15 MiB for
// 20 stalled downloads of 2 MiB chunks). Its pages are faulted in as its bytes come. Smaller
// messages grow by doubling in blocks their thread keeps for reuse: a block handed back at once
// would have its pages faulted in afresh for each message (downloads of 1 MiB chunks ran at a third
// of the speed).
constexpr std::size_t kDoublingLimit = 2 * 1024 * 1024;

// Standard or URL-safe alphabet, padding optional (gRPC sends "-bin" values unpadded).
std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  if (count == 1) return std::nullopt;
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xff);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  }
  return out;
}

}  // namespace

// --- ReplyReader ---

void ReplyReader::on_header(std::string_view name, std::string_view value) {
  if (phase_ == Phase::kFinished) return;
  block_size_ += name.size() + value.size();
  if (block_size_ > kMaxReplyHeaderBlockSize) return;  // refused when the block ends
  if (name == ":status") {
    unsigned status = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
    block_status_ = ec == std::errc() && end == value.data() + value.size() ? status : 0;
    return;
  }
  if (!name.empty() && name.front() == ':') return;
  block_.add(std::string(name), std::string(value));
}

void ReplyReader::on_headers_end(bool end_stream, std::vector<CallEvent>& out) {
  if (phase_ == Phase::kFinished) return;
  Metadata block = std::exchange(block_, {});
  if (std::exchange(block_size_, 0) > kMaxReplyHeaderBlockSize) {
    finish(Status(StatusCode::kInternal, std::string(kHeaderBlockTooLargeText) +
                                            std::to_string(kMaxReplyHeaderBlockSize) + " bytes"),
           out);
    return;
  }
  if (phase_ == Phase::kBody) {  // trailers
    end_of_body(&block, out);
    return;
  }
  // Informational (1xx) blocks precede the real headers.
  if (block_status_ >= 100 && block_status_ < 200 && !end_stream) return;
  http_status_ = block_status_;

  if (const std::string* encoding = block.find("grpc-encoding"); encoding && *encoding != "identity") {
    std::string message(kCompressedReplyText);
    message += *encoding;
    message += kCompressedReplyEndText;
    finish(Status(StatusCode::kUnimplemented, std::move(message), {{"grpc-accept-encoding", "identity"}}),
           out);
    return;
  }
  if (block.find("grpc-status") != nullptr) {  // the whole reply in one block: no body is read
    finish(read_status(block), out);
    return;
  }
  phase_ = Phase::kBody;
  out.push_back(ReplyHeaders{http_status_, std::move(block)});
  if (end_stream) end_of_body(nullptr, out);
}

void ReplyReader::on_data(std::span<const std::uint8_t> data, std::vector<CallEvent>& out) {
  while (!data.empty() && phase_ == Phase::kBody) {
    if (prefix_size_ < prefix_.size()) {
      const std::size_t take = std::min(prefix_.size() - prefix_size_, data.size());
      std::copy_n(data.begin(), take, prefix_.begin() + static_cast<std::ptrdiff_t>(prefix_size_));
      prefix_size_ += take;
      data = data.subspan(take);
      if (prefix_size_ < prefix_.size()) return;
      // Refused from the prefix, before any of the payload is buffered.
      if (std::optional<Status> refused = check_prefix()) {
        finish(std::move(*refused), out);
        return;
      }
      payload_size_ = (std::uint32_t{prefix_[1]} << 24) | (std::uint32_t{prefix_[2]} << 16) |
                      (std::uint32_t{prefix_[3]} << 8) | std::uint32_t{prefix_[4]};
      payload_.reserve(std::min<std::size_t>(payload_size_, kPayloadReserveLimit));
    } else {
      const std::size_t take = std::min<std::size_t>(payload_size_ - payload_.size(), data.size());
      if (payload_size_ > kDoublingLimit && payload_.size() + take > payload_.capacity()) {
        payload_.reserve(kMaxReplyMessageSize);
      }
      payload_.append(reinterpret_cast<const char*>(data.data()), take);
      data = data.subspan(take);
    }
    if (payload_.size() == payload_size_) {
      out.push_back(ReplyMessage{std::exchange(payload_, {}), {}});
      prefix_size_ = 0;
    }
  }
}

void ReplyReader::on_end_stream(std::vector<CallEvent>& out) {
  if (phase_ == Phase::kBody) end_of_body(nullptr, out);
}

void ReplyReader::fail(Status status, std::vector<CallEvent>& out) {
  if (phase_ != Phase::kFinished) finish(std::move(status), out);
}

void ReplyReader::finish(Status status, std::vector<CallEvent>& out) {
  phase_ = Phase::kFinished;
  payload_ = {};
  out.push_back(ReplyEnd{std::move(status)});
}

void ReplyReader::end_of_body(const Metadata* trailers, std::vector<CallEvent>& out) {
  if (prefix_size_ > 0) {
    finish(Status(StatusCode::kInternal, std::string(kUnexpectedEofText)), out);
    return;
  }
  if (trailers != nullptr && trailers->find("grpc-status") != nullptr) {
    finish(read_status(*trailers), out);
    return;
  }
  Metadata metadata = trailers != nullptr ? *trailers : Metadata{};
  if (http_status_ == 200) {
    finish(Status(StatusCode::kOk, {}, std::move(metadata)), out);
    return;
  }
  finish(Status(status_code_for_http(http_status_),
                std::string(kMissingStatusText) + std::to_string(http_status_), std::move(metadata)),
         out);
}

std::optional<Status> ReplyReader::check_prefix() const {
  const std::uint8_t flag = prefix_[0];
  if (flag == 1) return Status(StatusCode::kInternal, std::string(kCompressedFlagText));
  if (flag != 0) {
    std::string message(kInvalidFlagText);
    message += std::to_string(flag);
    message += kInvalidFlagMiddleText;
    message += http_status_line(http_status_);
    return Status(StatusCode::kInternal, std::move(message));
  }
  const std::uint32_t size = (std::uint32_t{prefix_[1]} << 24) | (std::uint32_t{prefix_[2]} << 16) |
                             (std::uint32_t{prefix_[3]} << 8) | std::uint32_t{prefix_[4]};
  if (size > kMaxReplyMessageSize) {
    std::string message(kTooLargeText);
    message += std::to_string(size);
    message += kTooLargeMiddleText;
    message += std::to_string(kMaxReplyMessageSize);
    message += kTooLargeEndText;
    return Status(StatusCode::kOutOfRange, std::move(message));
  }
  return std::nullopt;
}

// --- Status reading ---

StatusCode parse_status_code(std::string_view text) noexcept {
  // Only the canonical texts count: "016", "+1" or " 1" are not codes.
  if (text.empty() || text.size() > 2 || (text.size() == 2 && text[0] == '0')) {
    return StatusCode::kUnknown;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return StatusCode::kUnknown;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 16 ? static_cast<StatusCode>(value) : StatusCode::kUnknown;
}

Status read_status(const Metadata& block) {
  Status status;
  for (const MetadataEntry& entry : block) {
    if (entry.name == "grpc-status") {
      status.code = parse_status_code(entry.value);
    } else if (entry.name == "grpc-message") {
      status.message = codec::percent_decode(entry.value);
    } else if (entry.name == "grpc-status-details-bin") {
      // No caller reads the details: undecodable ones are dropped rather than failing the call.
      status.details = base64_decode(entry.value).value_or(std::string());
    } else {
      status.metadata.add(entry.name, entry.value);
    }
  }
  if (!codec::is_utf8(status.message)) {
    status.code = StatusCode::kUnknown;
    status.message = std::string(kBadMessageHeaderText) + std::string(kInvalidUtf8Text);
  }
  return status;
}

StatusCode status_code_for_http(unsigned http_status) noexcept {
  switch (http_status) {
    case 400: return StatusCode::kInternal;
    case 401: return StatusCode::kUnauthenticated;
    case 403: return StatusCode::kPermissionDenied;
    case 404: return StatusCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return StatusCode::kUnavailable;
    default: return StatusCode::kUnknown;
  }
}

StatusCode status_code_for_http2_error(std::uint32_t error_code) noexcept {
  switch (error_code) {
    case 0x0:  // NO_ERROR
    case 0x1:  // PROTOCOL_ERROR
    case 0x2:  // INTERNAL_ERROR
    case 0x3:  // FLOW_CONTROL_ERROR
    case 0x4:  // SETTINGS_TIMEOUT
    case 0x9:  // COMPRESSION_ERROR
    case 0xa:  // CONNECT_ERROR
      return StatusCode::kInternal;
    case 0x7: return StatusCode::kUnavailable;        // REFUSED_STREAM
    case 0x8: return StatusCode::kCancelled;          // CANCEL
    case 0xb: return StatusCode::kResourceExhausted;  // ENHANCE_YOUR_CALM
    case 0xc: return StatusCode::kPermissionDenied;   // INADEQUATE_SECURITY
    default: return StatusCode::kUnknown;  // STREAM_CLOSED, FRAME_SIZE_ERROR, HTTP_1_1_REQUIRED, ...
  }
}

std::string http_status_line(unsigned http_status) {
  struct Reason {
    unsigned status;
    std::string_view phrase;
  };
  static constexpr Reason kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}};
  std::string line = std::to_string(http_status);
  for (const Reason& reason : kReasons) {
    if (reason.status == http_status) {
      line += ' ';
      line += reason.phrase;
      break;
    }
  }
  return line;
}

}  // namespace vantor::grpc
