// What the kernel knows of a TCP socket's sending side: how far the peer's TCP has acknowledged
// the bytes written to it. The keepalive tells a slow link, whose peer still acknowledges what
// reaches it, from one that carries nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace vantor::grpc::detail {

// Offsets in the bytes written to the socket, both counted from the same origin.
struct TcpProgress {
  std::uint64_t acknowledged = 0;  // acknowledged by the peer's TCP
  std::uint64_t written = 0;       // handed to the kernel: acknowledged, in flight, or unsent
};

// Thread: any thread. Nullopt when the kernel does not say (not a TCP socket, a kernel too old).
// The bytes not yet acknowledged are read before the acknowledged offset, so the written offset
// never reads below the true one (an acknowledgement between the two reads raises it): the
// keepalive takes the bytes up to it as acknowledged only once they all are.
std::optional<TcpProgress> tcp_progress(int socket) noexcept;

}  // namespace vantor::grpc::detail
