// What of a body region the kernel holds resident (mincore), for tests of the pages that bodies
// back and that workers keep.
#pragma once

#include "server/http/body_region.h"

#include <cstddef>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace vantor::server::testing {

// The bytes of `region` that are resident.
inline std::size_t resident(const http::BodyRegion& region) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(region.size() / page);
  if (::mincore(region.data(), region.size(), pages.data()) != 0) return 0;
  std::size_t count = 0;
  for (unsigned char flags : pages) count += flags & 1;
  return count * page;
}

}  // namespace vantor::server::testing
