#include "server/http/extract/path_id.h"

namespace vantor::server::http::extract {

// Decoded from the segment as sent rather than from the router's partly decoded match, so that no
// byte is decoded twice ("%%32%46" is the id "%2F", not "/").
Extracted<PathId> FromRequest<PathId>::extract(Request& request) {
  return PathId{decode_path_id(request.raw_match_info("id"))};
}

}  // namespace vantor::server::http::extract
