// A pull reader of JSON text: one pass over the body, no tree, no recursion of its own.
//
// The reader stops at the first fault and keeps it (`error()`); every reading call returns false
// (or Step::kFailed) from then on, so callers just pass the failure outwards. The texts of the
// faults are the ones clients see after "Json deserialize error: ", followed by
// " at line L column C": L counts from 1, C is the byte column of the last byte examined within
// that line (0 when none was).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::codec::json {

// What a request body that cannot be read is answered with (400), before the reader's text.
inline constexpr std::string_view kDeserializeErrorPrefix = "Json deserialize error: ";

// Faults of the JSON text itself.
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacterInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
// The reader's memory account has no room for the document being built.
inline constexpr std::string_view kNoMemoryForDocument = "no memory left for the document";
// The document would hold more than its account lets any one document hold.
inline constexpr std::string_view kDocumentMemoryLimitExceeded = "document memory limit exceeded";

// Arrays and objects may nest this deep, counted from the outermost value; skipped values of
// unknown keys are not counted.
inline constexpr std::size_t kMaxDepth = 127;

struct ReadError {
  std::string message;
  std::uint64_t line = 1;
  std::uint64_t column = 0;

  // message + " at line L column C"
  [[nodiscard]] std::string text() const;
};

enum class ValueKind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A number as read. An integer that fits 64 bits (unsigned, or signed when negative) is kept
// exactly; every other number is a double.
struct Number {
  enum class Kind : std::uint8_t { kUnsigned, kSigned, kFloat };
  Kind kind = Kind::kUnsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  bool integer_syntax = true;  // no fraction and no exponent in the text

  // "integer `5`", "floating point `1.5`": the found value of a type error.
  [[nodiscard]] std::string describe() const;
  [[nodiscard]] double as_double() const;
};

// How a type error names a JSON null. The message readers say "null", the readers of submitted
// records "unit value".
enum class NullWord : std::uint8_t { kNull, kUnitValue };

// Result of stepping through the members of an object or the elements of an array.
enum class Step : std::uint8_t { kFailed, kDone, kMore };

// Where the memory of the document read from a text is counted while it is built. A text of a
// few bytes per value can build values many times its size (a list of 690,000 empty strings in
// 2 MB is 22 MB of strings), so what grows with the text is charged to the reader as it is
// allocated: strings beyond their inline size, list elements and the nodes of Struct values (the
// record's own fixed size is not). The reader asks its account for room in steps of kStep.
class MemoryAccount {
 public:
  static constexpr std::size_t kStep = 16 * 1024;

  // Room for `total` bytes in all (the total only grows); false when there is none.
  virtual bool grant(std::size_t total) = 0;
  // Why the last grant was refused, in the reader's words: the fault the read stops with.
  virtual std::string_view refusal_text() const { return kNoMemoryForDocument; }

 protected:
  ~MemoryAccount() = default;
};

class Reader {
 public:
  explicit Reader(std::string_view text, MemoryAccount* account = nullptr) noexcept
      : text_(text), account_(account) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips blanks (and the colon after a key) and tells what kind of value starts there. Fails
  // at the end of the text or at a byte that starts no value.
  [[nodiscard]] std::optional<ValueKind> peek();

  [[nodiscard]] bool read_null();
  [[nodiscard]] bool read_bool(bool& value);
  [[nodiscard]] bool read_number(Number& value);
  // Replaces `value` with the string's text, escapes resolved.
  [[nodiscard]] bool read_string(std::string& value);
  // The string's text, valid until the next call on the reader.
  [[nodiscard]] bool read_string_view(std::string_view& value);

  // Objects: begin_object(), then next_key() until it gives kDone; after each kMore read the
  // member's value (any read call, or skip_value()). The key is valid until the next call.
  [[nodiscard]] bool begin_object();
  [[nodiscard]] Step next_key(std::string_view& key);

  // Arrays: begin_array(), then next_element() until it gives kDone; after each kMore read
  // the element.
  [[nodiscard]] bool begin_array();
  [[nodiscard]] Step next_element();
  // The number of elements from the reader's position (just after kMore) to the end of the
  // array, found by a scan that looks only at brackets, commas and strings: the size to reserve
  // for them, not a check (they are read after it). 0 when the count is unclear: the text ends
  // first, or a comma of the array follows no value.
  [[nodiscard]] std::size_t elements_left() const;
  // Closes an array of which a fixed number of elements has been read: anything but "]"
  // fails with "trailing comma" (a lone comma before the bracket) or "trailing characters".
  [[nodiscard]] bool end_fixed_array();

  // Reads and drops one value of any shape, checking its syntax. Uses no recursion and does
  // not count depth, so any nesting the text holds is skipped in constant stack.
  [[nodiscard]] bool skip_value();

  // After the document's value: only blanks may follow.
  [[nodiscard]] bool finish();

  // Type error for the value that starts here: "invalid type: {found}, expected {expected}".
  // Reads a scalar value to describe it. Always returns false.
  bool fail_invalid_type(std::string_view expected);
  // Type error for a value already read.
  bool fail_invalid_type(std::string_view found, std::string_view expected);
  // "invalid value: {found}, expected {expected}". Always returns false.
  bool fail_invalid_value(std::string_view found, std::string_view expected);
  // "invalid length {n}, expected {expected}". Always returns false.
  bool fail_invalid_length(std::size_t length, std::string_view expected);
  // Any other fault of the document, at the position reached. Always returns false.
  bool fail(std::string_view message);

  [[nodiscard]] bool failed() const noexcept { return error_.has_value(); }
  [[nodiscard]] const std::optional<ReadError>& error() const noexcept { return error_; }

  [[nodiscard]] NullWord null_word() const noexcept { return null_word_; }
  void set_null_word(NullWord word) noexcept { null_word_ = word; }
  [[nodiscard]] std::string_view null_text() const noexcept;

  [[nodiscard]] std::size_t depth() const noexcept { return depth_; }

  // Counts `bytes` of the document being built (see MemoryAccount). False, failing the read with
  // the account's refusal text, when the account has no room for them; without an account, true.
  [[nodiscard]] bool charge(std::size_t bytes);
  // A string's memory beyond the string itself: its heap block, when it has one.
  [[nodiscard]] bool charge_text(const std::string& text);

 private:
  bool skip_blanks_to_value();
  bool fail_at(std::string_view message, std::size_t examined);
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  bool fail_peeked(std::string_view message);
  bool fail_found(std::string_view what, std::string_view found, std::string_view expected);
  bool enter();
  bool ident(std::string_view rest);
  bool scan_number(Number* value);
  // Reads a string whose opening quote is at pos_. With `unescaped` null only checks it.
  bool scan_string(std::string* unescaped, std::string_view* view);
  bool scan_escape(std::string* unescaped);
  bool scan_hex4(std::uint32_t& value);
  bool describe_found(std::string& found);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool colon_pending_ = false;
  bool just_opened_ = false;  // no member or element read yet in the innermost container
  NullWord null_word_ = NullWord::kUnitValue;
  std::string scratch_;
  std::optional<ReadError> error_;
  MemoryAccount* account_ = nullptr;
  std::size_t charged_ = 0;
  std::size_t granted_ = 0;
};

// The found-value description of a string: "string \"text\"", with quotes, backslashes and
// control characters escaped.
std::string describe_string(std::string_view text);

}  // namespace vantor::codec::json
