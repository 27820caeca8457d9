/*
 * Thin wrappers that check UTF-8 through the shared wire decoder.
 */
#include "server/utf8.h"

#include "protocol/wire.h"

namespace vantor::server {

std::size_t utf8_sequence(std::string_view text, char32_t& code_point) {
  const Utf8Step step = next_utf8(text);
  // A negative code point marks malformed input; `code_point` is then left untouched.
  if (step.code_point < 0) return 0;
  code_point = static_cast<char32_t>(step.code_point);
  return step.length;
}

bool is_valid_utf8(std::string_view text) { return protocol::wire::is_utf8(text); }

}  // namespace vantor::server
