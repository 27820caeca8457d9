/*
 * Reads JSON text in place, as a pull parser. The caller asks peek for the next value's kind,
 * reads scalars, walks objects with next_key and arrays with next_element, or skips a whole value,
 * then calls finish. A cursor pos_ moves through text_. Blanks are skipped just before each value,
 * and after a key, colon_pending_ makes that skip consume the colon. The first fault is stored
 * once in error_ with its line and column, after which the methods return false or Step::kFailed.
 * Strings are decoded into scratch_ only when they contain escapes, and their heap use can be
 * charged to a MemoryAccount.
 */
#include "codec/json_reader.h"

#include "codec/ascii.h"
#include "codec/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantor::codec::json {

namespace {

// Only these four bytes count as JSON whitespace. Any other byte between tokens is a syntax error.
bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string within its inline capacity (that of an empty string) holds no heap block of its own.
// Set once at start-up rather than constexpr, which clang cannot evaluate for libstdc++'s empty
// string, and not a function-local static, whose guard every string read would check.
const std::size_t kInlineStringCapacity = std::string().capacity();

// Byte classes inside a string: what the scanner must look at more closely.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kMultiByte };

// Raw bytes below 0x20 must be escaped inside a JSON string, and bytes from 0x80 up need UTF-8
// checking. All other bytes are plain and are skipped in bulk.
constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[static_cast<std::size_t>(c)] = kControl;
  classes['"'] = kQuote;
  classes['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) classes[static_cast<std::size_t>(c)] = kMultiByte;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kStringClasses = make_string_classes();

// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), or 0 when it is not one.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  // The lead byte sets the length and limits the next byte. 0xC0 and 0xC1 are rejected as
  // overlong; after E0 the next byte must be at least A0, after ED at most 9F (no surrogates),
  // after F0 at least 90, and after F4 at most 8F (nothing above U+10FFFF). For example, ED A0 80
  // gives 0.
  const unsigned char lead = p[0];
  // The bound is checked before the byte is read, so a sequence cut off by the end of the text
  // gives 0 and no byte past end is read.
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return p + i < end && p[i] >= low && p[i] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
    return continuation(1) && continuation(2) ? 3 : 0;
  if (lead == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
  if (lead == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3)
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  if (lead == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
  return 0;
}

// The first byte at or after `pos` that is not plain printable ASCII inside a string: a quote,
// a backslash, a control byte or the lead of a multi-byte sequence.
std::size_t skip_plain_string_bytes(const unsigned char* bytes, std::size_t pos, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Scans in whole 16-byte chunks; fewer than 16 remaining bytes go to the table loop below.
  while (size - pos >= 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
    // Signed compare: bytes from 0x80 up count as negative, so they are "below 0x20" too.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
        _mm_cmplt_epi8(chunk, space));
    const int mask = _mm_movemask_epi8(special);
    // The lowest set bit of the mask is the first special byte in the chunk. For example, mask
    // 0b1000 means byte 3.
    if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < size && kStringClasses[bytes[pos]] == kPlain) ++pos;
  // Either SSE2 is absent or fewer than 16 bytes are left; the table check catches the same bytes
  // as the vector compare.
  return pos;
}

// Callers pass code points no greater than 0x10FFFF, with surrogates already paired, so these four
// lengths cover every input. For example, U+00E9 becomes C3 A9.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// A decimal text whose double overflowed or underflowed: tells which, from the position of its
// first significant digit.
bool decimal_overflows(std::string_view number) {
  // magnitude is the decimal position of the first significant digit. For example, "1e400" gives 1
  // + 400 = 401, which overflowed; "0.0001e-400" gives -3 - 400 = -403, which underflowed. Once a
  // nonzero digit appears before the point, the fraction is not looked at.
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // digits before the point, or minus the zeros after it
  bool significant = false;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') significant = true;
    if (significant) ++magnitude;
  }
  if (!significant && i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && number[i] == '0'; ++i) --magnitude;
  }
  if (auto e = number.find_first_of("eE"); e != std::string_view::npos) {
    std::int64_t exponent = 0;
    bool negative = false;
    std::size_t j = e + 1;
    // scan_number has already required a digit after the e and its optional sign, so number[j]
    // exists.
    if (number[j] == '+' || number[j] == '-') negative = number[j++] == '-';
    for (; j < number.size(); ++j) {
      // Clamping at 1e9 keeps a long exponent from overflowing int64.
      exponent = std::min<std::int64_t>(exponent * 10 + (number[j] - '0'), 1'000'000'000);
    }
    magnitude += negative ? -exponent : exponent;
  }
  // Zero or below means from_chars failed on a tiny value, which the caller turns into a signed
  // zero.
  return magnitude > 0;
}

}  // namespace

// Formats as "<message> at line L column C".
std::string ReadError::text() const {
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::kUnsigned:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::kSigned:
      return "integer `" + std::to_string(signed_value) + "`";
    case Kind::kFloat:
      break;
  }
  std::string out = "floating point `";
  write_double(out, float_value);
  out += '`';
  return out;
}

double Number::as_double() const {
  switch (kind) {
    case Kind::kUnsigned:
      return static_cast<double>(unsigned_value);
    case Kind::kSigned:
      return static_cast<double>(signed_value);
    case Kind::kFloat:
      break;
  }
  return float_value;
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string_view Reader::null_text() const noexcept {
  return null_word_ == NullWord::kNull ? "null" : "unit value";
}

bool Reader::fail_at(std::string_view message, std::size_t examined) {
  if (error_) return false;
  examined = std::min(examined, text_.size());
  const std::string_view seen = text_.substr(0, examined);
  ReadError error{std::string(message), 1, 0};
  error.line = 1 + static_cast<std::uint64_t>(std::count(seen.begin(), seen.end(), '\n'));
  const auto newline = seen.rfind('\n');
  error.column = newline == std::string_view::npos ? examined : examined - newline - 1;
  error_ = std::move(error);
  return false;
}

// A fault found at the byte under the cursor, which counts as examined.
bool Reader::fail_peeked(std::string_view message) { return fail_at(message, pos_ + 1); }

bool Reader::fail(std::string_view message) { return fail_here(message); }

// Builds "<what><found>, expected <expected>".
bool Reader::fail_found(std::string_view what, std::string_view found,
                        std::string_view expected) {
  std::string message(what);
  message += found;
  message += ", expected ";
  message += expected;
  return fail_here(message);
}

bool Reader::fail_invalid_type(std::string_view found, std::string_view expected) {
  return fail_found("invalid type: ", found, expected);
}

bool Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail_found("invalid value: ", found, expected);
}

bool Reader::fail_invalid_length(std::size_t length, std::string_view expected) {
  std::string message = "invalid length ";
  message += std::to_string(length);
  message += ", expected ";
  message += expected;
  return fail_here(message);
}

// A scalar is read in order to describe it, so the cursor moves past it. For an array or object
// only the kind is named and the cursor stays put. Returns false once a read has failed.
bool Reader::describe_found(std::string& found) {
  const auto kind = peek();
  if (!kind) return false;
  switch (*kind) {
    case ValueKind::kNull:
      if (!read_null()) return false;
      found = null_text();
      return true;
    case ValueKind::kBool: {
      bool value = false;
      if (!read_bool(value)) return false;
      found = value ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case ValueKind::kNumber: {
      Number number;
      if (!read_number(number)) return false;
      found = number.describe();
      return true;
    }
    case ValueKind::kString: {
      std::string_view text;
      if (!read_string_view(text)) return false;
      found = describe_string(text);
      return true;
    }
    case ValueKind::kArray:
      found = "sequence";
      return true;
    case ValueKind::kObject:
      found = "map";
      return true;
  }
  return false;
}

// If describe_found fails, the error it recorded stands and no invalid-type message replaces it.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_found(found)) return false;
  return fail_invalid_type(found, expected);
}

// On success pos_ is below text_.size(), so callers may index text_[pos_] directly. A colon owed
// after a key is consumed here, so whoever reads the key's value sees only the value.
bool Reader::skip_blanks_to_value() {
  if (error_) return false;
  if (colon_pending_) {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return fail_here(kEofWhileParsingObject);
    if (text_[pos_] != ':') return fail_peeked(kExpectedColon);
    ++pos_;
    colon_pending_ = false;
  }
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return fail_here(kEofWhileParsingValue);
  return true;
}

// Does not consume anything and judges by the first byte alone. For example, "nul" reports kNull
// and fails only when it is read.
std::optional<ValueKind> Reader::peek() {
  if (!skip_blanks_to_value()) return std::nullopt;
  switch (text_[pos_]) {
    case '"': return ValueKind::kString;
    case '{': return ValueKind::kObject;
    case '[': return ValueKind::kArray;
    case 'n': return ValueKind::kNull;
    case 't':
    case 'f': return ValueKind::kBool;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return ValueKind::kNumber;
    default:
      fail_peeked(kExpectedValue);
      return std::nullopt;
  }
}

// The mismatched byte is consumed before failing, so the reported column includes it.
bool Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return fail_here(kEofWhileParsingValue);
    if (text_[pos_++] != expected) return fail_here(kExpectedIdent);
  }
  return true;
}

bool Reader::read_null() {
  if (!skip_blanks_to_value()) return false;
  if (text_[pos_] != 'n') return fail_peeked(kExpectedValue);
  ++pos_;
  return ident("ull");
}

// The first byte picks the literal, and ident then checks the rest of it.
bool Reader::read_bool(bool& value) {
  if (!skip_blanks_to_value()) return false;
  const char c = text_[pos_];
  if (c != 't' && c != 'f') return fail_peeked(kExpectedValue);
  ++pos_;
  value = c == 't';
  return ident(value ? "rue" : "alse");
}

bool Reader::read_number(Number& value) {
  if (!skip_blanks_to_value()) return false;
  return scan_number(&value);
}

// A null value means skip mode: the syntax and range are checked but nothing is stored. The
// grammar is JSON's: no leading zeros ("01" fails), no '+', and at least one digit after '.' and
// after 'e'. mantissa holds only the integer digits.
bool Reader::scan_number(Number* value) {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size) return fail_here(kEofWhileParsingValue);
  const char first = text_[pos_++];
  std::uint64_t mantissa = 0;
  bool overflow = false;
  if (first == '0') {
    if (pos_ < size && is_digit(text_[pos_])) return fail_peeked(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    mantissa = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < size && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // mantissa*10 + digit fits in 64 bits exactly when mantissa <= (max - digit) / 10. Past that
      // point the value goes to the double path; 18446744073709551616 reads as about
      // 1.8446744073709552e19.
      if (mantissa > (kLimit - digit) / 10) {
        overflow = true;
      } else {
        mantissa = mantissa * 10 + digit;
      }
      ++pos_;
    }
  } else {
    // The byte after an optional '-' is neither a digit nor valid here, as in "-x".
    return fail_here(kInvalidNumber);
  }
  bool integer_syntax = true;
  if (pos_ < size && text_[pos_] == '.') {
    ++pos_;
    integer_syntax = false;
    if (pos_ == size) return fail_here(kEofWhileParsingValue);
    if (!is_digit(text_[pos_])) return fail_peeked(kInvalidNumber);
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    integer_syntax = false;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ == size) return fail_here(kEofWhileParsingValue);
    if (!is_digit(text_[pos_])) return fail_peeked(kInvalidNumber);
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  // Skipped numbers are checked for range too, so that skipping and reading agree.
  if (value == nullptr && integer_syntax && !overflow) return true;

  if (value != nullptr) value->integer_syntax = integer_syntax;
  if (integer_syntax && !overflow && value != nullptr) {
    constexpr std::uint64_t kMinSignedMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      value->kind = Number::Kind::kUnsigned;
      value->unsigned_value = mantissa;
      return true;
    }
    // Magnitudes up to 2^63 fit in int64. 2^63 itself maps straight to INT64_MIN, because negating
    // it as int64 would overflow. Larger magnitudes fall through to the double path, and "-0"
    // becomes a signed 0.
    if (mantissa <= kMinSignedMagnitude) {
      value->kind = Number::Kind::kSigned;
      value->signed_value = mantissa == kMinSignedMagnitude
                                ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(mantissa);
      return true;
    }
  }
  // This path is reached by fractions, exponents, overflowed integers and negative integers below
  // INT64_MIN.
  const std::string_view number = text_.substr(start, pos_ - start);
  double parsed = 0.0;
  const auto result = std::from_chars(number.data(), number.data() + number.size(), parsed);
  // An overflow fails, while an underflow becomes a zero with the number's sign: "1e-400" gives
  // 0.0 and "-1e-400" gives -0.0.
  if (result.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(number)) return fail_here(kNumberOutOfRange);
    parsed = negative ? -0.0 : 0.0;
  } else if (result.ec != std::errc{} || !std::isfinite(parsed)) {
    return fail_here(kNumberOutOfRange);
  }
  if (value != nullptr) {
    value->kind = Number::Kind::kFloat;
    value->float_value = parsed;
  }
  return true;
}

// With fewer than four bytes left, the cursor moves to the end so the error points at the end of
// the text.
bool Reader::scan_hex4(std::uint32_t& value) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here(kEofWhileParsingString);
  }
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = codec::hex_value(text_[pos_++]);
    // The bad digit counts as consumed for the error position.
    if (digit < 0) return fail_here(kInvalidEscape);
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

// At the byte after a backslash.
bool Reader::scan_escape(std::string* unescaped) {
  if (pos_ == text_.size()) return fail_here(kEofWhileParsingString);
  const char c = text_[pos_++];
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return fail_here(kInvalidEscape);
  }
  if (simple != 0) {
    if (unescaped) unescaped->push_back(simple);
    return true;
  }
  std::uint32_t code_point = 0;
  if (!scan_hex4(code_point)) return false;
  // A low surrogate may not come first; it is refused with the lone-surrogate message.
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    if (pos_ == text_.size()) return fail_here(kEofWhileParsingString);
    if (text_[pos_] != '\\') return fail_peeked(kUnexpectedEndOfHexEscape);
    ++pos_;
    if (pos_ == text_.size()) return fail_here(kEofWhileParsingString);
    if (text_[pos_] != 'u') return fail_peeked(kUnexpectedEndOfHexEscape);
    ++pos_;
    std::uint32_t low = 0;
    if (!scan_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
  }
  if (unescaped) append_utf8(*unescaped, code_point);
  return true;
}

// There are two modes. With both pointers null, the string is only checked. Otherwise a string
// with no escapes is viewed straight in text_, and one with escapes is rebuilt in unescaped with
// view pointing into it. run marks the plain bytes not yet copied, which are appended in one piece
// at each escape or at the closing quote.
bool Reader::scan_string(std::string* unescaped, std::string_view* view) {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  bool escaped = false;
  std::size_t run = start;  // first byte not yet copied into `unescaped`
  if (unescaped) unescaped->clear();
  for (;;) {
    pos_ = skip_plain_string_bytes(bytes, pos_, size);
    // The text ended before the closing quote.
    if (pos_ == size) return fail_here(kEofWhileParsingString);
    switch (kStringClasses[bytes[pos_]]) {
      case kQuote:
        if (view) {
          if (escaped) {
            unescaped->append(text_.data() + run, pos_ - run);
            *view = *unescaped;
          } else {
            *view = text_.substr(start, pos_ - start);
          }
        }
        ++pos_;
        return true;
      case kBackslash:
        if (unescaped) unescaped->append(text_.data() + run, pos_ - run);
        escaped = true;
        ++pos_;
        if (!scan_escape(unescaped)) return false;
        run = pos_;
        break;
      case kControl:
        // A raw byte below 0x20 must appear escaped in a string.
        return fail_peeked(kControlCharacterInString);
      default: {  // kMultiByte
        // A valid sequence is skipped whole and later copied along with its surrounding run.
        const std::size_t length = utf8_sequence_length(bytes + pos_, bytes + size);
        if (length == 0) return fail_peeked(kInvalidUnicodeCodePoint);
        pos_ += length;
      }
    }
  }
}

// The view points into text_ or into scratch_. The next string read into scratch_ overwrites it.
bool Reader::read_string_view(std::string_view& value) {
  if (!skip_blanks_to_value()) return false;
  if (text_[pos_] != '"') return fail_peeked(kExpectedValue);
  return scan_string(&scratch_, &value);
}

// Copies the string out of the view, then charges its heap block against the memory account.
bool Reader::read_string(std::string& value) {
  std::string_view view;
  if (!read_string_view(view)) return false;
  value.assign(view);
  return charge_text(value);
}

// charged_ is the running total of bytes and granted_ is what the account has approved so far.
// Within the approved amount, or with no account at all, nothing is asked.
bool Reader::charge(std::size_t bytes) {
  charged_ += bytes;
  if (charged_ <= granted_ || account_ == nullptr) return true;
  // Room is asked for in steps, so that a document of many small values asks only now and then;
  // near the end of the account's room, for just what is needed.
  const std::size_t step = std::max(charged_, granted_ + MemoryAccount::kStep);
  if (account_->grant(step)) {
    granted_ = step;
    return true;
  }
  // The exact total is asked for only when it differs from the refused step, so the same amount is
  // never asked for twice.
  if (step != charged_ && account_->grant(charged_)) {
    granted_ = charged_;
    return true;
  }
  return fail_here(account_->refusal_text());
}

// A string that fits the inline buffer costs no heap. Otherwise it is charged its capacity plus
// one byte for the terminator.
bool Reader::charge_text(const std::string& text) {
  return text.capacity() <= kInlineStringCapacity || charge(text.capacity() + 1);
}

// just_opened_ tells next_key and next_element that no comma comes before the first member.
bool Reader::enter() {
  if (++depth_ > kMaxDepth) return fail_here(kRecursionLimitExceeded);
  just_opened_ = true;
  return true;
}

bool Reader::begin_object() {
  if (!skip_blanks_to_value()) return false;
  if (text_[pos_] != '{') return fail_peeked(kExpectedValue);
  ++pos_;
  return enter();
}

// Returns kDone at '}', lowering depth_. Otherwise it returns kMore with the key in the view and a
// colon owed. "{,}" fails because a key must be a string, and {"a":1,} fails with the
// trailing-comma message.
Step Reader::next_key(std::string_view& key) {
  if (error_) return Step::kFailed;
  const std::size_t size = text_.size();
  // A value was read since the last key (or the object just opened): find "," or "}".
  while (pos_ < size && is_blank(text_[pos_])) ++pos_;
  if (pos_ == size) return fail_here(kEofWhileParsingObject), Step::kFailed;
  const bool first = std::exchange(just_opened_, false);
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return Step::kDone;
  }
  if (!first) {
    if (c != ',') return fail_peeked(kExpectedObjectCommaOrEnd), Step::kFailed;
    ++pos_;
    while (pos_ < size && is_blank(text_[pos_])) ++pos_;
    if (pos_ == size) return fail_here(kEofWhileParsingValue), Step::kFailed;
    c = text_[pos_];
    if (c == '}') return fail_peeked(kTrailingComma), Step::kFailed;
  }
  if (c != '"') return fail_peeked(kKeyMustBeAString), Step::kFailed;
  if (!scan_string(&scratch_, &key)) return Step::kFailed;
  colon_pending_ = true;
  return Step::kMore;
}

bool Reader::begin_array() {
  if (!skip_blanks_to_value()) return false;
  if (text_[pos_] != '[') return fail_peeked(kExpectedValue);
  ++pos_;
  return enter();
}

// For the first element nothing is consumed; a read call then reads the element itself. Later
// elements need a comma, and "[1,]" fails with the trailing-comma message.
Step Reader::next_element() {
  if (error_) return Step::kFailed;
  const std::size_t size = text_.size();
  while (pos_ < size && is_blank(text_[pos_])) ++pos_;
  if (pos_ == size) return fail_here(kEofWhileParsingList), Step::kFailed;
  const bool first = std::exchange(just_opened_, false);
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return Step::kDone;
  }
  if (first) return Step::kMore;
  if (c != ',') return fail_peeked(kExpectedListCommaOrEnd), Step::kFailed;
  ++pos_;
  while (pos_ < size && is_blank(text_[pos_])) ++pos_;
  if (pos_ == size) return fail_here(kEofWhileParsingValue), Step::kFailed;
  if (text_[pos_] == ']') return fail_peeked(kTrailingComma), Step::kFailed;
  return Step::kMore;
}

// Counts the remaining elements without moving the cursor, by counting top-level commas up to the
// matching ']'. From just after the '[' in [1, [2, 3], "x,y"] it counts two such commas plus the
// last value, which gives 3. Malformed text, or a comma before any value, gives 0.
std::size_t Reader::elements_left() const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  std::size_t depth = 0;  // containers opened inside the array
  std::size_t commas = 0;
  bool value = false;  // something since the array's last comma
  for (std::size_t pos = pos_; pos < size; ++pos) {
    switch (text_[pos]) {
      case '"':
        for (++pos;;) {
          pos = skip_plain_string_bytes(bytes, pos, size);
          if (pos == size) return 0;
          if (text_[pos] == '"') break;
          // The byte after a backslash is stepped over, so \" does not end the string.
          pos += text_[pos] == '\\' ? 2 : 1;
          if (pos >= size) return 0;
        }
        value = true;
        break;
      case '[':
      case '{':
        ++depth;
        value = true;
        break;
      case ']':
      case '}':
        if (depth == 0) return value ? commas + 1 : commas;
        --depth;
        break;
      case ',':
        if (depth > 0) break;
        if (!value) return 0;
        ++commas;
        value = false;
        break;
      case ' ':
      case '\n':
      case '\t':
      case '\r':
        break;
      default:
        value = true;
    }
  }
  return 0;
}

// Closes an array once the expected elements have been read. Any further element is reported as
// trailing characters, and a comma followed by ']' as a trailing comma.
bool Reader::end_fixed_array() {
  if (error_) return false;
  const std::size_t size = text_.size();
  while (pos_ < size && is_blank(text_[pos_])) ++pos_;
  if (pos_ == size) return fail_here(kEofWhileParsingList);
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return true;
  }
  if (text_[pos_] == ',') {
    ++pos_;
    while (pos_ < size && is_blank(text_[pos_])) ++pos_;
    if (pos_ < size && text_[pos_] == ']') return fail_peeked(kTrailingComma);
  }
  return fail_peeked(kTrailingCharacters);
}

// Works without recursion: each round consumes one value, or opens a container and pushes it onto
// open. Numbers and strings get the same checks as a read, without storing anything.
bool Reader::skip_value() {
  // One byte per open container: '[' or '{'. Lives on the heap, so depth costs no stack.
  std::string open;
  const std::size_t size = text_.size();
  for (;;) {
    const auto kind = peek();
    if (!kind) return false;
    switch (*kind) {
      case ValueKind::kNull:
      case ValueKind::kBool:
        // peek gives one kind for 'n' and one for 't'/'f', so the byte picks which literal to
        // match.
        if (text_[pos_] == 'n') {
          ++pos_;
          if (!ident("ull")) return false;
        } else if (text_[pos_++] == 't') {
          if (!ident("rue")) return false;
        } else if (!ident("alse")) {
          return false;
        }
        break;
      case ValueKind::kNumber:
        if (!scan_number(nullptr)) return false;
        break;
      case ValueKind::kString:
        if (!scan_string(nullptr, nullptr)) return false;
        break;
      case ValueKind::kArray:
        ++pos_;
        while (pos_ < size && is_blank(text_[pos_])) ++pos_;
        if (pos_ == size) return fail_here(kEofWhileParsingList);
        if (text_[pos_] != ']') {
          open.push_back('[');
          // Back to the top, where peek finds the first element.
          continue;  // its first element
        }
        ++pos_;
        break;
      case ValueKind::kObject:
        ++pos_;
        while (pos_ < size && is_blank(text_[pos_])) ++pos_;
        if (pos_ == size) return fail_here(kEofWhileParsingObject);
        if (text_[pos_] == '}') {
          ++pos_;
          break;
        }
        if (text_[pos_] != '"') return fail_peeked(kKeyMustBeAString);
        if (!scan_string(nullptr, nullptr)) return false;
        // The colon owed after this key is consumed when peek next skips blanks.
        colon_pending_ = true;
        open.push_back('{');
        continue;  // its first member's value
    }
    // A value is complete: close containers until one expects another value.
    for (;;) {
      if (open.empty()) return true;
      while (pos_ < size && is_blank(text_[pos_])) ++pos_;
      const bool in_array = open.back() == '[';
      if (pos_ == size) return fail_here(in_array ? kEofWhileParsingList : kEofWhileParsingObject);
      const char c = text_[pos_];
      if (c == (in_array ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') {
        return fail_peeked(in_array ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      }
      ++pos_;
      while (pos_ < size && is_blank(text_[pos_])) ++pos_;
      if (pos_ == size) return fail_here(kEofWhileParsingValue);
      // A comma must be followed by another element or member, not by the closing bracket.
      if (text_[pos_] == (in_array ? ']' : '}')) return fail_peeked(kTrailingComma);
      if (!in_array) {
        if (text_[pos_] != '"') return fail_peeked(kKeyMustBeAString);
        if (!scan_string(nullptr, nullptr)) return false;
        colon_pending_ = true;
      }
      // Leaves the closing loop to read the next element, or the value of the key just read.
      break;
    }
  }
}

// After the top-level value only blanks may remain. An earlier error also makes this return false.
bool Reader::finish() {
  if (error_) return false;
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  if (pos_ != text_.size()) return fail_peeked(kTrailingCharacters);
  return true;
}

}  // namespace vantor::codec::json
