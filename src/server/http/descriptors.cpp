#include "server/http/descriptors.h"

#include <algorithm>
#include <limits>

#include <sys/resource.h>

namespace vantor::server::http {
namespace {

// Descriptors kept aside for everything that is not a client connection.
constexpr std::uint64_t kReserved = 256;

std::uint64_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_count(limit.rlim_cur);
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return as_count(limit.rlim_cur);
}

std::size_t connection_cap(std::uint64_t descriptor_limit, std::size_t configured) {
  // A tiny limit still leaves half of it to connections, so that the server serves at all.
  const std::uint64_t reserved = std::min(kReserved, descriptor_limit / 2);
  const std::uint64_t room = descriptor_limit - reserved;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, configured));
}

}  // namespace vantor::server::http
