#include "codec/utf8.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantor::codec {

std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const Utf8Step step = next_utf8(text);
  if (step.code_point < 0) return 0;
  code_point = static_cast<char32_t>(step.code_point);
  return step.length;
}

#if defined(__SSE2__)
namespace {

// Whether a text of at least 16 bytes is ASCII throughout, 16 bytes per step, the last step
// overlapping the one before (identifiers, the most common texts, are ASCII).
bool is_ascii(const char* text, std::size_t size) noexcept {
  const auto high_bits = [](const char* p) {
    return _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    if (high_bits(text + i) != 0) return false;
  }
  return i == size || high_bits(text + size - 16) == 0;
}

}  // namespace
#endif

bool is_utf8(std::string_view bytes) noexcept {
#if defined(__SSE2__)
  if (bytes.size() >= 16 && is_ascii(bytes.data(), bytes.size())) return true;
#endif
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p != end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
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
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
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

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8(bytes);
    if (step.code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(0, step.length));
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace vantor::codec
