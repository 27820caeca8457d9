// A TCP relay in front of a service: a link that can be slow, small, or stop carrying anything.
// It forwards each direction at a rate of its own (or as fast as it goes), and can stop as a
// stopped service process or a black-holed network would, keeping every connection open; new
// connections are accepted then but nothing is forwarded on them. Thawed, it cuts the connections
// that lived through the stop and forwards new ones. Runs on its own thread on 127.0.0.1 with a
// free port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantor::fakes {

class TcpRelay {
 public:
  struct Link {
    // Bytes per second forwarded towards the service and back from it; 0: as fast as it goes.
    std::size_t to_service_rate = 0;
    std::size_t to_client_rate = 0;
    // A link, not a queue: the relay's sockets keep buffers of a few KiB, so what the link cannot
    // carry yet waits in the sender's socket, not in the relay. Else they have the system's
    // defaults (which grow to megabytes on a fast transfer).
    bool small_buffers = false;
  };

  // Relays every connection to 127.0.0.1:`target_port`, over `link` (by default a fast one).
  explicit TcpRelay(std::uint16_t target_port);
  TcpRelay(std::uint16_t target_port, Link link);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:{port}"

  // Each stops the relay until thaw(); each returns once nothing more is forwarded.
  // A stopped service process: nothing is forwarded or read; the kernel still acknowledges what
  // fits in the relay's socket buffers.
  void freeze();
  // A stopped service behind a link that buffers without end: what the client sends is read and
  // dropped (all of it acknowledged), and nothing comes back.
  void swallow();
  // A path that carries nothing: as freeze(), and the receive buffers of the client's side shrink
  // to the least the kernel allows, so that beyond the window already offered nothing more is
  // acknowledged.
  void black_hole();
  void thaw();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantor::fakes
