// Content encoders for tests of request decoding: the codings a client may send, made with the
// reference libraries (zlib, brotli, zstd) so that the server's decoders are checked against them.
#pragma once

#include <string>
#include <string_view>

namespace vantor::server::testing {

// zlib's best level, or the one given (0: stored blocks only).
std::string gzip(std::string_view data, int level = 9);
// A gzip member of `data` that has not ended: flushed to a byte boundary, so that blocks of
// nothing (a stored block of no bytes: 00 00 00 FF FF) or more data may follow.
std::string gzip_begun(std::string_view data);
std::string deflate(std::string_view data, int level = 9);      // zlib-wrapped, what HTTP calls "deflate"
std::string raw_deflate(std::string_view data, int level = 9);  // bare deflate, which clients send as "deflate" too
// The libraries' default quality and window (brotli 11 and 2^22 bytes, zstd level 3 and a window
// of the level's choosing), or those given.
std::string brotli(std::string_view data, int quality = 11, int window_bits = 22);
std::string zstd(std::string_view data, int level = 3, int window_log = 0);
// zstd as its tool writes from a pipe: a frame that states no content size, with a checksum.
std::string zstd_streamed(std::string_view data, int level = 3, int window_log = 0);

}  // namespace vantor::server::testing
