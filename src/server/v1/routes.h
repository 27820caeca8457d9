// The /v1 REST surface: the application data of a worker and every route of the server.
#pragma once

#include "grpc/channel.h"
#include "server/http/app.h"
#include "server/http/router.h"

namespace vantor::server::v1 {

// One worker's application data: its handle on the one channel to the user service. Handlers
// clone it for the client of each request.
struct AppState {
  grpc::Channel channel;
};

// The scope "/v1" with its 23 sub-scopes and 75 routes.
http::Scope new_scope();

// The application factory the server runs once on each worker: AppState holding a clone of
// `channel`, and new_scope() as the only service.
http::AppFactory app_factory(grpc::Channel channel);

}  // namespace vantor::server::v1
