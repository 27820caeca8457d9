#include "codec/percent.h"

#include "codec/ascii.h"
namespace vantor::protocol {
std::string percent_decode(std::string_view text, std::string_view keep) {
  std::string out;
  percent_decode_into(text, keep, out);
  return out;
}

void percent_decode_into(std::string_view text, std::string_view keep, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = text::hex_value(text[i + 1]);
      const int lo = hi < 0 ? -1 : text::hex_value(text[i + 2]);
      if (lo >= 0) {
        const char byte = static_cast<char>(hi * 16 + lo);
        if (keep.find(byte) == std::string_view::npos) {
          out += byte;
          i += 2;
          continue;
        }
      }
    }
    out += text[i];
  }
}

}  // namespace vantor::protocol
