// A TCP relay in front of a service that can be frozen: while frozen it forwards nothing either way
// and accepts new connections without forwarding on them, yet keeps every connection open, as a
// stopped process or a black-holed network does. Thawed, it cuts the connections that lived through
// the freeze and forwards new ones. Runs on its own thread on 127.0.0.1 with a free port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vantor::fakes {

class TcpRelay {
 public:
  // Relays every connection to 127.0.0.1:`target_port`.
  explicit TcpRelay(std::uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:{port}"

  void freeze();
  void thaw();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantor::fakes
