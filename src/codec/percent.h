// Percent-decoding, shared by status messages ("grpc-message") and request text (paths, queries).
#pragma once

#include <string>
#include <string_view>

namespace vantor::codec {

// What a decode leaves escaped: the bytes whose escapes stay as written.
// Every escape decoded (query values, path ids, status messages).
inline constexpr std::string_view kDecodeEverything = {};
// A request path before route matching: the escapes of '%', '/' and '+' stay as written, so that
// an encoded '/' stays inside its segment.
inline constexpr std::string_view kKeepPathDelimiters = "%/+";

// Decodes every "%XY" (hex digits of either case) into its byte, except the escapes whose decoded
// byte is in `keep`, which stay as written; any other '%' stays too. '+' is not a space here.
std::string percent_decode(std::string_view text, std::string_view keep = kDecodeEverything);
// The same into a buffer the caller reuses (request paths are decoded on every request).
void percent_decode_into(std::string_view text, std::string_view keep, std::string& out);

}  // namespace vantor::codec
