#include "text/debug_text.h"

#include "codec/utf8.h"

#include <unicode/uchar.h>

namespace vantor::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable: every character except those of the general categories Cc (controls), Cf (format),
// Cs (surrogates), Co (private use), Cn (unassigned), Zl and Zp (line and paragraph separators) and
// Zs (space separators) other than U+0020 SPACE itself. These are the characters that show as
// nothing, as something else, or differently from one terminal to the next.
bool is_printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_code_point_escape(std::string& out, UChar32 c) {
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const int digit = (c >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

void append_character(std::string& out, UChar32 c, std::string_view encoded) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  // A combining mark would otherwise join the quote or the escape before it.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
    append_code_point_escape(out, c);
  } else {
    out += encoded;
  }
}

}  // namespace

std::string debug_quote_bytes(std::string_view bytes) {
  std::string out = "\"";
  out.reserve(bytes.size() + 2);
  while (!bytes.empty()) {
    const codec::Utf8Step step = codec::next_utf8(bytes);
    if (step.code_point < 0) {
      for (const char b : bytes.substr(0, step.length)) {
        const auto byte = static_cast<unsigned char>(b);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    } else {
      append_character(out, step.code_point, bytes.substr(0, step.length));
    }
    bytes.remove_prefix(step.length);
  }
  out += '"';
  return out;
}

std::string debug_quote(std::string_view text) { return debug_quote_bytes(text); }

}  // namespace vantor::text
