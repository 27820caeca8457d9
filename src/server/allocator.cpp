#include "server/allocator.h"

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(VANTOR_JEMALLOC)
// jemalloc reads its options from this variable of the program at its first allocation.
// Freed pages would be returned only as a thread allocates again, so after a burst (many large
// request bodies at once) idle workers would keep them for good: a background thread returns
// pages unused for some seconds, straight to the kernel (with no lazy "muzzy" stage, whose pages
// still count as resident until the kernel needs them).
// Blocks of 1 MiB and more (large strings and lists of documents read from JSON bodies, decoder
// windows; JSON bodies themselves grow in room of their own, server/http/body_storage.h) come from
// jemalloc's arena for oversized blocks, which returns them to the kernel as soon as they are
// freed: the body budget bounds what requests hold, and a burst of bodies refused by it must not
// leave their pages resident beside the bodies that take their place (32 bodies of 2 MB at once
// grew the process by twice the budget). Such blocks are few, and their pages are faulted in
// afresh anyway as they are filled.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:5000,muzzy_decay_ms:0,"
    "oversize_threshold:1048576";
}
#endif

namespace vantor::server {
namespace {
constexpr std::size_t kTrimThreshold = 32 << 20;
constexpr std::size_t kMmapThreshold = 8 << 20;
}  // namespace

void tune_allocator() {
#if defined(__GLIBC__) && !defined(VANTOR_JEMALLOC)
  // Fixed values replace glibc's own adjustment, which only starts once a block above 128 KiB
  // has been freed.
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
#endif
}

}  // namespace vantor::server
