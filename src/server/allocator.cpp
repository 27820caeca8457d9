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
// Blocks over 4 MiB (decoder windows of 8 MiB and more, the largest lists of documents, the room of
// a reply message over 2 MiB from the user service: grpc/reply_reader.cpp) come from jemalloc's
// arena for oversized blocks, which returns them to the kernel as soon as they are freed: the body
// budget bounds what requests hold, and a burst of bodies refused by it must not leave their pages
// resident beside the bodies that take their place (32 bodies of 2 MB at once grew the process by
// twice the budget when bodies were such blocks; they now grow in room of their own,
// server/http/memory/body_storage.h). Smaller ones stay in their thread's arena like any other, so
// that the document read from a body near its limit (a 2 MB string) writes into pages its worker
// freed a moment ago instead of faulting in 500 fresh ones: after the body's own buffer, those
// faults were most of what such a body cost.
// No transparent huge pages back what jemalloc maps, whatever the host's setting ("always" is the
// default of some distributions): the body budget counts blocks by their size, and the first
// block written into a fresh 2 MiB of an arena would back all of it (with huge pages on every
// mapping, the process started at 62 MB resident, 50 MB of it huge pages, instead of 15 MB).
// jemalloc advises its mappings so as it makes them.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's.
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:5000,muzzy_decay_ms:0,"
    "oversize_threshold:4194304,thp:never";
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
