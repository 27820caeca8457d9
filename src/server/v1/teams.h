// The teams resource, /v1/teams: list, read, create, update and delete the user service's teams.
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
#include <vector>

namespace vantor::user::v1 {
class Team;
class TeamFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::teams {

// The submitted team of a create or an update; a member not given (or null) is empty.
struct SubmittedTeam {
  std::optional<std::string> id{};
  std::optional<std::string> description{};
  std::optional<std::vector<std::string>> member_account_ids{};
  std::optional<std::string> name{};
  std::optional<std::string> owner_account_id{};
  std::optional<std::string> owner_team_id{};  // read, then dropped: a team has no team owner
};

// The request document: {"team":{...}}, or its array forms.
struct SubmittedTeamWrapper {
  SubmittedTeam team;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedTeamWrapper& document);

// The Team the record describes: id and name default to the empty text, the owner is an account
// owner when "ownerAccountId" is given (also empty), and nothing else is set.
user::v1::Team to_team(SubmittedTeam record);

// The filter of the list: "filter[id]", "filter[name]" and "filter[ownerAccount]". Never fails.
user::v1::TeamFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedTeamWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedTeamWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::teams
