// vantor-watch-metrics: follows one metrics stream and prints each message on a line of its own.
//
//   vantor-watch-metrics ws://127.0.0.1:3006/v1/teams/TEAM_ID/metricsStream TOKEN
//
// Sends {"authorization":"Bearer TOKEN"} as its first message, answers the server's Pings (Beast's
// WebSocket client does so by itself) and ends when the server closes the stream, with one line on
// standard error that says how: exit status 0 after a Close frame, 1 for any failure. A Close with
// 1001 (going away) means the server is stopping: connecting again reaches another instance.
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

// How the stream ended, as one line for standard error, and the exit status.
struct Ending {
  std::string line;
  int status;
};

// Every failure says what it was in the library's words, never where in the library it happened.
Ending follow(const std::string& host, const std::string& port, const std::string& authority,
              const std::string& target, std::string_view token) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  websocket::stream<asio::ip::tcp::socket> ws(io);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return {"cannot resolve " + host + ": " + ec.message(), 1};
  asio::connect(ws.next_layer(), endpoints, ec);
  if (ec) return {"cannot connect to " + authority + ": " + ec.message(), 1};

  websocket::response_type response;
  ws.handshake(response, authority, target, ec);
  if (ec == websocket::error::upgrade_declined) {
    return {"the server refused the upgrade: HTTP " + std::to_string(response.result_int()) + " " +
                std::string(response.reason()),
            1};
  }
  if (ec) return {"the WebSocket handshake failed: " + ec.message(), 1};

  ws.text(true);
  ws.write(asio::buffer(R"({"authorization":"Bearer )" + json_escaped(token) + "\"}"), ec);
  if (ec) return {"cannot send the token: " + ec.message(), 1};
  bool relayed = false;  // a message came: the token and the id were taken
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) {
      const websocket::close_reason& reason = ws.reason();
      if (reason.code == websocket::close_code::none) return {"closed by the server (no close code)", 0};
      if (reason.code == websocket::close_code::going_away) {
        return {"the server went away (close code 1001: it is stopping); connect again to go on following the stream", 0};
      }
      std::string line = "closed by the server: code " + std::to_string(reason.code);
      if (!reason.reason.empty()) line += ", reason \"" + std::string(reason.reason.data(), reason.reason.size()) + "\"";
      return {line, 0};
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout) {
      // Only the missing Close is known. A stream ends so when the token or the id is refused,
      // which happens before any message, and when the server stops at once, at any time.
      if (relayed) return {"the connection ended without a Close frame (as it does when the server stops at once)", 1};
      return {"the connection ended without a Close frame before any message (as it does when the token or the id "
              "is refused, or when the server stops at once)",
              1};
    }
    if (ec) return {"the stream failed: " + ec.message(), 1};
    std::cout << beast::buffers_to_string(buffer.data()) << std::endl;
    relayed = true;
  }
}

constexpr std::string_view kUsage =
    "usage: vantor-watch-metrics ws://HOST:PORT/v1/{devices|facilities|teams|users}/ID/metricsStream TOKEN\n"
    "\n"
    "Follows one metrics stream: sends the token, prints each message on a line of its own and ends\n"
    "when the server closes the stream, with one line on standard error that says how. Exit status:\n"
    "0 after a Close frame, 1 for any failure, 2 for a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (argc != 3) {
    std::cerr << kUsage;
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

  const Ending ending = follow(host, port, authority, target, argv[2]);
  std::cerr << "vantor-watch-metrics: " << ending.line << "\n";
  return ending.status;
}
