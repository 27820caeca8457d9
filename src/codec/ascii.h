// ASCII character classes and case folding for protocol text (header names, tokens, media types,
// hosts, log directives). Locale-independent on purpose: a server's locale must never change how
// it reads a request. The one home of these helpers: every library above uses them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vantor::codec {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_alpha(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a hexadecimal digit, or -1 when `c` is none.
constexpr int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// A token character of HTTP (field names, methods, media type names, parameter names).
constexpr bool is_token_char(char c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Equal when ASCII letters are folded to lower case; other bytes compare as they are.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

inline void to_ascii_lower(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  to_ascii_lower(out);
  return out;
}

}  // namespace vantor::codec
