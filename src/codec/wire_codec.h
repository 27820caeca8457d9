// The primitives that the generated codec (vantor/user/v1/user.wire.cc) is written against:
// the bounded reader of reply bytes, the writers of encoded bytes and the size record that lets
// an encode measure every nested message once. Nothing here is meant for hand-written callers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/utf8.h"
#include "codec/wire.h"

namespace vantor::codec::wire {

// ---------------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------------

// Reads one reply. Every read is checked against the end of the whole input: a nested message
// only marks its own end (`limit`), and a field that runs past it is caught once the field has
// been read (leave_message), as "delimited length exceeded" rather than "buffer underflow".
// A failing read records its DecodeError and returns false; the caller adds its (message, field)
// place with fail_in() and returns false in turn.
class Reader {
 public:
  explicit Reader(std::string_view input) noexcept
      : pos_(input.data()), end_(input.data() + input.size()) {}

  const char* end() const noexcept { return end_; }
  bool before(const char* limit) const noexcept { return pos_ < limit; }

  bool read_key(std::uint32_t& number, WireType& type) {
    // Keys of one or two bytes (field numbers below 2048) with a known wire type and a non-zero
    // field number; anything else takes the checked path.
    if (end_ - pos_ >= 2) [[likely]] {
      const auto first = static_cast<unsigned char>(pos_[0]);
      const auto second = static_cast<unsigned char>(pos_[1]);
      const bool one_byte = first < 0x80;
      if ((one_byte || second < 0x80) && (first & 7) < 6) {
        const std::uint32_t key = one_byte ? first : (first & 0x7Fu) | (std::uint32_t{second} << 7);
        if (key >= 8) {
          pos_ += one_byte ? 1 : 2;
          number = key >> 3;
          type = static_cast<WireType>(first & 7);
          return true;
        }
      }
    }
    return read_key_slow(number, type);
  }

  bool read_varint(std::uint64_t& value) {
    if (pos_ < end_) [[likely]] {
      const auto byte = static_cast<unsigned char>(*pos_);
      if (byte < 0x80) {
        ++pos_;
        value = byte;
        return true;
      }
    }
    return read_varint_slow(value);
  }

  bool read_varint_field(WireType type, std::uint64_t& value) {
    if (type != WireType::kVarint) [[unlikely]] {
      return wrong_wire_type(type, WireType::kVarint);
    }
    return read_varint(value);
  }

  bool read_fixed32_field(WireType type, std::uint32_t& value) {
    if (type != WireType::kFixed32) [[unlikely]] {
      return wrong_wire_type(type, WireType::kFixed32);
    }
    if (end_ - pos_ < 4) [[unlikely]] {
      return fail(DecodeFailure::kBufferUnderflow);
    }
    unsigned char bytes[4];
    std::memcpy(bytes, pos_, 4);
    pos_ += 4;
    value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
            static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    return true;
  }

  bool read_fixed64_field(WireType type, std::uint64_t& value) {
    if (type != WireType::kFixed64) [[unlikely]] {
      return wrong_wire_type(type, WireType::kFixed64);
    }
    if (end_ - pos_ < 8) [[unlikely]] {
      return fail(DecodeFailure::kBufferUnderflow);
    }
    unsigned char bytes[8];
    std::memcpy(bytes, pos_, 8);
    pos_ += 8;
    value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
    return true;
  }

  // A bytes value: any content.
  bool read_bytes_field(WireType type, std::string_view& bytes) {
    if (type != WireType::kLengthDelimited) [[unlikely]] {
      return wrong_wire_type(type, WireType::kLengthDelimited);
    }
    std::uint64_t length = 0;
    if (!read_varint(length)) return false;
    if (length > static_cast<std::uint64_t>(end_ - pos_)) [[unlikely]] {
      return fail(DecodeFailure::kBufferUnderflow);
    }
    bytes = std::string_view(pos_, static_cast<std::size_t>(length));
    pos_ += length;
    return true;
  }

  // A string value: bytes that must be UTF-8.
  bool read_string_field(WireType type, std::string_view& text) {
    if (!read_bytes_field(type, text)) return false;
    if (!vantor::codec::is_utf8(text)) [[unlikely]] {
      return fail(DecodeFailure::kInvalidUtf8);
    }
    return true;
  }

  // Starts a nested message or map entry: checks the wire type and the budget, reads the length
  // and sets `limit` to the nested record's end. Its fields are then read with budget - 1.
  bool enter_message(WireType type, int budget, const char*& limit) {
    if (type != WireType::kLengthDelimited) [[unlikely]] {
      return wrong_wire_type(type, WireType::kLengthDelimited);
    }
    if (budget <= 0) [[unlikely]] {
      return fail(DecodeFailure::kRecursionLimitReached);
    }
    std::uint64_t length = 0;
    if (!read_varint(length)) return false;
    if (length > static_cast<std::uint64_t>(end_ - pos_)) [[unlikely]] {
      return fail(DecodeFailure::kBufferUnderflow);
    }
    limit = pos_ + length;
    return true;
  }

  // Ends a nested record: its last field must end exactly at its limit.
  bool leave_message(const char* limit) {
    if (pos_ != limit) [[unlikely]] {
      return fail(DecodeFailure::kDelimitedLengthExceeded);
    }
    return true;
  }

  // Skips a field of a number that the message does not have (groups included).
  bool skip(std::uint32_t number, WireType type, int budget);

  // Adds the place of the failing field to the recorded error; returns false.
  bool fail_in(std::string_view message, std::string_view field);

  // The recorded error; only after a read returned false.
  DecodeError take_error();

 private:
  bool read_key_slow(std::uint32_t& number, WireType& type);
  bool read_varint_slow(std::uint64_t& value);
  bool skip_group(std::uint32_t number, int budget);
  bool fail(DecodeFailure failure);
  bool fail(DecodeError error);
  bool wrong_wire_type(WireType actual, WireType expected);

  const char* pos_;
  const char* end_;
  std::optional<DecodeError> error_;
};

// Reads one map entry record: the key (field 1, a string) into `key`, the value (field 2) by
// `read_value(wire_type, entry_budget)`; other numbers are skipped. Key and value keep what the
// caller initialised them to (the empty value) when the entry leaves them out.
template <typename ReadValue>
bool read_map_entry(Reader& r, WireType type, int budget, std::string_view& key,
                    ReadValue&& read_value) {
  const char* limit = nullptr;
  if (!r.enter_message(type, budget, limit)) return false;
  const int inner = budget - 1;
  while (r.before(limit)) {
    std::uint32_t number = 0;
    WireType field_type = WireType::kVarint;
    if (!r.read_key(number, field_type)) return false;
    bool ok = false;
    switch (number) {
      case 1:
        ok = r.read_string_field(field_type, key);
        break;
      case 2:
        ok = read_value(field_type, inner);
        break;
      default:
        ok = r.skip(number, field_type, inner);
    }
    if (!ok) return false;
  }
  return r.leave_message(limit);
}

inline std::int32_t zigzag_decode32(std::uint32_t n) noexcept {
  return static_cast<std::int32_t>((n >> 1) ^ (~(n & 1) + 1));
}
inline std::int64_t zigzag_decode64(std::uint64_t n) noexcept {
  return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1));
}

// ---------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------

// The lengths of the nested messages of one message, in the order in which the encoder writes
// them (each parent before its children). The measuring pass reserves a slot before it measures
// a nested message and fills it afterwards; the writing pass reads the slots back in the same
// order, so every length is computed once per encode.
class Sizes {
 public:
  Sizes() noexcept = default;
  Sizes(const Sizes&) = delete;
  Sizes& operator=(const Sizes&) = delete;

  std::size_t reserve() {
    if (count_ == capacity_) [[unlikely]] {
      grow();
    }
    return count_++;
  }
  std::size_t set(std::size_t slot, std::size_t size) noexcept {
    data_[slot] = size;
    return size;
  }
  std::size_t next() noexcept { return data_[cursor_++]; }

 private:
  void grow();

  static constexpr std::size_t kInline = 64;
  std::size_t inline_[kInline];
  std::unique_ptr<std::size_t[]> heap_;
  std::size_t* data_ = inline_;
  std::size_t capacity_ = kInline;
  std::size_t count_ = 0;
  std::size_t cursor_ = 0;
};

constexpr std::size_t varint_size(std::uint64_t value) noexcept {
  // 1 + floor(log2(value) / 7), with 0 taking one byte.
  return static_cast<std::size_t>((std::bit_width(value | 1) * 9 + 64) / 64);
}

// The bytes of a length-delimited value of `length` bytes after its key.
constexpr std::size_t length_delimited_size(std::size_t length) noexcept {
  return varint_size(length) + length;
}

inline std::uint32_t zigzag_encode32(std::int32_t n) noexcept {
  return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
inline std::uint64_t zigzag_encode64(std::int64_t n) noexcept {
  return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}

// Appends `size` bytes to `out` and returns where they start; the encoder fills them.
char* extend(std::string& out, std::size_t size);

// Writes a precomputed key (a string literal of its bytes).
template <std::size_t N>
inline char* put_key(char* p, const char (&bytes)[N]) noexcept {
  std::memcpy(p, bytes, N - 1);
  return p + (N - 1);
}

inline char* put_varint(char* p, std::uint64_t value) noexcept {
  while (value >= 0x80) {
    *p++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  return p;
}

inline char* put_fixed32(char* p, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>(value >> (8 * i));
  return p;
}

inline char* put_fixed64(char* p, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(value >> (8 * i));
  return p;
}

// The length and the bytes of a string or bytes value.
inline char* put_bytes(char* p, std::string_view bytes) noexcept {
  p = put_varint(p, bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

}  // namespace vantor::codec::wire
