// WebSocket frames (RFC 6455) as bytes: the decoder of the frames a peer sends and the encoder of
// the frames we send. Pure functions of their input; the socket side is in ws/websocket.h.
//
// The decoder hands every frame up as one item, as it arrived: fragments are not reassembled but
// come as continuation items, and Ping, Pong and Close are items too (nothing is answered here).
// What the endpoints need pinned is checked strictly: a frame whose payload exceeds the limit is
// refused from its header alone, so a reader never buffers more than one frame's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::server::http::ws {

// The largest payload of one frame that we accept.
inline constexpr std::size_t kMaxPayload = 65'536;
// The longest frame header: 2 bytes, 8 of extended length, 4 of mask key.
inline constexpr std::size_t kMaxHeader = 14;
// Control frames (Close, Ping, Pong) carry at most this much.
inline constexpr std::size_t kMaxControlPayload = 125;

// Close codes the server sends of its own accord.
inline constexpr std::uint16_t kGoingAway = 1001;  // the server is stopping

enum class ItemKind : std::uint8_t {
  kText,          // an unfragmented text message, valid UTF-8
  kBinary,        // an unfragmented binary message
  kContinuation,  // one fragment of a fragmented message (also its first and last)
  kPing,
  kPong,
  kClose,
  kError,  // a protocol error; `payload` holds its text; the stream has nothing after it
  kEnd,    // the peer's stream ended
};

struct CloseReason {
  std::uint16_t code = 0;
  std::string description;
};

// One item of a peer's message stream.
struct Item {
  ItemKind kind = ItemKind::kEnd;
  std::string payload;               // message, fragment, ping/pong data or error text
  std::optional<CloseReason> close;  // a Close's code and description, when it had a code
};

enum class Role : std::uint8_t {
  kServer,  // decodes a client's frames: they must be masked
  kClient,  // decodes a server's frames: they must not be masked (tests and tools)
};

// Decodes frames one at a time from the front of a buffer. Keeps only whether a fragmented message
// is open between frames.
class FrameDecoder {
 public:
  explicit FrameDecoder(Role role = Role::kServer, std::size_t max_payload = kMaxPayload)
      : role_(role), max_payload_(max_payload) {}

  struct Result {
    // When set: the next item, made of the first `consumed` bytes. When not: `needed` is the
    // number of bytes the frame at the front needs in total (at most kMaxHeader + max payload).
    std::optional<Item> item;
    std::size_t consumed = 0;
    std::size_t needed = 0;
  };

  // Looks at the frame at the front of `bytes`. A protocol error is an item of kind kError, after
  // which the decoder must not be used again.
  Result decode(std::string_view bytes);

 private:
  Role role_;
  std::size_t max_payload_;
  bool in_fragmented_message_ = false;
};

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Appends one final frame (FIN set, no reserved bit) to `out`. With a mask key the payload is
// masked (client frames); without, it goes as it is (server frames).
void encode_frame(std::string& out, Opcode opcode, std::string_view payload,
                  std::optional<std::uint32_t> mask_key = std::nullopt);

// The payload of a Close: the code in network order and the description; empty without a code.
std::string close_payload(const std::optional<CloseReason>& reason);

// Whether a peer may send this close code (1005, 1006 and 1015 only ever describe a closing to
// the local application; other values outside 1000-1014 and 3000-4999 are not assigned).
bool is_valid_close_code(std::uint16_t code);

}  // namespace vantor::server::http::ws
