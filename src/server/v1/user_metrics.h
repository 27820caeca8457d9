// The live metrics of one user, GET /v1/users/{id}/metricsStream: a WebSocket relaying the user
// service's StreamAccountMetrics stream (see metrics_relay.h).
#pragma once

#include "server/http/extract/path_id.h"
#include "server/http/reply.h"
#include "server/http/request.h"
#include "server/http/ws/websocket.h"
#include "server/v1/routes.h"
#include "server/v1/ws_common.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vantor::server::v1::user_metrics {

boost::asio::awaitable<http::Reply> get_ws(http::extract::PathId id, const AppState& state, http::Request& request);

// The connection task of one accepted WebSocket.
boost::asio::awaitable<void> handler(http::ws::Sender sender, http::ws::MessageStream messages, AppState state,
                                     std::string id, const Clock& clock = Clock::steady());

}  // namespace vantor::server::v1::user_metrics
