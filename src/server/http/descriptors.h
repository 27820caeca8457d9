// The process's limit of open descriptors and how it is shared out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantor::server::http {

// Raises the soft limit of open descriptors to the hard limit (a server of many connections needs
// them, and the soft limit a shell hands down is often far lower). Returns the soft limit in force
// afterwards, raised or not.
std::uint64_t raise_descriptor_limit();

// The soft limit of open descriptors in force.
std::uint64_t descriptor_limit();

// Open connections and descriptors on temporary files that a descriptor limit allows.
struct DescriptorShares {
  std::size_t connections = 0;
  std::size_t temp_files = 0;
  bool operator==(const DescriptorShares&) const = default;
};

// At most the configured connections and descriptors on temporary files, fewer when the
// descriptor limit leaves no room. First come the descriptors that the rest of the process needs
// (the listener, the event loops of the accept thread and of each of `workers`, the user service
// connection, log output); of what is left, temporary files get a quarter, or more where the
// configured connections leave more, and connections the rest. Each spooled upload holds a
// descriptor beside its connection's: without a share of their own, connections would leave
// uploads next to none, and a few slow forms could then refuse every other.
DescriptorShares share_descriptors(std::uint64_t descriptor_limit, std::size_t workers, DescriptorShares configured);

}  // namespace vantor::server::http
