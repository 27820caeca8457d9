/*
 * Checks UTF-8 through the wire protocol's check, and repairs it by walking next_utf8 steps: valid
 * sequences are copied and each invalid one becomes U+FFFD.
 */
#include "server/http/text.h"

#include "protocol/wire.h"
#include "server/utf8.h"

namespace vantor::server::http {

bool is_utf8(std::string_view bytes) { return protocol::wire::is_utf8(bytes); }

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Step step = next_utf8(bytes);
    if (step.code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(0, step.length));
    }
    bytes.remove_prefix(step.length);
  }
  return out;
}

}  // namespace vantor::server::http
