// The "{id}" segment of a route as a handler parameter: percent-decoded once, every escape
// ("%2F" included, so an id may hold a "/"), with bytes that are not UTF-8 replaced by U+FFFD.
#pragma once

#include "server/http/handler.h"
#include "server/http/request.h"

#include <string>
#include <string_view>

namespace vantor::server::http {

struct PathId {
  std::string value;
};

// The id of a raw path segment.
std::string decode_path_id(std::string_view raw_segment);

template <>
struct FromRequest<PathId> {
  static Extracted<PathId> extract(Request& request);
};

}  // namespace vantor::server::http
