#include "server/http/path_id.h"

#include "codec/percent.h"
#include "codec/utf8.h"

namespace vantor::server::http {

std::string decode_path_id(std::string_view raw_segment) {
  std::string decoded = protocol::percent_decode(raw_segment, protocol::kDecodeEverything);
  if (text::is_utf8(decoded)) return decoded;
  return text::to_utf8_lossy(decoded);
}

// Decoded from the segment as sent rather than from the router's partly decoded match, so that no
// byte is decoded twice ("%%32%46" is the id "%2F", not "/").
Extracted<PathId> FromRequest<PathId>::extract(Request& request) {
  return PathId{decode_path_id(request.raw_match_info("id"))};
}

}  // namespace vantor::server::http
