// An HTTP/1.1 server where an HTTP/2 user service is expected (the REST port of this server, say,
// given as the user service's address): it answers what a connection sends first, an HTTP/2
// client's connection preface included, with a 400 reply, as an HTTP/1 server does. Then it closes
// the connection, or keeps it open as for a next request. Runs on its own thread on 127.0.0.1 with
// a free port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vantor::fakes {

class Http1Server {
 public:
  enum class Mode : std::uint8_t { kClosesAfterReply, kKeepsConnectionOpen };

  explicit Http1Server(Mode mode);
  ~Http1Server();
  Http1Server(const Http1Server&) = delete;
  Http1Server& operator=(const Http1Server&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:{port}"

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantor::fakes
