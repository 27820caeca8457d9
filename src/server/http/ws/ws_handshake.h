// The server side of the WebSocket opening handshake (RFC 6455): the checks of the upgrade request,
// in a fixed order with a reason phrase for each refusal, and the accept key of the 101 reply.
#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace vantor::server::http::ws {

inline constexpr std::string_view kNoUpgradeHeader = "No WebSocket Upgrade header found";
inline constexpr std::string_view kNoConnectionUpgrade = "No Connection upgrade";
inline constexpr std::string_view kNoVersionHeader = "WebSocket version header is required";
inline constexpr std::string_view kUnsupportedVersion = "Unsupported WebSocket version";
inline constexpr std::string_view kNoKeyHeader = "Handshake error";

// A refused handshake: answered with this status and reason phrase and an empty body.
struct Refusal {
  unsigned status;
  std::string_view reason;
};

// The handshake may go on: the value of Sec-WebSocket-Accept for the 101 reply.
struct Accepted {
  std::string accept_key;
};

// The checks, in this order: an Upgrade field whose value contains "websocket" and a Connection
// field whose value contains "upgrade" (any case, anywhere in the value: the clients we serve
// send these words in lists and in odd cases), a Sec-WebSocket-Version of "13", "8" or "7", and a
// Sec-WebSocket-Key. The key is taken as it is sent; the client checks the answer.
std::variant<Accepted, Refusal> check_handshake(const boost::beast::http::fields& head);

// base64(SHA-1(key + the protocol's GUID)).
std::string accept_key(std::string_view key);

// The head of the 101 reply ("Upgrade: websocket", "Connection: Upgrade", the accept key; no
// subprotocol, no extension) and of a refusal (empty body, closes the connection).
std::string switching_protocols_head(std::string_view accept);
std::string refusal_head(const Refusal& refusal);

}  // namespace vantor::server::http::ws
