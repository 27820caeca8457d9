// Percent-decoding, shared by status messages ("grpc-message") and request text (paths, queries).
#pragma once

#include <string>
#include <string_view>

namespace vantor::protocol {

// Decodes every "%XY" (hex digits of either case) into its byte, except the escapes whose decoded
// byte is in `keep`, which stay as written; any other '%' stays too. '+' is not a space here.
std::string percent_decode(std::string_view text, std::string_view keep = {});
// The same into a buffer the caller reuses (request paths are decoded on every request).
void percent_decode_into(std::string_view text, std::string_view keep, std::string& out);

}  // namespace vantor::protocol
