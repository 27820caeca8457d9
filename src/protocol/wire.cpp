/*
 * Runtime of the generated protobuf codec: decode error texts, a UTF-8 check, the Reader's slow
 * paths for varints and keys, skipping of fields, and encoder helpers. A failing read step calls
 * fail(), which stores a DecodeError in the Reader and returns false for each caller to return in
 * turn. fail_in adds places to the stored error, and take_error hands it over for text().
 */
#include "protocol/wire.h"

#include <algorithm>
#include <utility>

#include "protocol/wire_codec.h"

namespace vantor::protocol::wire {

namespace {

// The texts of decode errors; they reach REST clients as the message of a failed call.
constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";
constexpr std::string_view kInvalidVarint = "invalid varint";
constexpr std::string_view kInvalidKeyValue = "invalid key value: ";
constexpr std::string_view kInvalidWireTypeValue = "invalid wire type value: ";
constexpr std::string_view kInvalidTagValue = "invalid tag value: 0";
constexpr std::string_view kWrongWireType = "invalid wire type: ";
constexpr std::string_view kWrongWireTypeExpected = " (expected ";
constexpr std::string_view kBufferUnderflow = "buffer underflow";
constexpr std::string_view kDelimitedLengthExceeded = "delimited length exceeded";
constexpr std::string_view kRecursionLimitReached = "recursion limit reached";
constexpr std::string_view kUnexpectedEndGroupTag = "unexpected end group tag";
constexpr std::string_view kInvalidUtf8 = "invalid string value: data is not UTF-8 encoded";

}  // namespace

// These are the names used in wrong-wire-type texts; a value outside the six enumerators falls
// through to "Unknown".
std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::varint:
      return "Varint";
    case WireType::fixed64:
      return "SixtyFourBit";
    case WireType::length_delimited:
      return "LengthDelimited";
    case WireType::start_group:
      return "StartGroup";
    case WireType::end_group:
      return "EndGroup";
    case WireType::fixed32:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

DecodeError DecodeError::invalid_key_value(std::uint64_t key) noexcept {
  DecodeError error(DecodeFailure::invalid_key_value);
  error.value_ = key;
  return error;
}

DecodeError DecodeError::invalid_wire_type_value(std::uint64_t wire_type) noexcept {
  DecodeError error(DecodeFailure::invalid_wire_type_value);
  error.value_ = wire_type;
  return error;
}

DecodeError DecodeError::wrong_wire_type(WireType actual, WireType expected) noexcept {
  DecodeError error(DecodeFailure::wrong_wire_type);
  error.actual_ = actual;
  error.expected_ = expected;
  return error;
}

// Builds the failure's text alone, without prefix or places. For example, wrong_wire_type(varint,
// length_delimited) yields "invalid wire type: Varint (expected LengthDelimited)".
std::string DecodeError::description() const {
  std::string out;
  switch (failure_) {
    case DecodeFailure::invalid_varint:
      return std::string(kInvalidVarint);
    case DecodeFailure::invalid_key_value:
      return std::string(kInvalidKeyValue) + std::to_string(value_);
    case DecodeFailure::invalid_wire_type_value:
      return std::string(kInvalidWireTypeValue) + std::to_string(value_);
    case DecodeFailure::invalid_tag_value:
      return std::string(kInvalidTagValue);
    case DecodeFailure::wrong_wire_type:
      out.append(kWrongWireType)
          .append(wire_type_name(actual_))
          .append(kWrongWireTypeExpected)
          .append(wire_type_name(expected_))
          .append(")");
      return out;
    case DecodeFailure::buffer_underflow:
      return std::string(kBufferUnderflow);
    case DecodeFailure::delimited_length_exceeded:
      return std::string(kDelimitedLengthExceeded);
    case DecodeFailure::recursion_limit_reached:
      return std::string(kRecursionLimitReached);
    case DecodeFailure::unexpected_end_group_tag:
      return std::string(kUnexpectedEndGroupTag);
    case DecodeFailure::invalid_utf8:
      return std::string(kInvalidUtf8);
  }
  return out;
}

// Each place becomes "message.field: " ahead of the description. So one place {User, name} with
// invalid_utf8 gives "failed to decode Protobuf message: User.name: invalid string value: data is
// not UTF-8 encoded".
std::string DecodeError::text() const {
  std::string out(kDecodeErrorPrefix);
  for (const Place& place : context_) {
    out.append(place.message).append(".").append(place.field).append(": ");
  }
  out.append(description());
  return out;
}

bool is_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // The mask keeps each byte's top bit, so a nonzero result means a non-ASCII byte in this
      // word; p stays at the word's start for the byte-by-byte checks below.
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The second byte's range depends on the lead byte (no overlong forms, no surrogates,
    // nothing above U+10FFFF); every further byte is 80..BF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, continuation bytes 80..BF cannot lead,
    // and F5..FF would reach above U+10FFFF, so all of these fail.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // Second-byte bounds: E0 below A0 and F0 below 90 would be overlong, ED above 9F would be a
      // surrogate, and F4 above 8F would exceed U+10FFFF.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

bool Reader::read_varint_slow(std::uint64_t& value) {
  std::uint64_t result = 0;
  const char* p = pos_;
  // Varints are little-endian groups of seven bits, low group first: bytes AC 02 give 0x2C | 2 <<
  // 7 = 300. pos_ moves only on success, so a failure leaves the Reader where the varint began.
  for (int i = 0; i < 10; ++i) {
    if (p == end_) return fail(DecodeFailure::invalid_varint);
    const auto byte = static_cast<unsigned char>(*p++);
    // The tenth byte may only carry the 64th bit.
    if (i == 9 && byte > 1) return fail(DecodeFailure::invalid_varint);
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      pos_ = p;
      value = result;
      return true;
    }
  }
  return fail(DecodeFailure::invalid_varint);
}

bool Reader::read_key_slow(std::uint32_t& number, WireType& type) {
  std::uint64_t key = 0;
  if (!read_varint(key)) return false;
  // Key 0x12 = 18 is field 2 (18 >> 3) with wire type 2 (18 & 7, length_delimited). Keys above 32
  // bits, wire types 6 and 7, and field number 0 are refused, checked in that order.
  if (key > 0xFFFFFFFFull) return fail(DecodeError::invalid_key_value(key));
  const std::uint64_t wire_type = key & 7;
  if (wire_type > 5) return fail(DecodeError::invalid_wire_type_value(wire_type));
  if (key >> 3 == 0) return fail(DecodeFailure::invalid_tag_value);
  number = static_cast<std::uint32_t>(key >> 3);
  type = static_cast<WireType>(wire_type);
  return true;
}

bool Reader::skip(std::uint32_t number, WireType type, int budget) {
  // budget bounds group nesting: each group entered passes budget - 1 to its fields, so a group
  // nested budget deep fails with recursion_limit_reached instead of recursing further.
  if (budget <= 0) return fail(DecodeFailure::recursion_limit_reached);
  std::uint64_t length = 0;
  switch (type) {
    case WireType::varint:
      return read_varint(length);
    case WireType::fixed64:
      length = 8;
      break;
    case WireType::fixed32:
      length = 4;
      break;
    case WireType::length_delimited:
      if (!read_varint(length)) return false;
      break;
    case WireType::start_group:
      return skip_group(number, budget);
    case WireType::end_group:
      return fail(DecodeFailure::unexpected_end_group_tag);
  }
  // The length is checked against what remains before advancing, which keeps pos_ within end_. A
  // length-delimited field claiming more bytes than remain fails as buffer_underflow.
  if (length > static_cast<std::uint64_t>(end_ - pos_)) {
    return fail(DecodeFailure::buffer_underflow);
  }
  pos_ += length;
  return true;
}

bool Reader::skip_group(std::uint32_t number, int budget) {
  for (;;) {
    std::uint32_t inner_number = 0;
    WireType inner_type = WireType::varint;
    if (!read_key(inner_number, inner_type)) return false;
    if (inner_type == WireType::end_group) {
      // A group ends only at an end-group key carrying its own number; running out of input fails
      // inside read_key.
      if (inner_number != number) return fail(DecodeFailure::unexpected_end_group_tag);
      return true;
    }
    if (!skip(inner_number, inner_type, budget - 1)) return false;
  }
}

// Each failure replaces any error stored before and returns false, so callers can write return
// fail(...).
[[gnu::cold]] bool Reader::fail(DecodeFailure failure) { return fail(DecodeError(failure)); }

[[gnu::cold]] bool Reader::fail(DecodeError error) {
  error_.emplace(std::move(error));
  return false;
}

[[gnu::cold]] bool Reader::wrong_wire_type(WireType actual, WireType expected) {
  return fail(DecodeError::wrong_wire_type(actual, expected));
}

[[gnu::cold]] bool Reader::fail_in(std::string_view message, std::string_view field) {
  if (error_) error_->add_context(message, field);
  return false;
}

DecodeError Reader::take_error() {
  if (!error_) return DecodeError(DecodeFailure::buffer_underflow);  // not reached: no failure
  return std::move(*error_);
}

// ---------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------

void Sizes::grow() {
  // Doubles the capacity and copies the count_ sizes in use into a new heap array. Assigning heap_
  // frees any earlier heap array, and data_ is repointed to the new one.
  const std::size_t capacity = capacity_ * 2;
  auto bigger = std::make_unique<std::size_t[]>(capacity);
  std::copy(data_, data_ + count_, bigger.get());
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
}

// Grows out by size zero-filled bytes and returns where they begin, for the encoder to write into.
// The pointer is valid only until out changes size again.
char* extend(std::string& out, std::size_t size) {
  const std::size_t start = out.size();
  out.resize(start + size);
  return out.data() + start;
}

}  // namespace vantor::protocol::wire
