// The linked accounts resource, /v1/linkedAccounts: list, read, create, update and delete the
// user service's records of accounts at outside providers. The request document is the reply
// document itself, {"linkedAccount":{...}}: the LinkedAccount is read from its JSON form and sent
// as the client wrote it.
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
class LinkedAccountFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::linked_accounts {

// {"linkedAccount":{...}}, or [{...}]; defined where the LinkedAccount message is.
struct JsonLinkedAccount;
[[nodiscard]] bool read_json(codec::json::Reader& reader, JsonLinkedAccount& document);

// The filter of the list: "filter[createdBy]", "filter[identityProvider]" (passed on as text) and
// "filter[user]". Never fails.
user::v1::LinkedAccountFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<JsonLinkedAccount> body,
                                           http::Request& request);
// PUT /v1/linkedAccounts: the id is the body's.
boost::asio::awaitable<HandlerResult> put(const AppState& state, http::body::Json<JsonLinkedAccount> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::linked_accounts

// The route handlers that extract a JsonLinkedAccount are compiled with linked_accounts.cpp, so
// that the route table does not need the message classes.
extern template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::linked_accounts::post>(
    vantor::server::http::Request&);
extern template boost::asio::awaitable<vantor::server::http::Reply>
vantor::server::http::extract::handler<&vantor::server::v1::linked_accounts::put>(
    vantor::server::http::Request&);
