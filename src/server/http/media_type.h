// Media types as sent in Content-Type: the check that a body is JSON.
#pragma once

#include <string_view>

namespace vantor::server::http {

// True for a Content-Type value that parses as a media type whose subtype is "json" or ends in the
// suffix "+json" (case-insensitive), with any well-formed parameters.
bool is_json_media_type(std::string_view content_type);

}  // namespace vantor::server::http
