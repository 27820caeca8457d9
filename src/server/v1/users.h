// The users resource, /v1/users: read access to the user service's accounts.
#pragma once

#include "server/v1/error.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

namespace vantor::user::v1 {
class AccountFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::users {

// The filter of the list: "filter[email]" only. Never fails.
user::v1::AccountFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
// The id is passed on as it is: "me" is the caller's own account only to the user service.
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);

}  // namespace vantor::server::v1::users
