// UTF-8 checks for text that comes from outside (environment, request data).
#pragma once

#include <cstddef>
#include <string_view>

namespace vantor::server {

// The length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0 when it starts
// with none (overlong forms, surrogates and values above U+10FFFF are not well-formed). The code
// point goes to `code_point`. `text` must not be empty.
std::size_t utf8_sequence(std::string_view text, char32_t& code_point);

bool is_valid_utf8(std::string_view text);

}  // namespace vantor::server
