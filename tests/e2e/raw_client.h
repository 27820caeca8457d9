// A client connection on a plain socket, for tests that decide every byte it sends and look at
// every byte it receives: it answers nothing by itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vantor::server::testing {

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`. `before_connect` may set options of the socket (a descriptor)
  // first: buffer and segment sizes take effect only then.
  explicit RawClient(unsigned short port, const std::function<void(int)>& before_connect = {});
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // The socket's descriptor, for options set after it has connected.
  int descriptor() const { return fd_; }

  // A send that has made no progress for this long fails.
  void give_up_sending_after(std::chrono::seconds wait);

  bool send_all(std::string_view bytes);
  // Sends what the socket takes, after waiting at most `wait` for room: the bytes sent, none when
  // there was no room or the connection has ended.
  std::size_t send_some(std::string_view bytes, std::chrono::milliseconds wait);

  // Takes what has arrived, never waiting; true once the server has closed the connection.
  bool poll();
  // Waits at most `wait` for more bytes: false when none came (the connection ended, or stayed
  // silent).
  bool receive(std::chrono::milliseconds wait);

  const std::string& received() const { return received_; }
  // The first `size` bytes received, which are then gone from received().
  std::string take(std::size_t size);

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace vantor::server::testing
