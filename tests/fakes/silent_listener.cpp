/*
 * Builds a loopback listening socket that is never accepted from. In kDropsAttempts mode the
 * backlog is 0 and one filler connection, connected but never accepted, fills the queue, so later
 * attempts are dropped. In kNeverAnswers mode the backlog is 16 with no filler, so connects
 * complete but no bytes ever arrive. A failure in socket, bind, listen, getsockname or the
 * filler's connect throws through fail with errno's text.
 */
#include "silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vantor::fakes {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("silent listener: ") + what + ": " + std::strerror(errno));
}

}  // namespace

SilentListener::SilentListener(Mode mode, std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  // Linux queues one connection more than the backlog, and drops the attempts beyond.
  if (::listen(listener_, mode == Mode::kDropsAttempts ? 0 : 16) != 0) fail("listen");
  socklen_t size = sizeof address;
  // getsockname yields the port the kernel chose when `port` was 0, and the same address then
  // serves as the filler's destination.
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);
  if (mode == Mode::kNeverAnswers) return;

  // One connection, never accepted, fills the queue.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (filler < 0) fail("socket");
  fillers_.push_back(filler);
  if (::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
}

SilentListener::~SilentListener() {
  for (const int filler : fillers_) ::close(filler);
  ::close(listener_);
}

std::string SilentListener::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace vantor::fakes
