// UTF-8 reading and checking for text that comes from outside (wire strings, environment, request
// data). The one home of these checks: every library above uses them.
#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::codec {

struct Utf8Step {
  std::int32_t code_point;  // -1 when the bytes at the start are not valid UTF-8
  std::size_t length;       // bytes read: the sequence, or the maximal ill-formed subpart (>= 1)
};

// Reads the code point at the start of the non-empty `text`. An ill-formed sequence is consumed as
// its maximal subpart, the unit that replacement by U+FFFD and byte escapes both work on.
inline Utf8Step next_utf8(std::string_view text) {
  // No UTF-8 sequence is longer than 4 bytes, so the window keeps ICU's int32 indexes small.
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), 4));
  std::int32_t length = 0;
  UChar32 code_point = 0;
  U8_NEXT(text.data(), length, window, code_point);
  return {code_point, static_cast<std::size_t>(length)};
}

// The length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0 when it starts
// with none (overlong forms, surrogates and values above U+10FFFF are not well-formed). The code
// point goes to `code_point`. `text` must not be empty.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). Fast on ASCII runs: the wire decoder checks every string field with it.
bool is_utf8(std::string_view bytes) noexcept;

// Replaces every maximal ill-formed subsequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vantor::codec
