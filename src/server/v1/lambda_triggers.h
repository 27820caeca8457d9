// The lambda triggers resource, /v1/lambdaTriggers: list, read, create, update and delete the
// user service's lambda triggers, named Lua scripts.
#pragma once

#include "codec/json_reader.h"
#include "server/v1/error.h"
#include "server/http/body/json_body.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vantor::user::v1 {
class LambdaTrigger;
class LambdaTriggerFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::lambda_triggers {

// The submitted trigger of a create or an update; a member not given (or null) is absent. A
// trigger takes no owner: the owner keys are skipped like any unknown key. The member order is
// the element order of the array form.
struct SubmittedLambdaTrigger {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> script{};
  std::optional<std::string> script_content_type{};
};

// The request document: {"lambdaTrigger":{...}}, or its array forms.
struct SubmittedLambdaTriggerWrapper {
  SubmittedLambdaTrigger lambda_trigger;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader,
                             SubmittedLambdaTriggerWrapper& document);

// The LambdaTrigger the record describes: id and name default to the empty text, description
// and script keep the difference between absent and empty. Triggers are Lua scripts: the
// submitted script content type is looked up by its exact name, and any text that names no
// type (every text but "Lua") falls back to Lua, so none is refused. No owner, no audit fields.
user::v1::LambdaTrigger to_lambda_trigger(SubmittedLambdaTrigger record);

// The filter of the list: "filter[ownerTeam]" and "filter[ownerAccount]". Never fails.
user::v1::LambdaTriggerFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedLambdaTriggerWrapper> body,
                                           http::Request& request);
// The path id replaces the body's; the trace record reads "put()", without the id.
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedLambdaTriggerWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::lambda_triggers
