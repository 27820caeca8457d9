#include "server/http/descriptors.h"

#include <algorithm>
#include <limits>

#include <sys/resource.h>

namespace vantor::server::http {
namespace {

// Descriptors kept aside for everything that is not a client connection: temporary files, and
// what the process needs besides (the listener, the workers' event loops, the user service
// connection, log output).
constexpr std::uint64_t kReserved = 256;
constexpr std::uint64_t kProcessNeeds = 64;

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

std::size_t temp_file_descriptor_cap(std::uint64_t descriptor_limit, std::size_t connections, std::size_t configured) {
  // A tiny limit keeps a quarter of itself for the process, as connection_cap leaves it half.
  const std::uint64_t needs = std::min(kProcessNeeds, descriptor_limit / 4);
  const std::uint64_t taken = needs + connections;
  const std::uint64_t room = descriptor_limit > taken ? descriptor_limit - taken : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(room, configured));
}

}  // namespace vantor::server::http
