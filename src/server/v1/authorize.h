// The caller's credential: the whole value of the request's "authorization" header, passed on to
// the user service unchanged. The server checks no credentials itself.
#pragma once

#include "server/v1/error.h"
#include "server/http/request.h"

#include <string>
#include <string_view>

namespace vantor::server::v1 {

inline constexpr std::string_view kAuthorizationRequired = "Authorization is required";
inline constexpr std::string_view kHeaderNotText = "failed to convert header to a str";

// Whether every byte of a header value is TAB or 0x20..0x7E: text that may be passed on.
bool is_header_text(std::string_view value);

// A request header's value as text that may be passed on (is_header_text). Any other byte:
// Internal (500) "failed to convert header to a str".
Result<std::string> header_text(std::string_view value);

// The first "authorization" header's value (name without regard to case), unchanged: no trimming,
// no scheme check; an empty value is returned as the empty string. Missing: Unauthenticated
// (401). A byte other than TAB or 0x20..0x7E: Internal (500).
Result<std::string> authorize(const http::Request& request);

}  // namespace vantor::server::v1
