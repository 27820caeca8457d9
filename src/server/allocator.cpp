#include "server/allocator.h"

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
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
