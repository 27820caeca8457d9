/*
 * Builds the Content-Disposition value for a download. A token filename is appended bare, and any
 * other name goes into a quoted-string. A name with bytes above 0x7E also gets a percent-encoded
 * filename* parameter after the quoted one.
 */
#include "server/http/content_disposition.h"

#include "codec/ascii.h"

#include <algorithm>

namespace vantor::server::http {
namespace {

// The bytes that an extended parameter value carries as they are (attr-char); every other byte
// is percent-encoded.
bool is_attr_char(char c) {
  if (codec::is_ascii_alpha(c) || codec::is_ascii_digit(c)) return true;
  return std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

void append_quoted(std::string& out, std::string_view value) {
  out.push_back('"');
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_percent_encoded(std::string& out, std::string_view value) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char c : value) {
    if (is_attr_char(c)) {
      out.push_back(c);
      continue;
    }
    // The cast comes first, so that a byte such as 0xE9 indexes kHex as 14 and 9, giving "%E9",
    // instead of shifting a negative char.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
}

}  // namespace

std::string attachment_disposition(std::string_view filename) {
  std::string value = "attachment; filename=";
  if (codec::is_token(filename)) {
    value += filename;
    return value;
  }
  append_quoted(value, filename);
  // The cast keeps bytes of 0x80 and up above 0x7E where char is signed; DEL (0x7F) also counts,
  // so it gets a filename* too.
  const bool beyond_ascii =
      std::any_of(filename.begin(), filename.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; });
  if (beyond_ascii) {
    value += "; filename*=UTF-8''";
    append_percent_encoded(value, filename);
  }
  return value;
}

}  // namespace vantor::server::http
