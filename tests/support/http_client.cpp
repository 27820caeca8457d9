/*
 * Wraps one blocking TCP socket with its own io_context. send writes raw bytes, and read parses
 * one response with Beast, keeping any bytes received past it in buffer_ for the next read or for
 * read_to_end. closed_by_server probes for the end of the stream.
 */
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

namespace vantor::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

HttpClient::HttpClient(const tcp::endpoint& endpoint) : socket_(context_) {
  socket_.connect(endpoint);
  set_read_timeout(std::chrono::seconds(5));
}

void HttpClient::set_read_timeout(std::chrono::seconds timeout) {
  // Whole seconds only; for SO_RCVTIMEO a zero timeval means no limit.
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

HttpClient::HttpClient(std::string_view host, unsigned short port)
    : HttpClient(tcp::endpoint(asio::ip::make_address(std::string(host)), port)) {}

void HttpClient::send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

Response HttpClient::read() {
  bhttp::response_parser<bhttp::string_body> parser;
  // 16 << 20 is 16 MiB; a larger body fails the read.
  parser.body_limit(16 << 20);
  beast::error_code ec;
  bhttp::read(socket_, buffer_, parser, ec);
  if (ec) throw std::runtime_error("no response: " + ec.message());
  return parser.release();
}

std::string HttpClient::read_to_end() {
  // Bytes an earlier read buffered come first, then are consumed so they are not returned twice.
  std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.consume(buffer_.size());
  char chunk[4096];
  for (;;) {
    beast::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
    // Any error ends the loop, whether end of stream, a reset or the receive timeout.
    if (ec) break;
    all.append(chunk, n);
  }
  return all;
}

bool HttpClient::closed_by_server() {
  char byte;
  beast::error_code ec;
  socket_.read_some(asio::buffer(&byte, 1), ec);
  // Any other outcome, including a byte arriving or a timeout, counts as still open.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::string field(const Response& response, std::string_view name) {
  auto it = response.find(name);
  return it == response.end() ? std::string("<none>") : std::string(it->value());
}

}  // namespace vantor::server::testing
