#include "codec/json_writer.h"

#include "codec/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantor::codec::json {

namespace {

// 0: the byte stands for itself; otherwise the character after the backslash ('u': \u00XX).
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> escapes{};
  for (int c = 0; c < 0x20; ++c) escapes[static_cast<std::size_t>(c)] = 'u';
  escapes['\b'] = 'b';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\f'] = 'f';
  escapes['\r'] = 'r';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  return escapes;
}
constexpr std::array<char, 256> kEscapes = make_escapes();
constexpr char kHex[] = "0123456789abcdef";

#if defined(__SSE2__)
// One bit per byte of the 16 that needs an escape.
int escape_mask(__m128i bytes) {
  const __m128i last_control = _mm_set1_epi8(0x1F);
  // Unsigned bytes up to 0x1F are those whose maximum with 0x1F is 0x1F.
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
  const __m128i special =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
  return _mm_movemask_epi8(_mm_or_si128(control, special));
}
int escape_mask(const char* p) {
  return escape_mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

// The length of the longest prefix of `text` that needs no escape. Strings in replies are mostly
// identifiers and names without any, so the scan takes 16 bytes per step where it can.
std::size_t plain_prefix(std::string_view text) {
  const char* const begin = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const int mask = escape_mask(begin + i);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  // The last bytes as one step that overlaps the one before: an identifier of 36 bytes takes
  // three steps and no byte by byte tail.
  if (i < size && size >= 16 && escape_mask(begin + size - 16) == 0) return size;
#endif
  while (i < size && kEscapes[static_cast<unsigned char>(begin[i])] == 0) ++i;
  return i;
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

WriteError invalid_variant(std::int64_t number) {
  WriteError error{std::string(kInvalidVariantPrefix)};
  append_integer(error.text, number);
  return error;
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run + plain_prefix(text); p != end; ++p) {
    const char escape = kEscapes[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    out.append(run, p);
    run = p + 1;
    if (escape == 'u') {
      const auto byte = static_cast<unsigned char>(*p);
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(unicode, sizeof unicode);
    } else {
      const char pair[2] = {'\\', escape};
      out.append(pair, sizeof pair);
    }
  }
  out.append(run, end);
  out.push_back('"');
}

void Appender::grow(std::size_t n) {
  // The capacity at least doubles, which keeps the copies of a long text linear in its length;
  // the string itself is lengthened by a few KiB at a time, since lengthening zeroes the new
  // bytes first, which costs least while they are few and in cache.
  constexpr std::size_t kStep = 2048;
  const std::size_t needed = size_ + n;
  if (needed > out_.capacity()) out_.reserve(std::max(needed, 2 * out_.capacity()));
  out_.resize(std::min(out_.capacity(), std::max(needed, size_ + kStep)));
}

bool write_utf8_string(Appender& out, std::string_view text) {
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // The common case, an ASCII text without anything to escape, is copied 16 bytes at a time as it
  // is looked at, the last step overlapping the one before. Any other text is looked at again
  // below, and written over what this left.
  if (size >= 16) {
    char* const p = out.room(size + 2);
    const char* const from = text.data();
    // Bytes below 0x20 and above 0x7F are the ones below 0x20 when taken as signed.
    const auto needs_care = [](__m128i bytes) {
      return _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                          _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                       _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    };
    __m128i care = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
      care = _mm_or_si128(care, needs_care(bytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1 + i), bytes);
    }
    if (i < size) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + size - 16));
      care = _mm_or_si128(care, needs_care(bytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1 + size - 16), bytes);
    }
    if (_mm_movemask_epi8(care) == 0) {
      p[0] = '"';
      p[size + 1] = '"';
      out.commit(size + 2);
      return true;
    }
  }
#endif
  if (!codec::is_utf8(text)) return false;
  const std::size_t plain = plain_prefix(text);
  // Written in place rather than run by run as write_string does: texts under 16 bytes all come
  // this way, and one check for room per text instead of one per piece shows in a list reply.
  // Room for every byte after the plain prefix escaped as \u00XX.
  char* const begin = out.room(plain + 6 * (size - plain) + 2);
  char* p = begin;
  *p++ = '"';
  std::memcpy(p, text.data(), plain);
  p += plain;
  for (const char c : text.substr(plain)) {
    const char escape = kEscapes[static_cast<unsigned char>(c)];
    if (escape == 0) {
      *p++ = c;
    } else if (escape == 'u') {
      const auto byte = static_cast<unsigned char>(c);
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      std::memcpy(p, unicode, sizeof unicode);
      p += sizeof unicode;
    } else {
      *p++ = '\\';
      *p++ = escape;
    }
  }
  *p++ = '"';
  out.commit(static_cast<std::size_t>(p - begin));
  return true;
}

std::size_t format_finite_double(double value, char* buffer) {
  if (value == 0.0) {
    const char* zero = std::signbit(value) ? "-0.0" : "0.0";
    const std::size_t length = std::strlen(zero);
    std::memcpy(buffer, zero, length);
    return length;
  }
  // The shortest round-trip digits, as d.ddde±XX.
  char scientific[32];
  const auto result = std::to_chars(scientific, scientific + sizeof scientific, value,
                                    std::chars_format::scientific);
  const char* p = scientific;
  char* out = buffer;
  if (*p == '-') *out++ = *p++;
  char digits[24];
  std::size_t count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);

  if (exponent >= -5 && exponent < 16) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int i = -1; i > exponent; --i) *out++ = '0';
      std::memcpy(out, digits, count);
      out += count;
    } else {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      for (std::size_t i = 0; i < whole; ++i) *out++ = i < count ? digits[i] : '0';
      *out++ = '.';
      if (count > whole) {
        std::memcpy(out, digits + whole, count - whole);
        out += count - whole;
      } else {
        *out++ = '0';
      }
    }
  } else {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      std::memcpy(out, digits + 1, count - 1);
      out += count - 1;
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, exponent).ptr;
  }
  return static_cast<std::size_t>(out - buffer);
}

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[40];
  out.append(buffer, format_finite_double(value, buffer));
}

void write_uint32(std::string& out, std::uint32_t value) { append_integer(out, value); }

void write_uint32(Appender& out, std::uint32_t value) {
  constexpr std::size_t kDigits = 10;
  char* const p = out.room(kDigits);
  out.commit(static_cast<std::size_t>(std::to_chars(p, p + kDigits, value).ptr - p));
}

void write_int32(std::string& out, std::int32_t value) { append_integer(out, value); }

void write_uint64_string(std::string& out, std::uint64_t value) {
  out.push_back('"');
  append_integer(out, value);
  out.push_back('"');
}

void write_int64_string(std::string& out, std::int64_t value) {
  out.push_back('"');
  append_integer(out, value);
  out.push_back('"');
}

void append_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  out.reserve(out.size() + (left + 2) / 3 * 4);
  for (; left >= 3; left -= 3, p += 3) {
    const std::uint32_t triple = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    const char quad[4] = {kAlphabet[triple >> 18], kAlphabet[(triple >> 12) & 63],
                          kAlphabet[(triple >> 6) & 63], kAlphabet[triple & 63]};
    out.append(quad, 4);
  }
  if (left == 1) {
    const std::uint32_t triple = std::uint32_t{p[0]} << 16;
    const char quad[4] = {kAlphabet[triple >> 18], kAlphabet[(triple >> 12) & 63], '=', '='};
    out.append(quad, 4);
  } else if (left == 2) {
    const std::uint32_t triple = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8);
    const char quad[4] = {kAlphabet[triple >> 18], kAlphabet[(triple >> 12) & 63],
                          kAlphabet[(triple >> 6) & 63], '='};
    out.append(quad, 4);
  }
}

}  // namespace vantor::codec::json
