// Compact JSON writing: the runtime of the generated message writers and the helpers with which
// handlers write their documents.
//
// Every message with a JSON form has a generated writer, found by ADL:
//     [[nodiscard]] vantor::codec::json::WriteResult write_json(const M& message, std::string& out);
// It appends the message's object to `out` and returns nullopt, or returns the error and leaves
// `out` exactly as it was (nothing half-written). A handler answers an error with 500
// "Json serialize error: " + error.text.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

namespace google::protobuf {
class Any;
class ListValue;
class Struct;
class Timestamp;
class Value;
}  // namespace google::protobuf

namespace vantor::codec::json {

// The writers' error texts.
inline constexpr std::string_view kSerializeErrorPrefix = "Json serialize error: ";
inline constexpr std::string_view kInvalidVariantPrefix = "Invalid variant ";
inline constexpr std::string_view kOutOfRangeIntegralConversion =
    "out of range integral type conversion attempted";
inline constexpr std::string_view kInvalidDatetime = "invalid or out-of-range datetime";
inline constexpr std::string_view kNanNumberValue =
    "Cannot serialize NaN as google.protobuf.Value.number_value";
inline constexpr std::string_view kInfiniteNumberValue =
    "Cannot serialize infinity as google.protobuf.Value.number_value";

struct WriteError {
  std::string text;
  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// nullopt: written.
using WriteResult = std::optional<WriteError>;

// Appends to a string through a cursor. The string is grown ahead in large steps and cut back to
// what was written when the appender ends, so a piece costs a bounds check and a copy instead of a
// call into the string: replies written straight from their encoding append thousands of short
// pieces.
class Appender {
 public:
  // `expected`: the bytes the caller expects to append, made room for at once.
  explicit Appender(std::string& out, std::size_t expected = 0) : out_(out), size_(out.size()) {
    out_.reserve(size_ + expected);
  }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { out_.resize(size_); }

  std::size_t size() const { return size_; }
  // The last byte appended (of the string's earlier content too), 0 when there is none.
  char back() const { return size_ == 0 ? '\0' : out_[size_ - 1]; }
  // Drops what was appended past `size`.
  void truncate(std::size_t size) { size_ = size; }

  // Room for `n` more bytes at the cursor; `commit` then counts the bytes written there. The
  // pieces' functions are inlined even into large writers: a call costs more than the piece.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (out_.size() - size_ < n) grow(n);
    return out_.data() + size_;
  }
  void commit(std::size_t n) { size_ += n; }

  [[gnu::always_inline]] void push_back(char c) {
    *room(1) = c;
    ++size_;
  }
  [[gnu::always_inline]] Appender& operator+=(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    size_ += text.size();
    return *this;
  }

 private:
  void grow(std::size_t n);

  std::string& out_;
  std::size_t size_;
};

// "Invalid variant {n}": an enum number without a name.
WriteError invalid_variant(std::int64_t number);

// A JSON string: quotation mark, backslash and the bytes below 0x20 escaped, everything else
// (the solidus, 0x7F and UTF-8 sequences included) as it is.
void write_string(std::string& out, std::string_view text);
// The same for a text that must be UTF-8 (a protobuf string read from its encoding): false, with
// nothing appended, when it is not.
[[nodiscard]] bool write_utf8_string(Appender& out, std::string_view text);

// The shortest decimal that reads back to the same double: "0.0", "-0.0", "42.0", "0.00001",
// "1e16", "1.5e-7"; null when not finite.
void write_double(std::string& out, double value);
// The same digits without the null case, into `buffer` (at least 32 bytes); returns the length.
std::size_t format_finite_double(double value, char* buffer);

void write_uint32(std::string& out, std::uint32_t value);
void write_uint32(Appender& out, std::uint32_t value);
void write_int32(std::string& out, std::int32_t value);
// 64-bit integers are written as strings: "17".
void write_uint64_string(std::string& out, std::uint64_t value);
void write_int64_string(std::string& out, std::int64_t value);
inline void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Standard Base64 with padding, without quotes.
void append_base64(std::string& out, std::string_view bytes);

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits, as a JSON string.
[[nodiscard]] WriteResult write_timestamp(std::string& out, std::int64_t seconds,
                                          std::int32_t nanos);
[[nodiscard]] WriteResult write_timestamp(Appender& out, std::int64_t seconds, std::int32_t nanos);
[[nodiscard]] WriteResult write_json(const google::protobuf::Timestamp& timestamp,
                                     std::string& out);
// A Struct as a plain JSON object; fails on a NaN or an infinite number.
[[nodiscard]] WriteResult write_json(const google::protobuf::Struct& value, std::string& out);
[[nodiscard]] WriteResult write_json(const google::protobuf::Value& value, std::string& out);
[[nodiscard]] WriteResult write_json(const google::protobuf::ListValue& value, std::string& out);
// {"typeUrl":...,"value":<Base64>}, each member only when not empty.
void write_any(std::string& out, const google::protobuf::Any& value);
[[nodiscard]] WriteResult write_json(const google::protobuf::Any& value, std::string& out);

// A message (or any value) with a generated writer.
template <class M>
concept Writable = requires(const M& message, std::string& out) {
  { write_json(message, out) } -> std::same_as<WriteResult>;
};

// Appends "," unless the object or array just opened (its last byte is "{" or "["). No value
// ends in either byte, so this holds wherever the container began.
inline void write_separator(std::string& out) {
  if (out.empty()) return;
  const char last = out.back();
  if (last != '{' && last != '[') out.push_back(',');
}
inline void write_separator(Appender& out) {
  const char last = out.back();
  if (last != '\0' && last != '{' && last != '[') out.push_back(',');
}

// Appends "<key>": as the next member of an open object.
inline void write_key(std::string& out, std::string_view key) {
  write_separator(out);
  write_string(out, key);
  out.push_back(':');
}

// Appends the array of the items' objects.
template <std::ranges::input_range R>
  requires Writable<std::ranges::range_value_t<R>>
[[nodiscard]] WriteResult write_json_array(const R& items, std::string& out) {
  const std::size_t mark = out.size();
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    if (auto error = write_json(item, out)) {
      out.resize(mark);
      return error;
    }
  }
  out.push_back(']');
  return std::nullopt;
}

// Appends {"<key>":<value>} with the value written by `write_value(out)`; on failure `out` is
// left as it was.
template <class WriteValue>
[[nodiscard]] WriteResult write_single_member_object(std::string& out, std::string_view key,
                                                     WriteValue&& write_value) {
  const std::size_t mark = out.size();
  out.push_back('{');
  write_string(out, key);
  out.push_back(':');
  if (auto error = write_value(out)) {
    out.resize(mark);
    return error;
  }
  out.push_back('}');
  return std::nullopt;
}

// Appends {"<key>":<message>}: the single-item reply documents ({"team":{...}}).
template <Writable M>
[[nodiscard]] WriteResult write_document(std::string& out, std::string_view key,
                                         const M& message) {
  return write_single_member_object(out, key,
                                    [&](std::string& o) { return write_json(message, o); });
}

// Appends {"<key>":[<item>,...]}: the list reply documents ({"teams":[...]}) and the error
// document ({"errors":[...]}). One item that cannot be written fails the whole document.
template <std::ranges::input_range R>
  requires Writable<std::ranges::range_value_t<R>>
[[nodiscard]] WriteResult write_document(std::string& out, std::string_view key, const R& items) {
  return write_single_member_object(out, key,
                                    [&](std::string& o) { return write_json_array(items, o); });
}

}  // namespace vantor::codec::json
