// The lambdas resource, /v1/lambdas: list, read, create, update and delete the user service's
// lambdas, scripts in Lua or JavaScript with the devices they run at.
#pragma once

#include "codec/json_reader.h"
#include "server/v1/error.h"
#include "server/http/body/json_body.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/v1/routes.h"
#include "vantor/user/v1/user.json.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vantor::user::v1 {
class LambdaFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::lambdas {

// Where a submitted lambda runs. "allDevices" and "devicesWithTagIds" count as given for any
// value but null; "devicesWithTagIds" is read (so its duplicates and array position are checked)
// but decides nothing. The member order is the element order of the array form.
struct SubmittedLambdaRunAt {
  bool all_devices = false;
  bool devices_with_tag_ids = false;
  std::optional<std::string> device_id{};
  std::optional<std::vector<std::string>> tag_ids{};
};

// The submitted lambda of a create or an update; a member not given (or null) is absent. The
// script content type is read by name ("None", "Lua", "JavaScript") or by the numbers 0 to 2.
// "owner" is accepted and means nothing. The member order is the element order of the array form.
struct SubmittedLambda {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::optional<std::string> trigger_id{};
  std::optional<std::string> chained_lambda_id{};
  std::optional<std::string> script{};
  std::optional<user::v1::Lambda_ScriptContentType> script_content_type{};
  std::optional<std::string> description{};
  std::optional<std::string> owner_account_id{};
  std::optional<std::string> owner_team_id{};
  std::optional<SubmittedLambdaRunAt> run_at{};
  std::optional<std::vector<std::string>> file_info_ids{};
  std::optional<std::string> owner{};
};

// The request document: {"lambda":{...}}, or its array forms.
struct SubmittedLambdaWrapper {
  SubmittedLambda lambda;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedLambdaWrapper& document);

// The Lambda the record describes: id, name and script default to the empty text, the optional
// texts keep the difference between absent and empty, an absent script content type is Lua.
// A given "runAt" runs at all devices, else at the device given, else at the tagged devices,
// else nowhere. A given "ownerTeamId" (also empty) wins over "ownerAccountId". No modules, no
// audit fields.
user::v1::Lambda to_lambda(SubmittedLambda record);

// The filter of the list: "filter[name]", "filter[trigger]", "filter[ownerTeam]" and
// "filter[ownerAccount]". Never fails.
user::v1::LambdaFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedLambdaWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedLambdaWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::lambdas
