// An address that does not answer a dial: a listening socket on 127.0.0.1 that no one serves.
// Either its listen queue is full, so the kernel drops every connection attempt (as for a host
// gone from the network, or a service too busy to accept), or it takes connections and never
// says a word on them (a TLS handshake waits for ever).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::fakes {

class SilentListener {
 public:
  enum class Mode : std::uint8_t { kDropsAttempts, kNeverAnswers };

  // Listens on 127.0.0.1:`port` (0: a free port). Throws when the port cannot be had.
  explicit SilentListener(Mode mode, std::uint16_t port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string url(std::string_view scheme = "http") const;  // "http://127.0.0.1:{port}"

 private:
  int listener_ = -1;
  std::vector<int> fillers_;  // the connections that fill the queue
  std::uint16_t port_ = 0;
};

}  // namespace vantor::fakes
