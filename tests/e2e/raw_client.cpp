#include "raw_client.h"

#include <cerrno>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantor::server::testing {

RawClient::RawClient(unsigned short port, const std::function<void(int)>& before_connect)
    : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  // Runs before connect(), since buffer and segment sizes set after it do not take effect.
  if (before_connect) before_connect(fd_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves connected_ false, so both send paths send nothing; the descriptor is
  // still closed by the destructor.
  connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

RawClient::~RawClient() { ::close(fd_); }

void RawClient::give_up_sending_after(std::chrono::seconds wait) {
  // Only whole seconds are applied; the microseconds field is 0.
  const timeval limit{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool RawClient::send_all(std::string_view bytes) {
  while (connected_ && !bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in the
    // test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failed or zero send returns false at once, but connected_ stays true.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return connected_;
}

std::size_t RawClient::send_some(std::string_view bytes, std::chrono::milliseconds wait) {
  pollfd writable{fd_, POLLOUT, 0};
  // The poll timeout is in milliseconds; a result of 0 (timeout) or -1 (error) both count as no
  // room.
  if (!connected_ || ::poll(&writable, 1, static_cast<int>(wait.count())) <= 0) return 0;
  const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool RawClient::poll() {
  char buffer[4096];
  for (;;) {
    // Reads until the socket would block, so one call takes everything that has already arrived.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A server that closes with input of ours unread resets the connection.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
    return closed_;
  }
}

bool RawClient::receive(std::chrono::milliseconds wait) {
  pollfd readable{fd_, POLLIN, 0};
  if (closed_ || ::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return false;
  const std::size_t before = received_.size();
  poll();
  // True only when new bytes were added. A close with no data, or readiness caused only by an
  // error, returns false.
  return received_.size() > before;
}

std::string RawClient::take(std::size_t size) {
  // substr() clamps to what has been received, so fewer than `size` bytes come back when fewer
  // arrived.
  std::string taken = received_.substr(0, size);
  received_.erase(0, taken.size());
  return taken;
}

}  // namespace vantor::server::testing
