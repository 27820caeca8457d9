// What of a body region the kernel holds resident (mincore), and how its mapping is advised
// (/proc/self/smaps), for tests of the pages that bodies back and that workers keep.
#pragma once

#include "server/http/memory/body_region.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace vantor::server::testing {

// The bytes of `region` that are resident.
inline std::size_t resident(const http::memory::BodyRegion& region) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(region.size() / page);
  if (::mincore(region.data(), region.size(), pages.data()) != 0) return 0;
  std::size_t count = 0;
  for (unsigned char flags : pages) count += flags & 1;
  return count * page;
}

// The flags of the mapping that holds `address`, from its VmFlags line in /proc/self/smaps ("nh":
// never to be backed by transparent huge pages); none when no mapping holds it.
inline std::vector<std::string> mapping_flags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool holds = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (const std::size_t dash = first.find('-'); dash != std::string::npos && first.back() != ':') {
      // A mapping's own line: its address range, in hexadecimal.
      holds = std::stoull(first.substr(0, dash), nullptr, 16) <= at && at < std::stoull(first.substr(dash + 1), nullptr, 16);
    } else if (holds && first == "VmFlags:") {
      std::vector<std::string> flags;
      for (std::string flag; words >> flag;) flags.push_back(flag);
      return flags;
    }
  }
  return {};
}

}  // namespace vantor::server::testing
