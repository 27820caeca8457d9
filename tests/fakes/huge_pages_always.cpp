// Loaded into a process with LD_PRELOAD, stands in for a host whose transparent huge pages are set
// to "always" on one set to "madvise": every anonymous mapping that the process makes through
// mmap(2) is advised MADV_HUGEPAGE as it is made, before its maker can advise otherwise (as a host
// set to "always" backs every mapping with huge pages unless it is advised not to be). Mappings
// that the C library makes for itself (thread stacks, the loader's) do not come through here.
#include <cstddef>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

void* map_advised(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  // The system call itself: looking the C library's mmap up (dlsym) may allocate, and the allocator
  // maps its memory through here.
  const long mapped = ::syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  if (mapped == -1) return MAP_FAILED;  // errno is set
  void* const start = reinterpret_cast<void*>(mapped);
  if ((flags & MAP_ANONYMOUS) != 0) ::madvise(start, length, MADV_HUGEPAGE);
  return start;
}

}  // namespace

extern "C" {

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  return map_advised(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off64_t offset) noexcept {
  return map_advised(address, length, protection, flags, fd, offset);
}

}  // extern "C"
