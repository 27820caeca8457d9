// Public types of the protobuf wire codec that protoc-gen-vantor generates for every message
// (vantor/user/v1/user.wire.h): the wire types, the decode error and the depth budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::codec::wire {

// The wire type of a field key (the low three bits of the key).
enum class WireType : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The name a decode error gives a wire type ("Varint", "LengthDelimited", ...).
std::string_view wire_type_name(WireType type) noexcept;

// Levels of nesting (messages, map entries, groups) that a decoded reply may use.
inline constexpr int kDepthBudget = 100;

// What made decoding fail; DecodeError::description() gives its text.
enum class DecodeFailure : std::uint8_t {
  kInvalidVarint,
  kInvalidKeyValue,
  kInvalidWireTypeValue,
  kInvalidTagValue,
  kWrongWireType,
  kBufferUnderflow,
  kDelimitedLengthExceeded,
  kRecursionLimitReached,
  kUnexpectedEndGroupTag,
  kInvalidUtf8,
};

// Why a reply could not be decoded, and where: the (message, field) pairs of the fields that
// enclose the failure, innermost first.
class DecodeError {
 public:
  // `message` and `field` name the place; the generated codec passes string literals, so the
  // views stay valid for the life of the program.
  struct Place {
    std::string_view message;
    std::string_view field;
    friend bool operator==(const Place&, const Place&) = default;
  };

  explicit DecodeError(DecodeFailure failure) noexcept : failure_(failure) {}
  static DecodeError invalid_key_value(std::uint64_t key) noexcept;
  static DecodeError invalid_wire_type_value(std::uint64_t wire_type) noexcept;
  static DecodeError wrong_wire_type(WireType actual, WireType expected) noexcept;

  DecodeFailure failure() const noexcept { return failure_; }
  const std::vector<Place>& context() const noexcept { return context_; }

  // Appends the place of the field whose reading failed; called as the error travels outwards.
  void add_context(std::string_view message, std::string_view field) {
    context_.push_back({message, field});
  }

  // "buffer underflow", "invalid wire type: Varint (expected LengthDelimited)", ...
  std::string description() const;
  // "failed to decode Protobuf message: " + "Message.field: " per place + description().
  std::string text() const;

 private:
  DecodeFailure failure_;
  std::uint64_t value_ = 0;  // the key or wire type value that a description quotes
  WireType actual_ = WireType::kVarint;
  WireType expected_ = WireType::kVarint;
  std::vector<Place> context_;
};

}  // namespace vantor::codec::wire
