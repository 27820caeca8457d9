// How far the bytes of a coded request body (one sent with a Content-Encoding) may run ahead of
// the bytes they decode to. Every coding can carry bytes that decode to nothing (empty gzip
// members, zstd skippable frames, brotli metadata, deflate blocks without content), so a body
// bounded only by what it decodes to could be read for ever; bytes that encoders write stay within
// a few bytes per block beyond their content (see docs/limits.md for the figures).
#pragma once

#include <cstdint>
#include <limits>

namespace vantor::server::http {

struct CodedSlack {
  std::uint64_t bytes = std::numeric_limits<std::uint64_t>::max();  // the max: no limit
  std::uint64_t share = 0;  // a share-th of the decoded bytes besides (0: none)

  // The coded bytes that `decoded` bytes allow.
  constexpr std::uint64_t coded_bound(std::uint64_t decoded) const {
    const std::uint64_t beside = decoded + (share == 0 ? 0 : decoded / share);
    return bytes > std::numeric_limits<std::uint64_t>::max() - beside ? std::numeric_limits<std::uint64_t>::max()
                                                                        : bytes + beside;
  }
};

}  // namespace vantor::server::http
