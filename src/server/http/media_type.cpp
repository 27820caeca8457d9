/*
 * Decides whether a Content-Type value names JSON, using small readers that each take a
 * std::string_view by reference and remove what they match, so the caller's view always holds the
 * unread rest. is_json_media_type reads a type token, a slash and a subtype token, then hands the
 * remainder to valid_parameters, which must consume it to the end. Only the subtype decides; the
 * type itself is never compared.
 */
#include "server/http/media_type.h"

#include "codec/ascii.h"

#include <cstddef>

namespace vantor::server::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The run of token characters at the start of `text`, removed from it.
std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text::is_token_char(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// A quoted string at the start of `text` (opening quote included), removed from it.
bool take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return false;
  // Starts past the opening quote; an escaped character skips the closing-quote check, so a
  // backslash-quote pair stays inside the string.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (++i == text.size()) return false;
      const auto escaped = static_cast<unsigned char>(text[i]);
      if (escaped < 0x20 && escaped != '\t') return false;
      if (escaped == 0x7f) return false;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
  }
  // The text ended before a closing quote.
  return false;
}

// *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ) up to the end of the text.
bool valid_parameters(std::string_view text) {
  for (;;) {
    skip_blanks(text);
    if (text.empty()) return true;
    if (text.front() != ';') return false;
    text.remove_prefix(1);
    skip_blanks(text);
    // An empty parameter, as in "; ;" or a trailing ";", is accepted.
    if (text.empty() || text.front() == ';') continue;
    if (take_token(text).empty()) return false;
    if (text.empty() || text.front() != '=') return false;
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '"') {
      if (!take_quoted(text)) return false;
    } else if (take_token(text).empty()) {
      return false;
    }
  }
}

}  // namespace

bool is_json_media_type(std::string_view text) {
  skip_blanks(text);
  if (take_token(text).empty()) return false;
  if (text.empty() || text.front() != '/') return false;
  text.remove_prefix(1);
  const std::string_view subtype = take_token(text);
  if (subtype.empty() || !valid_parameters(text)) return false;
  constexpr std::string_view kSuffix = "+json";
  // E.g. "application/vnd.api+JSON; charset=utf-8": the subtype "vnd.api+JSON" ends in "+json"
  // case-insensitively, so true.
  return text::iequals(subtype, "json") ||
         (subtype.size() >= kSuffix.size() &&
          text::iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

}  // namespace vantor::server::http
