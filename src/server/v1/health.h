// GET /v1/health: whether the user service answers.
#pragma once

#include "server/v1/error.h"

#include <boost/asio/awaitable.hpp>

namespace vantor::server::v1 {
struct AppState;
}

namespace vantor::server::v1::health {

// Noop on the plain channel (no authorization): 200 with an empty body, or the call's status.
boost::asio::awaitable<HandlerResult> get(const AppState& state);

}  // namespace vantor::server::v1::health
