// The text of a "{id}" path segment: percent-decoded once, every escape ("%2F" included, so an id
// may hold a "/"), with bytes that are not UTF-8 replaced by U+FFFD. Pure text, apart from the
// extractor in path_id.h.
#pragma once

#include <string>
#include <string_view>

namespace vantor::server::http::extract {

// The id of a raw path segment.
std::string decode_path_id(std::string_view raw_segment);

}  // namespace vantor::server::http::extract
