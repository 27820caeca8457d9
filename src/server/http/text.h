// Small text helpers of the HTTP layer: percent-decoding and UTF-8 checks of request text.
#pragma once

#include <string>
#include <string_view>

namespace vantor::server::http {

// Decodes every "%XY" (hex digits of either case) into its byte, except the escapes whose decoded
// byte is in `keep`, which stay as written; any other '%' stays too. '+' is not a space here.
std::string percent_decode(std::string_view text, std::string_view keep = {});
// The same into a buffer the caller reuses (request paths are decoded on every request).
void percent_decode_into(std::string_view text, std::string_view keep, std::string& out);

bool is_utf8(std::string_view bytes);

// Replaces every maximal invalid UTF-8 subsequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vantor::server::http
