#include "server/http/memory/body_region.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace vantor::server::http::memory {
namespace {

std::atomic<std::uint64_t> regions_mapped_so_far{0};

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

std::size_t BodyRegion::whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

BodyRegion BodyRegion::map(std::size_t size) {
  BodyRegion region;
  const std::size_t length = whole_pages(std::max<std::size_t>(size, 1));
  // Reserved, not committed: pages are backed as they are first written.
  void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (address == MAP_FAILED) return region;
  // Never backed by transparent huge pages, whatever the host's setting ("always" is the default of
  // some distributions): the budget counts a region by the pages its bytes reach, and regions
  // mapped side by side merge into one mapping, where a write of a few bytes could fault in 2 MiB.
  // Advised before any page is written; a kernel without huge pages refuses the advice, and needs
  // none.
  ::madvise(address, length, MADV_NOHUGEPAGE);
  regions_mapped_so_far.fetch_add(1, std::memory_order_relaxed);
  region.data_ = static_cast<char*>(address);
  region.size_ = length;
  return region;
}

BodyRegion& BodyRegion::operator=(BodyRegion&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    touched_ = std::exchange(other.touched_, 0);
  }
  return *this;
}

void BodyRegion::unmap() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  touched_ = 0;
}

void BodyRegion::trim(std::size_t keep) {
  if (keep >= touched_) return;
  const std::size_t from = whole_pages(keep);
  const std::size_t to = std::min(whole_pages(touched_), size_);
  if (from < to) ::madvise(data_ + from, to - from, MADV_DONTNEED);
  touched_ = keep;
}

std::uint64_t BodyRegion::mapped_so_far() { return regions_mapped_so_far.load(std::memory_order_relaxed); }

}  // namespace vantor::server::http::memory
