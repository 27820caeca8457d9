// Reading UTF-8 one code point at a time, with ICU's rules for ill-formed input.
#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantor::server {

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

}  // namespace vantor::server
