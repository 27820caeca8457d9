/*
 * Parses header values of the form type, optional "/subtype", then semicolon-separated name=value
 * parameters, and decides from that parse whether a Content-Type names JSON. parse_parameterized
 * moves a string_view cursor forward through take_token, skip_blanks and take_quoted, each of
 * which removes what it reads from the front of the text. The returned type and subtype are views
 * into the caller's text, while parameter names and values are held in their own strings.
 */
#include "server/http/body/media_type.h"

#include "codec/ascii.h"


namespace vantor::server::http::body {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// An empty token (n == 0) leaves the text unchanged, and every caller treats that as a parse
// failure.
std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && codec::is_token_char(text[n])) ++n;
  std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

// A quoted string at the start of `text`, removed from it; its content unescaped into `out`.
// Control characters other than TAB are refused, bytes above 0x7F are kept as they are.
bool take_quoted(std::string_view& text, std::string& out) {
  if (text.empty() || text.front() != '"') return false;
  // The scan starts after the opening quote, and only reaching the closing quote returns true,
  // after removing everything up to and including it.
  for (std::size_t i = 1; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash as the last byte leaves the string unclosed, so it is refused; otherwise the
      // escaped byte is kept as it is but still goes through the control-character check below.
      if (++i == text.size()) return false;
      c = static_cast<unsigned char>(text[i]);
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    out.push_back(static_cast<char>(c));
  }
  return false;
}

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  const std::optional<ParameterizedValue> media = parse_parameterized(content_type, true);
  if (!media) return false;
  const std::string_view subtype = media->subtype;
  constexpr std::string_view kSuffix = "+json";
  // For "application/problem+json" the subtype is "problem+json", whose last five bytes match; the
  // size check keeps substr from starting before the subtype.
  return codec::iequals(subtype, "json") ||
         (subtype.size() >= kSuffix.size() &&
          codec::iequals(subtype.substr(subtype.size() - kSuffix.size()), kSuffix));
}

const std::string* ParameterizedValue::parameter(std::string_view name) const {
  for (const HeaderParameter& p : parameters) {
    if (codec::iequals(p.name, name)) return &p.value;
  }
  return nullptr;
}

std::optional<ParameterizedValue> parse_parameterized(std::string_view text, bool with_subtype) {
  ParameterizedValue value;
  skip_blanks(text);
  value.type = take_token(text);
  if (value.type.empty()) return std::nullopt;
  if (with_subtype) {
    if (text.empty() || text.front() != '/') return std::nullopt;
    text.remove_prefix(1);
    value.subtype = take_token(text);
    if (value.subtype.empty()) return std::nullopt;
  }
  for (;;) {
    skip_blanks(text);
    // Trailing blanks are allowed; anything else after a value must begin with ';'.
    if (text.empty()) return value;
    if (text.front() != ';') return std::nullopt;
    text.remove_prefix(1);
    skip_blanks(text);
    // "text/plain;;charset=x" and a trailing ";" pass, with the empty parameter skipped.
    if (text.empty() || text.front() == ';') continue;  // an empty parameter
    HeaderParameter parameter;
    parameter.name = take_token(text);
    if (parameter.name.empty() || text.empty() || text.front() != '=') return std::nullopt;
    text.remove_prefix(1);
    // An empty unquoted value fails below, but a quoted empty value "" is accepted.
    if (!text.empty() && text.front() == '"') {
      if (!take_quoted(text, parameter.value)) return std::nullopt;
    } else {
      parameter.value = take_token(text);
      if (parameter.value.empty()) return std::nullopt;
    }
    value.parameters.push_back(std::move(parameter));
  }
}

}  // namespace vantor::server::http::body
