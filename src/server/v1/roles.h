// The roles resource, /v1/roles: list, read, create, update and delete the user service's roles.
// The request document is the reply document itself, {"role":{...}}: the Role is read from its
// JSON form and sent as the client wrote it.
#pragma once

#include "codec/json_reader.h"
#include "server/v1/error.h"
#include "server/http/extract/handler.h"
#include "server/http/body/json_body.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

namespace vantor::user::v1 {
class RoleFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::roles {

// {"role":{...}}, or [{...}]; defined where the Role message is (roles.cpp).
struct JsonRole;
[[nodiscard]] bool read_json(codec::json::Reader& reader, JsonRole& document);

// Always the empty filter: the list reads no query key.
user::v1::RoleFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state, http::body::Json<JsonRole> body,
                                           http::Request& request);
// PUT /v1/roles: the id is the body's.
boost::asio::awaitable<HandlerResult> put(const AppState& state, http::body::Json<JsonRole> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::roles

// The route handlers that extract a JsonRole are compiled with roles.cpp, so that the route table
// does not need the message classes.
extern template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::roles::post>(vantor::server::http::Request&);
extern template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::roles::put>(vantor::server::http::Request&);
