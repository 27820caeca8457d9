// Coded streams whose bytes decode to nothing, in every coding, as a client could send them for
// ever: for tests and benchmarks of how far a coded body's bytes may run ahead of what they decode
// to. None of them ends: more of the same could always follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantor::server::testing {

struct EmptyStream {
  std::string name;
  std::string coding;  // the Content-Encoding it is sent with
  std::string bytes;
};

// Each kind, at least `size` bytes long: gzip members of nothing, deflate's stored blocks of
// nothing, zstd skippable frames of 65,536 bytes, a zstd frame of empty blocks, brotli metadata
// blocks of 65,536 bytes, and brotli commands that each take a few bits and write nothing (a
// dictionary word that its transform omits whole).
std::vector<EmptyStream> empty_streams(std::size_t size);

// A zstd frame that decodes to nothing: `size` bytes skipped.
std::string skippable_frame(std::uint32_t size);

}  // namespace vantor::server::testing
