// The /v1 REST surface: every route of the server, in registration order.
#pragma once

#include "server/http/router.h"

namespace vantor::server::v1 {

// The scope "/v1" with its 23 sub-scopes and 75 routes.
http::Scope new_scope();

}  // namespace vantor::server::v1
