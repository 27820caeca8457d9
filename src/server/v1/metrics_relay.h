// The one implementation behind the four metrics stream endpoints (devices, facilities, teams,
// users): the upgrade, the connection task and its relay. A module differs only in its user service
// call, its relayed message and its log target, given as a MetricsCall.
//
// The connection task: the bearer token from the client's first text message; the stream call with
// "Bearer <token>" as its authorization; then each reply message as one compact JSON text message,
// a Ping every 5 seconds, a Pong for each Ping of the client, until either side ends; then a Close.
// A client that has sent neither Ping nor Pong for more than 10 seconds is dropped. A failed
// handshake or a failed call closes the TCP connection without a Close frame. The client is watched
// while the stream opens, whatever it sends: one that leaves (or sends a Close) abandons the opening
// and is closed as during the relay; its Pings meanwhile get one Pong, with the latest one's payload,
// once the stream has opened.
#pragma once

#include "grpc/user_client.h"
#include "server/http/reply.h"
#include "server/http/ws/websocket.h"
#include "log/log.h"
#include "server/v1/routes.h"
#include "server/v1/ws_common.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vantor::server::v1 {

inline constexpr std::chrono::seconds kHeartbeatInterval{5};
inline constexpr std::chrono::seconds kClientTimeout{10};
inline constexpr float kCadence = 0.2F;

inline constexpr std::string_view kFailedRequesting = "Failed requesting metrics: ";
inline constexpr std::string_view kHeartbeatTimeout = "client has not sent heartbeat in over 10s; disconnecting";
inline constexpr std::string_view kDisconnected = "Disconnected";

// A metrics stream as the relay reads it.
struct MetricsItem {
  enum class Kind : std::uint8_t { kMessage, kFailed, kEnd };
  Kind kind = Kind::kEnd;
  std::string json;  // a message's compact JSON form
};

class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  virtual boost::asio::awaitable<MetricsItem> next() = 0;
};

// One module's stream call.
struct MetricsCall {
  log::Target log;
  boost::asio::awaitable<grpc::Result<std::unique_ptr<MetricsSource>>> (*open)(grpc::UserClient& client,
                                                                                  std::string id);
};

// The upgrade handler of a module: the trace record "get_ws(<id>)", then the handshake; the
// connection task runs on the accepted connection.
http::Reply metrics_upgrade(const MetricsCall& call, const AppState& state, std::string id);

// The connection task (see the top of this file).
boost::asio::awaitable<void> run_metrics_connection(const MetricsCall& call, http::ws::Sender sender,
                                                    http::ws::MessageStream messages, AppState state,
                                                    std::string id, const Clock& clock);

// The reply stream of one stream operation, each message written as JSON. Instantiated by the
// modules, where the message classes are complete.
template <class Message>
class ReplySource final : public MetricsSource {
 public:
  explicit ReplySource(grpc::ReplyStream<Message> stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<MetricsItem> next() override {
    std::optional<grpc::Result<Message>> item = co_await stream_.next();
    if (!item) co_return MetricsItem{};
    if (!item->ok()) co_return MetricsItem{MetricsItem::Kind::kFailed, {}};
    MetricsItem message{MetricsItem::Kind::kMessage, {}};
    // The metrics messages hold nothing that has no JSON form, so the writer cannot fail.
    (void)write_json(**item, message.json);
    co_return message;
  }

 private:
  grpc::ReplyStream<Message> stream_;
};

// Opens a module's stream: the request's id is the path id unchanged, its cadence 0.2.
template <class Request, class Message, auto Operation>
boost::asio::awaitable<grpc::Result<std::unique_ptr<MetricsSource>>> open_metrics(grpc::UserClient& client,
                                                                                     std::string id) {
  Request request;
  request.set_id(std::move(id));
  request.set_cadence(kCadence);
  grpc::Result<grpc::ReplyStream<Message>> opened = co_await (client.*Operation)(request);
  if (!opened.ok()) co_return std::move(opened).status();
  co_return std::unique_ptr<MetricsSource>(std::make_unique<ReplySource<Message>>(std::move(*opened)));
}

}  // namespace vantor::server::v1
