/*
 * Reads and writes WebSocket frames. FrameDecoder::decode looks only at the start of the buffer it
 * is given and returns an optional item with two counts. A frame that has not fully arrived gives
 * no item, zero, and the byte count to wait for. An error gives an error item and two zeros, and a
 * whole frame gives its item and its total length twice. The decoder keeps fragment state across
 * calls, so frames must be fed in arrival order, while encode_frame and close_payload build
 * outgoing bytes without any state.
 */
#include "server/http/ws/ws_frame.h"

#include "codec/utf8.h"


namespace vantor::server::http::ws {
namespace {

Item protocol_error(std::string text) { return make_item(ItemKind::kError, std::move(text)); }

// Bit 3 marks control opcodes, so 0x8, 0x9 and 0xA count as control; the switch in decode has
// already refused the higher opcodes.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// The same XOR both masks and unmasks; i counts from the first payload byte, so the key repeats
// every four bytes of payload.
void unmask(std::string& payload, const std::uint8_t key[4]) {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
  }
}

}  // namespace

bool is_valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) ||
         (code >= 3000 && code <= 4999);
}

FrameDecoder::Result FrameDecoder::decode(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Two bytes is the smallest header, and the mask bit and the 7-bit length can only be read once
  // they are here.
  if (bytes.size() < 2) return {std::nullopt, 0, 2};

  const bool fin = (data[0] & 0x80) != 0;
  const std::uint8_t rsv = data[0] & 0x70;
  const std::uint8_t opcode = data[0] & 0x0F;
  const bool masked = (data[1] & 0x80) != 0;
  std::uint64_t length = data[1] & 0x7F;

  // What the header alone tells is checked before any more bytes are awaited.
  if (rsv != 0) return {protocol_error("reserved bits set without an extension"), 0, 0};
  if (role_ == Role::kServer && !masked) return {protocol_error("unmasked frame from the client"), 0, 0};
  if (role_ == Role::kClient && masked) return {protocol_error("masked frame from the server"), 0, 0};
  switch (opcode) {
    case 0x0: case 0x1: case 0x2: case 0x8: case 0x9: case 0xA: break;
    default: return {protocol_error("reserved opcode " + std::to_string(opcode)), 0, 0};
  }
  if (is_control(opcode)) {
    if (!fin) return {protocol_error("fragmented control frame"), 0, 0};
    // This tests the 7-bit length field, so a control frame that announces a 126 or 127 extended
    // length is refused here as well.
    if (length > kMaxControlPayload) return {protocol_error("control frame payload over 125 bytes"), 0, 0};
  }

  std::size_t header = 2;
  if (length == 126) {
    header += 2;
    // The count to wait for includes the 4-byte mask key, so the next call sees the whole header;
    // for example, a masked frame with a 16-bit length waits for 8 bytes.
    if (bytes.size() < header) return {std::nullopt, 0, header + (masked ? 4 : 0)};
    length = (std::uint64_t{data[2]} << 8) | data[3];
  } else if (length == 127) {
    header += 8;
    if (bytes.size() < header) return {std::nullopt, 0, header + (masked ? 4 : 0)};
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | data[i];
    if ((length >> 63) != 0) return {protocol_error("frame length with the high bit set"), 0, 0};
  }
  if (length > max_payload_) {
    return {protocol_error("frame payload of " + std::to_string(length) + " bytes over the limit of " +
                           std::to_string(max_payload_)),
            0, 0};
  }
  // A text continuation is refused from its header alone, before its payload is held. With a limit
  // of 1000, 900 bytes already counted and a fragment of 200, 1100 exceeds 1000, and the error
  // item carries a 1009 Close.
  if (opcode == 0x0 && in_fragmented_message_ && fragmented_text_ && limit_text_messages_ &&
      fragmented_bytes_ + length > max_payload_) {
    Item too_big = protocol_error("text message of more than " + std::to_string(max_payload_) + " bytes");
    too_big.close = CloseReason{kMessageTooBig, {}};
    return {std::move(too_big), 0, 0};
  }
  const std::size_t key_at = header;
  if (masked) header += 4;
  const std::size_t total = header + static_cast<std::size_t>(length);
  // Until the full frame has arrived nothing is consumed, and the caller passes the same bytes
  // again together with the new ones.
  if (bytes.size() < total) return {std::nullopt, 0, total};

  // Fragment order: a continuation needs an open message, a new message needs none open.
  if (opcode == 0x0 && !in_fragmented_message_) return {protocol_error("continuation frame without a message"), 0, 0};
  if ((opcode == 0x1 || opcode == 0x2) && in_fragmented_message_) {
    return {protocol_error("new message inside a fragmented message"), 0, 0};
  }

  Item item;
  item.payload.assign(bytes.substr(header, static_cast<std::size_t>(length)));
  if (masked) unmask(item.payload, data + key_at);

  // Each fragment, including a text or binary first frame without FIN, comes out as kContinuation.
  // The first fragment resets the byte count, and only the final frame clears the open-message
  // flag.
  if (opcode == 0x0 || ((opcode == 0x1 || opcode == 0x2) && !fin)) {
    // A fragment may end inside a character, so fragments are not checked as UTF-8.
    item.fragment.first = opcode != 0x0;
    if (item.fragment.first) {
      fragmented_text_ = opcode == 0x1;
      fragmented_bytes_ = 0;
    }
    fragmented_bytes_ += length;
    item.fragment.text = fragmented_text_;
    item.fragment.last = fin;
    in_fragmented_message_ = !fin;
    item.kind = ItemKind::kContinuation;
    return {std::move(item), total, total};
  }
  switch (opcode) {
    case 0x1:
      // Only unfragmented text frames are checked as UTF-8 here.
      if (!codec::is_utf8(item.payload)) return {protocol_error("text frame that is not UTF-8"), 0, 0};
      item.kind = ItemKind::kText;
      break;
    case 0x2: item.kind = ItemKind::kBinary; break;
    case 0x9: item.kind = ItemKind::kPing; break;
    case 0xA: item.kind = ItemKind::kPong; break;
    default: {  // close
      item.kind = ItemKind::kClose;
      // An empty Close payload is allowed. Otherwise the first two bytes are a big-endian code and
      // the rest is the reason; the payload is then cleared, so the code and reason travel in
      // item.close.
      if (item.payload.size() == 1) return {protocol_error("close frame with a one-byte payload"), 0, 0};
      if (item.payload.size() >= 2) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(item.payload.data());
        CloseReason reason;
        reason.code = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        if (!is_valid_close_code(reason.code)) {
          return {protocol_error("invalid close code " + std::to_string(reason.code)), 0, 0};
        }
        reason.description = item.payload.substr(2);
        if (!codec::is_utf8(reason.description)) return {protocol_error("close reason that is not UTF-8"), 0, 0};
        item.close = std::move(reason);
        item.payload.clear();
      }
      break;
    }
  }
  return {std::move(item), total, total};
}

// Each frame is written with FIN set, so it is never fragmented, and control payload sizes are not
// checked here. A 300-byte payload takes the 126 marker and then 0x01 0x2C; anything over 0xFFFF
// takes the 64-bit form.
void encode_frame(std::string& out, Opcode opcode, std::string_view payload,
                  std::optional<std::uint32_t> mask_key) {
  const std::uint8_t mask_bit = mask_key ? 0x80 : 0x00;
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::size_t size = payload.size();
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
  }
  if (!mask_key) {
    out.append(payload);
    return;
  }
  const std::uint8_t key[4] = {static_cast<std::uint8_t>(*mask_key >> 24), static_cast<std::uint8_t>(*mask_key >> 16),
                               static_cast<std::uint8_t>(*mask_key >> 8), static_cast<std::uint8_t>(*mask_key)};
  out.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < size; ++i) {
    out[start + i] = static_cast<char>(static_cast<std::uint8_t>(out[start + i]) ^ key[i % 4]);
  }
}

// When there is no reason the result is empty; otherwise it is the code in big-endian followed by
// the description, so code 1000 becomes 0x03 0xE8.
std::string close_payload(const std::optional<CloseReason>& reason) {
  std::string out;
  if (!reason) return out;
  out.push_back(static_cast<char>(reason->code >> 8));
  out.push_back(static_cast<char>(reason->code & 0xFF));
  out += reason->description;
  return out;
}

}  // namespace vantor::server::http::ws
