// Content encoders for tests of request decoding: the codings a client may send, made with the
// reference libraries (zlib, brotli, zstd) so that the server's decoders are checked against them.
#pragma once

#include <string>
#include <string_view>

namespace vantor::server::testing {

std::string gzip(std::string_view data);
std::string deflate(std::string_view data);      // zlib-wrapped, what HTTP calls "deflate"
std::string raw_deflate(std::string_view data);  // bare deflate, which clients send as "deflate" too
std::string brotli(std::string_view data);
std::string zstd(std::string_view data);

}  // namespace vantor::server::testing
