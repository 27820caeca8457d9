#include "grpc/tcp_progress.h"

// The kernel's own header: the C library's struct tcp_info ends before the fields read here.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace vantor::grpc::detail {

std::optional<TcpProgress> tcp_progress(int socket) noexcept {
  // Bytes written and not yet acknowledged, read first: an acknowledgement before the offset below
  // is read moves that offset on without taking the bytes off this count, so the sum may exceed
  // the true written offset, never fall short of it.
  int unacknowledged = 0;
  if (::ioctl(socket, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return TcpProgress{.acknowledged = info.tcpi_bytes_acked,
                     .written = info.tcpi_bytes_acked + static_cast<std::uint64_t>(unacknowledged)};
}

}  // namespace vantor::grpc::detail
