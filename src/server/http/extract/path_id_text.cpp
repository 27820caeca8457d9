/*
 * Decodes every percent escape of a raw path segment once, converting a result that is not UTF-8
 * lossily.
 */
#include "server/http/extract/path_id_text.h"

#include "codec/percent.h"
#include "codec/utf8.h"

namespace vantor::server::http::extract {

std::string decode_path_id(std::string_view raw_segment) {
  std::string decoded = codec::percent_decode(raw_segment, codec::kDecodeEverything);
  if (codec::is_utf8(decoded)) return decoded;
  return codec::to_utf8_lossy(decoded);
}

}  // namespace vantor::server::http::extract
