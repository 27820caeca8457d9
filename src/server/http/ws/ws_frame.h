// WebSocket frames (RFC 6455) as bytes: the decoder of the frames a peer sends and the encoder of
// the frames we send. Pure functions of their input; the socket side is in ws/websocket.h.
//
// The decoder hands every frame up as one item, as it arrived: fragments are not reassembled but
// come as continuation items (the message stream may join those of a text message), and Ping, Pong
// and Close are items too (nothing is answered here). What the endpoints need pinned is checked
// strictly: a frame whose payload exceeds the limit is refused from its header alone, so a reader
// never buffers more than one frame's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantor::server::http::ws {

// The largest payload of one frame that we accept.
inline constexpr std::size_t kMaxPayload = 65'536;
// The longest frame header: 2 bytes, 8 of extended length, 4 of mask key.
inline constexpr std::size_t kMaxHeader = 14;
// Control frames (Close, Ping, Pong) carry at most this much.
inline constexpr std::size_t kMaxControlPayload = 125;

// Close codes the server sends of its own accord.
inline constexpr std::uint16_t kGoingAway = 1001;      // the server is stopping
inline constexpr std::uint16_t kMessageTooBig = 1009;  // a message over the limit

enum class ItemKind : std::uint8_t {
  kText,          // an unfragmented text message, valid UTF-8
  kBinary,        // an unfragmented binary message
  kContinuation,  // one fragment of a fragmented message (also its first and last)
  kPing,
  kPong,
  kClose,
  kError,  // a protocol error; `payload` holds its text; the stream has nothing after it. With
           // `close` set, the connection is closed with that Close (the message stream sends it)
  kEnd,    // the peer's stream ended
};

struct CloseReason {
  std::uint16_t code = 0;
  std::string description;
};

// Where a fragment (a kContinuation item) stands in its message.
struct Fragment {
  bool text = false;   // the message is a text message (else binary)
  bool first = false;  // the fragment begins the message
  bool last = false;   // the fragment ends it
};

// One item of a peer's message stream.
struct Item {
  ItemKind kind = ItemKind::kEnd;
  std::string payload;               // message, fragment, ping/pong data or error text
  std::optional<CloseReason> close;  // a Close's code and description, when it had a code
  Fragment fragment;                 // for a kContinuation item
};

// An item that carries only its payload (a message, an error's text).
inline Item make_item(ItemKind kind, std::string payload) {
  Item item;
  item.kind = kind;
  item.payload = std::move(payload);
  return item;
}

enum class Role : std::uint8_t {
  kServer,  // decodes a client's frames: they must be masked
  kClient,  // decodes a server's frames: they must not be masked (tests and tools)
};

// Decodes frames one at a time from the front of a buffer. Keeps only whether a fragmented message
// is open between frames, whether it is text and how many payload bytes it has brought.
class FrameDecoder {
 public:
  explicit FrameDecoder(Role role = Role::kServer, std::size_t max_payload = kMaxPayload)
      : role_(role), max_payload_(max_payload) {}

  // While on, a fragmented text message may bring at most the payload limit in all, as one frame
  // may: a continuation frame that would take it further is refused from its header, with an error
  // item whose close code is kMessageTooBig. For readers that join such messages.
  void limit_text_messages(bool on) { limit_text_messages_ = on; }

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
  bool fragmented_text_ = false;
  std::uint64_t fragmented_bytes_ = 0;
  bool limit_text_messages_ = false;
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
