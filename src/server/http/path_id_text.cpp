/*
 * Decodes every percent escape of a path segment, then makes the result valid UTF-8.
 */
#include "server/http/path_id_text.h"

#include "codec/percent.h"
#include "codec/utf8.h"

namespace vantor::server::http {

std::string decode_path_id(std::string_view raw_segment) {
  std::string decoded = protocol::percent_decode(raw_segment, protocol::kDecodeEverything);
  // Valid input skips the lossy copy.
  if (text::is_utf8(decoded)) return decoded;
  return text::to_utf8_lossy(decoded);
}

}  // namespace vantor::server::http
