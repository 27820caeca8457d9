/*
 * Holds the out-of-line parts of the wire codec: the texts of decode errors, the slow and failing
 * paths of Reader, the skipping of unknown fields and groups, and the growth of the Sizes record.
 * Reader's inline fast paths fall back to read_varint_slow and read_key_slow. Every failure goes
 * through fail(), which stores the error. Callers then add their places with fail_in(), and
 * take_error() hands the error out; text() joins the prefix, those places and description().
 */
#include "codec/wire.h"

#include <algorithm>
#include <utility>

#include "codec/wire_codec.h"

namespace vantor::codec::wire {

namespace {

// The texts of decode errors; they reach REST clients as the message of a failed call.
constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";
constexpr std::string_view kInvalidVarintText = "invalid varint";
constexpr std::string_view kInvalidKeyValueText = "invalid key value: ";
constexpr std::string_view kInvalidWireTypeValueText = "invalid wire type value: ";
constexpr std::string_view kInvalidTagValueText = "invalid tag value: 0";
constexpr std::string_view kWrongWireTypeText = "invalid wire type: ";
constexpr std::string_view kWrongWireTypeExpectedText = " (expected ";
constexpr std::string_view kBufferUnderflowText = "buffer underflow";
constexpr std::string_view kDelimitedLengthExceededText = "delimited length exceeded";
constexpr std::string_view kRecursionLimitReachedText = "recursion limit reached";
constexpr std::string_view kUnexpectedEndGroupTagText = "unexpected end group tag";
constexpr std::string_view kInvalidUtf8Text = "invalid string value: data is not UTF-8 encoded";

}  // namespace

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kFixed64:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kFixed32:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

DecodeError DecodeError::invalid_key_value(std::uint64_t key) noexcept {
  DecodeError error(DecodeFailure::kInvalidKeyValue);
  error.value_ = key;
  return error;
}

DecodeError DecodeError::invalid_wire_type_value(std::uint64_t wire_type) noexcept {
  DecodeError error(DecodeFailure::kInvalidWireTypeValue);
  error.value_ = wire_type;
  return error;
}

DecodeError DecodeError::wrong_wire_type(WireType actual, WireType expected) noexcept {
  DecodeError error(DecodeFailure::kWrongWireType);
  error.actual_ = actual;
  error.expected_ = expected;
  return error;
}

// Only the wrong-wire-type case builds `out`: actual Varint and expected LengthDelimited give
// "invalid wire type: Varint (expected LengthDelimited)". A failure value outside the enumerators
// returns the empty `out`.
std::string DecodeError::description() const {
  std::string out;
  switch (failure_) {
    case DecodeFailure::kInvalidVarint:
      return std::string(kInvalidVarintText);
    case DecodeFailure::kInvalidKeyValue:
      return std::string(kInvalidKeyValueText) + std::to_string(value_);
    case DecodeFailure::kInvalidWireTypeValue:
      return std::string(kInvalidWireTypeValueText) + std::to_string(value_);
    case DecodeFailure::kInvalidTagValue:
      return std::string(kInvalidTagValueText);
    case DecodeFailure::kWrongWireType:
      out.append(kWrongWireTypeText)
          .append(wire_type_name(actual_))
          .append(kWrongWireTypeExpectedText)
          .append(wire_type_name(expected_))
          .append(")");
      return out;
    case DecodeFailure::kBufferUnderflow:
      return std::string(kBufferUnderflowText);
    case DecodeFailure::kDelimitedLengthExceeded:
      return std::string(kDelimitedLengthExceededText);
    case DecodeFailure::kRecursionLimitReached:
      return std::string(kRecursionLimitReachedText);
    case DecodeFailure::kUnexpectedEndGroupTag:
      return std::string(kUnexpectedEndGroupTagText);
    case DecodeFailure::kInvalidUtf8:
      return std::string(kInvalidUtf8Text);
  }
  return out;
}

// Places come in the order add_context received them, innermost first, e.g. "failed to decode
// Protobuf message: Inner.f: Outer.g: buffer underflow".
std::string DecodeError::text() const {
  std::string out(kDecodeErrorPrefix);
  for (const Place& place : context_) {
    out.append(place.message).append(".").append(place.field).append(": ");
  }
  out.append(description());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------

bool Reader::read_varint_slow(std::uint64_t& value) {
  std::uint64_t result = 0;
  const char* p = pos_;
  // Ten bytes of seven bits cover 64 bits, and the tenth byte may add only bit 63. pos_ moves only
  // on success, so a failed read leaves the cursor at the varint's start.
  for (int i = 0; i < 10; ++i) {
    if (p == end_) return fail(DecodeFailure::kInvalidVarint);
    const auto byte = static_cast<unsigned char>(*p++);
    // The tenth byte may only carry the 64th bit.
    if (i == 9 && byte > 1) return fail(DecodeFailure::kInvalidVarint);
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      pos_ = p;
      value = result;
      return true;
    }
  }
  return fail(DecodeFailure::kInvalidVarint);
}

// Runs when read_key's fast path does not apply, including a valid key in the last byte of input.
// Key 0x0F has wire type 7 and fails as "invalid wire type value: 7"; key 0x02 has field number 0
// and fails as the invalid tag.
bool Reader::read_key_slow(std::uint32_t& number, WireType& type) {
  std::uint64_t key = 0;
  if (!read_varint(key)) return false;
  if (key > 0xFFFFFFFFull) return fail(DecodeError::invalid_key_value(key));
  const std::uint64_t wire_type = key & 7;
  if (wire_type > 5) return fail(DecodeError::invalid_wire_type_value(wire_type));
  if (key >> 3 == 0) return fail(DecodeFailure::kInvalidTagValue);
  number = static_cast<std::uint32_t>(key >> 3);
  type = static_cast<WireType>(wire_type);
  return true;
}

// A varint is skipped by reading it. Fixed and length-delimited values are checked against the end
// of the whole input, not the enclosing limit, so an overrun of a nested record surfaces later in
// leave_message.
bool Reader::skip(std::uint32_t number, WireType type, int budget) {
  if (budget <= 0) return fail(DecodeFailure::kRecursionLimitReached);
  std::uint64_t length = 0;
  switch (type) {
    case WireType::kVarint:
      return read_varint(length);
    case WireType::kFixed64:
      length = 8;
      break;
    case WireType::kFixed32:
      length = 4;
      break;
    case WireType::kLengthDelimited:
      if (!read_varint(length)) return false;
      break;
    case WireType::kStartGroup:
      return skip_group(number, budget);
    case WireType::kEndGroup:
      return fail(DecodeFailure::kUnexpectedEndGroupTag);
  }
  if (length > static_cast<std::uint64_t>(end_ - pos_)) {
    return fail(DecodeFailure::kBufferUnderflow);
  }
  pos_ += length;
  return true;
}

// A group opened as field 5 must close with an end-group key of number 5; each inner field is
// skipped with budget - 1, so deep nesting ends as "recursion limit reached". Running out of input
// fails in read_key as an invalid varint.
bool Reader::skip_group(std::uint32_t number, int budget) {
  for (;;) {
    std::uint32_t inner_number = 0;
    WireType inner_type = WireType::kVarint;
    if (!read_key(inner_number, inner_type)) return false;
    if (inner_type == WireType::kEndGroup) {
      if (inner_number != number) return fail(DecodeFailure::kUnexpectedEndGroupTag);
      return true;
    }
    if (!skip(inner_number, inner_type, budget - 1)) return false;
  }
}

[[gnu::cold]] bool Reader::fail(DecodeFailure failure) { return fail(DecodeError(failure)); }

// emplace replaces any earlier error, so the error reported is the last one recorded.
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
  if (!error_) return DecodeError(DecodeFailure::kBufferUnderflow);  // not reached: no failure
  return std::move(*error_);
}

// ---------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------

void Sizes::grow() {
  // Doubles the capacity (64 inline slots, then 128, 256, ...) and copies the filled slots.
  // Replacing heap_ frees the previous heap block, and inline_ stays unused once data_ leaves it.
  const std::size_t capacity = capacity_ * 2;
  auto bigger = std::make_unique<std::size_t[]>(capacity);
  std::copy(data_, data_ + count_, bigger.get());
  heap_ = std::move(bigger);
  data_ = heap_.get();
  capacity_ = capacity;
}

// resize zero-fills the new bytes before the encoder overwrites them and may reallocate, so a
// pointer returned by an earlier extend cannot be used after this call.
char* extend(std::string& out, std::size_t size) {
  const std::size_t start = out.size();
  out.resize(start + size);
  return out.data() + start;
}

}  // namespace vantor::codec::wire
