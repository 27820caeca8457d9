// The process's limit of open descriptors and the number of connections it leaves room for.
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

// At most `configured` connections, and fewer when the descriptor limit would not also leave room
// for the listener, the workers' event loops, the user service connection, log output and files.
std::size_t connection_cap(std::uint64_t descriptor_limit, std::size_t configured);

// At most `configured` descriptors on temporary files, and fewer when the descriptor limit, less
// `connections` and what the process needs besides, leaves no room: each spooled upload holds
// one beside its connection's, and must not take the descriptors that connections and the rest
// of the process count on.
std::size_t temp_file_descriptor_cap(std::uint64_t descriptor_limit, std::size_t connections, std::size_t configured);

}  // namespace vantor::server::http
