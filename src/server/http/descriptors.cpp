#include "server/http/descriptors.h"

#include <algorithm>
#include <limits>

#include <sys/resource.h>

namespace vantor::server::http {
namespace {

// Descriptors kept for everything that is neither a connection nor a temporary file: a base for
// the listener, the event loops of the accept and control threads, the user service connection,
// the standard streams and log output (about 20 are open with one worker), and what each worker's
// event loops hold (their epoll, wake-up and timer descriptors: five).
constexpr std::uint64_t kProcessBase = 64;
constexpr std::uint64_t kProcessPerWorker = 5;
// Temporary files get at least this part of what the process leaves.
constexpr std::uint64_t kTempFileShare = 4;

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

DescriptorShares share_descriptors(std::uint64_t descriptor_limit, std::size_t workers, DescriptorShares configured) {
  // A tiny limit still leaves three quarters of itself to connections and temporary files, so
  // that the server serves at all.
  const std::uint64_t needs = std::min(kProcessBase + kProcessPerWorker * workers, descriptor_limit / 4);
  const std::uint64_t room = descriptor_limit - needs;
  const std::uint64_t beside_connections = room > configured.connections ? room - configured.connections : 0;
  const std::uint64_t temp_files =
      std::min<std::uint64_t>(std::max(room / kTempFileShare, beside_connections), configured.temp_files);
  const std::uint64_t connections = std::min<std::uint64_t>(room - temp_files, configured.connections);
  return {static_cast<std::size_t>(connections), static_cast<std::size_t>(temp_files)};
}

}  // namespace vantor::server::http
