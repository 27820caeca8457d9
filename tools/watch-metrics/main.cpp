// vantor-watch-metrics: follows one metrics stream and prints each message on a line of its own.
//
//   vantor-watch-metrics ws://127.0.0.1:3006/v1/teams/TEAM_ID/metricsStream TOKEN
//
// Sends {"authorization":"Bearer TOKEN"} as its first message, answers the server's Pings (Beast's
// WebSocket client does so by itself) and ends when the server closes the stream.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// The token as a JSON string's content.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vantor-watch-metrics ws://HOST:PORT/v1/{devices|facilities|teams|users}/ID/metricsStream TOKEN\n";
    return 2;
  }
  std::string_view url = argv[1];
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) {
    std::cerr << "vantor-watch-metrics: the URL must begin with ws://\n";
    return 2;
  }
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  const std::string authority(url.substr(0, slash));
  const std::string target(slash == std::string_view::npos ? "/" : url.substr(slash));
  const std::size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

  try {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve(host, port));
    ws.handshake(authority, target);
    ws.text(true);
    ws.write(asio::buffer(R"({"authorization":"Bearer )" + json_escaped(argv[2]) + "\"}"));
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec == websocket::error::closed) {
        std::cerr << "closed by the server (code " << ws.reason().code << ")\n";
        return 0;
      }
      if (ec) {
        std::cerr << "vantor-watch-metrics: " << ec.message() << "\n";
        return 1;
      }
      std::cout << beast::buffers_to_string(buffer.data()) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "vantor-watch-metrics: " << e.what() << "\n";
    return 1;
  }
}
