// The Content-Disposition value of a reply that a client saves as a file.
#pragma once

#include <string>
#include <string_view>

namespace vantor::server::http {

// "attachment; filename=" and the name: bare when the name is a token, else a quoted-string with
// '"' and '\' escaped, so that no name can end the parameter and add one of its own. A name with
// bytes above 0x7E also gets "; filename*=UTF-8''" and its bytes percent-encoded, which clients
// prefer over the raw bytes. Control characters are left as they are: the caller refuses a value
// that holds any (is_field_value, in head_check.h).
std::string attachment_disposition(std::string_view filename);

}  // namespace vantor::server::http
