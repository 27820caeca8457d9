#include "http1_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string_view>
#include <thread>
#include <vector>

namespace vantor::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// content-length 11 is the length of "Bad Request".
constexpr std::string_view kReply =
    "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain\r\ncontent-length: 11\r\n\r\nBad Request";

}  // namespace

// Everything below runs on the server's thread, but for the constructor and the destructor.
struct Http1Server::State {
  explicit State(Mode answer_mode) : mode(answer_mode) {}

  // Accepting is re-armed after each connection and ends on the first error, for example once the
  // context stops.
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      if (error) return;
      answer(std::make_shared<tcp::socket>(std::move(socket)));
      accept();
    });
  }

  void answer(const std::shared_ptr<tcp::socket>& socket) {
    // A single read of up to 1024 bytes; the reply does not depend on what was read, and the
    // shared pointers keep the socket and buffer alive across handlers.
    auto request = std::make_shared<std::array<char, 1024>>();
    socket->async_read_some(asio::buffer(*request), [this, socket, request](const boost::system::error_code& error,
                                                                            std::size_t /*size*/) {
      if (error) return;
      asio::async_write(*socket, asio::buffer(kReply), [this, socket](const boost::system::error_code& written,
                                                                      std::size_t /*size*/) {
        if (written) return;
        if (mode == Mode::kKeepsConnectionOpen) {
          // Kept sockets stay open until State is destroyed.
          kept.push_back(socket);
          return;
        }
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
      });
    });
  }

  const Mode mode;
  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::shared_ptr<tcp::socket>> kept;
  std::thread thread;
};

Http1Server::Http1Server(Mode mode) : state_(std::make_unique<State>(mode)) {
  // The port is read before the thread starts, so url() is valid right after construction.
  port_ = state_->acceptor.local_endpoint().port();
  state_->accept();
  state_->thread = std::thread([state = state_.get()] { state->context.run(); });
}

Http1Server::~Http1Server() {
  state_->context.stop();
  state_->thread.join();
}

std::string Http1Server::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace vantor::fakes
