/*
 * Percent-decodes request and status text: percent_decode_into copies the runs between '%' signs
 * whole and turns each "%XY" whose byte is not in `keep` into that byte, and percent_decode wraps
 * it.
 */
#include "codec/percent.h"

#include "codec/ascii.h"
namespace vantor::codec {
std::string percent_decode(std::string_view text, std::string_view keep) {
  std::string out;
  percent_decode_into(text, keep, out);
  return out;
}

void percent_decode_into(std::string_view text, std::string_view keep, std::string& out) {
  out.clear();
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Text between escapes goes over in one piece: most paths and values have none.
    const std::size_t percent = text.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(text.substr(i));
      return;
    }
    out.append(text.substr(i, percent - i));
    i = percent;
    // A kept or malformed escape falls through to append '%' alone: with keep "%/+", "%2F" gives
    // '%' here and the next pass copies "2F" as plain text.
    if (i + 2 < text.size()) {
      const int hi = codec::hex_value(text[i + 1]);
      const int lo = hi < 0 ? -1 : codec::hex_value(text[i + 2]);
      if (lo >= 0) {
        const char byte = static_cast<char>(hi * 16 + lo);
        if (keep.find(byte) == std::string_view::npos) {
          out += byte;
          i += 3;
          continue;
        }
      }
    }
    out += '%';
    ++i;
  }
}

}  // namespace vantor::codec
