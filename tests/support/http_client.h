// A blocking HTTP/1.1 client for tests: raw requests out, parsed responses in; every read gives
// up after five seconds.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace vantor::server::testing {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

class HttpClient {
 public:
  explicit HttpClient(const boost::asio::ip::tcp::endpoint& endpoint);
  HttpClient(std::string_view host, unsigned short port);

  // How long read() waits for the server without a byte arriving (5 s unless set).
  void set_read_timeout(std::chrono::seconds timeout);

  void send(std::string_view raw);
  Response read();  // throws std::runtime_error when no complete response arrives
  Response exchange(std::string_view raw) {
    send(raw);
    return read();
  }
  // Everything until the server closes the connection (or the read times out).
  std::string read_to_end();
  // True when the server has closed the connection (nothing more to read).
  bool closed_by_server();

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// The value of a response field, or "<none>".
std::string field(const Response& response, std::string_view name);

}  // namespace vantor::server::testing
