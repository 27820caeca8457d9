// The invites resource, /v1/invites: list, read, create and delete the user service's invites.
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
class Invite;
class InviteFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::invites {

// The submitted invite of a creation; a member not given (or null) is empty. "type" is required.
struct SubmittedInvite {
  std::optional<std::string> description{};
  std::optional<std::string> recipient_email{};
  std::string type{};
  std::optional<std::string> team_id{};
};

// The request document: {"invite":{...}}, or its array forms.
struct SubmittedInviteWrapper {
  SubmittedInvite invite;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedInviteWrapper& document);

// The Invite the record describes: its type by exact name ("JoinATeam"; every other text is
// Unknown), its description, recipient and team as given; no id, no owner, no audit fields. The
// team is carried over because an invite to join a team is of no use without the team.
user::v1::Invite to_invite(SubmittedInvite record);

// The filter of the list: "filter[createdBy]", "filter[recipientEmail]" and "filter[team]"; the
// type is never set. Never fails.
user::v1::InviteFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedInviteWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::invites
