// The "{id}" segment of a route as a handler parameter: percent-decoded once, every escape
// ("%2F" included, so an id may hold a "/"), with bytes that are not UTF-8 replaced by U+FFFD.
#pragma once

#include "server/http/extract/handler.h"
#include "server/http/extract/path_id_text.h"
#include "server/http/request.h"

#include <string>
#include <string_view>

namespace vantor::server::http::extract {

struct PathId {
  std::string value;
};

template <>
struct FromRequest<PathId> {
  static Extracted<PathId> extract(Request& request);
};

}  // namespace vantor::server::http::extract
