// What the four metrics stream endpoints share to authenticate a WebSocket client: the first-message
// document AuthMsg, receive_bearer_token, and the clock their waits are measured with.
#pragma once

#include "codec/json_reader.h"
#include "server/v1/error.h"
#include "server/http/ws/websocket.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::server::v1 {

// The time source of a connection's waits (token wait, heartbeat). Tests put a clock of their own
// in its place so that minutes of heartbeats run in milliseconds.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes once now() has reached `when` (at once when it has); cancellable.
  virtual boost::asio::awaitable<void> sleep_until(time_point when) const = 0;

  // The monotonic clock of the machine.
  static const Clock& steady();
};

// The client's first text message: {"authorization":"Bearer <token>"}, or ["Bearer <token>"].
struct AuthMsg {
  std::string authorization;
};
// The key is required and may appear once; other keys are skipped with their values.
std::optional<codec::json::ReadError> read_auth_msg(std::string_view text, AuthMsg& message);

inline constexpr std::string_view kBearerPrefix = "Bearer ";

// How long a freshly upgraded connection may take to send its token. Without a limit, anyone could
// hold a connection and its buffers for ever without credentials; ignored items do not extend it.
// At the server's limit of open connections a connection waiting for its token is idle, and the
// longest-idle one makes room for a new connection before its wait has ended.
inline constexpr std::chrono::seconds kTokenWait{60};

// Waits for the client's first text message and returns the token after "Bearer " (nothing trimmed;
// it may be empty). A text message sent in fragments counts once it is whole (joined within the
// frame payload limit: a longer one closes the connection with 1009, message too big). Binary
// messages (fragmented or not), Pings and Pongs before it are consumed and ignored (a Ping is not
// answered). Fails with InvalidArgument and an empty message on a Close; with Internal and the
// error's text on a protocol error (a message too big among them); and with InvalidArgument when
// the text is no AuthMsg, lacks the prefix, the stream ends first (the server may close a connection
// that waits, see kTokenWait) or `deadline` passes first.
boost::asio::awaitable<Result<std::string>> receive_bearer_token(http::ws::MessageStream& messages,
                                                                 const Clock& clock,
                                                                 Clock::time_point deadline);

}  // namespace vantor::server::v1
