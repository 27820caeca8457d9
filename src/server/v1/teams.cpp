/*
 * Serves the team routes by handing the Teams descriptor to the generic resource templates for
 * listing, reading, updating and deleting; only creation is written out here. The JSON records let
 * read_json fill a SubmittedTeamWrapper, which to_team turns into a Team message, and
 * Teams::convert offers that same conversion to the templates. post first asks the user service
 * for the caller's own account, then makes the caller owner and member before the request goes to
 * the shared validate-and-write step.
 */
#include "server/v1/teams.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

#include <algorithm>

namespace vantor::server::v1::teams {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::Team;
using user::v1::TeamFilter;

// Maps each JSON key onto a SubmittedTeam field; "ownerTeamId" is read into owner_team_id, but
// to_team never copies that field, so it has no effect on the Team.
constexpr auto kSubmittedTeam = json::record<SubmittedTeam>(
    "SubmittedTeam", json::member<&SubmittedTeam::id>("id"),
    json::member<&SubmittedTeam::description>("description"),
    json::member<&SubmittedTeam::member_account_ids>("memberAccountIds"),
    json::member<&SubmittedTeam::name>("name"),
    json::member<&SubmittedTeam::owner_account_id>("ownerAccountId"),
    json::member<&SubmittedTeam::owner_team_id>("ownerTeamId"));

// The body must nest the team under "team"; the inner object is read with kSubmittedTeam.
constexpr auto kSubmittedTeamWrapper = json::record<SubmittedTeamWrapper>(
    "SubmittedTeamWrapper",
    json::record_member<&SubmittedTeamWrapper::team, kSubmittedTeam>("team"));

// Descriptor the resource templates read: item and body types, log target, document keys, client
// calls, reply accessors and filter keys.
struct Teams {
  using Item = Team;
  using Body = SubmittedTeamWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::teams"};
  static constexpr resource::DocumentKeys kKeys{"team", "teams"};
  static constexpr auto kFind = &UserClient::find_team;
  static constexpr auto kFindMany = &UserClient::find_many_teams;
  static constexpr auto kValidate = &UserClient::validate_team;
  static constexpr auto kCreate = &UserClient::create_team;
  static constexpr auto kUpdate = &UserClient::update_team;
  static constexpr auto kDelete = &UserClient::delete_team;
  // Yields nullptr when the reply has no team set, so whoever uses it must check before
  // dereferencing.
  static const Item* item(const auto& reply) { return reply.has_team() ? &reply.team() : nullptr; }
  static Item* slot(auto& request) { return request.mutable_team(); }
  static const auto& items(const auto& reply) { return reply.teams(); }
  static constexpr auto kQuery = resource::QueryStart::kAsIs;
  // Only these three query keys fill TeamFilter; each sets one text field through its mutable
  // accessor.
  static constexpr resource::FilterKey<TeamFilter> kFilter[] = {
      resource::text_key("filter[id]", &TeamFilter::mutable_id),
      resource::text_key("filter[name]", &TeamFilter::mutable_name),
      resource::text_key("filter[ownerAccount]", &TeamFilter::mutable_owner_account),
  };
  // Consumes the body: the nested record is moved out into to_team.
  static Item convert(Body&& body) { return to_team(std::move(body.team)); }
};

// A team created by the caller is owned by the caller unless the record names an owner, and
// always has the caller among its members.
void make_caller_owner_and_member(Team& team, const std::string& caller) {
  // The owner is filled only while the oneof owner is unset; a record with "ownerAccountId", even
  // an empty one, keeps its owner. Example: no owner given, caller "a1", so owner_account_id
  // becomes "a1".
  if (team.owner_case() == Team::OWNER_NOT_SET) team.set_owner_account_id(caller);
  const auto& members = team.member_account_ids();
  // A linear scan keeps the caller from being listed twice: members ["b"] with caller "a" become
  // ["b","a"], while ["a"] stays ["a"].
  if (std::find(members.begin(), members.end(), caller) == members.end()) {
    team.add_member_account_ids(caller);
  }
}

// A lookup of the caller that did not reach the user service, or found it down, says nothing about
// the caller's credentials: it is answered as every other route answers it, so that a client does
// not log its user out during an outage.
bool service_unreachable(const grpc::Status& status) {
  // A call that got no answer counts as unreachable whatever its status code is.
  return status.code == grpc::StatusCode::kUnavailable || status.unanswered;
}

}  // namespace

bool read_json(json::Reader& reader, SubmittedTeamWrapper& document) {
  // Returns false when the body does not match the wrapper record.
  return json::read_record(reader, kSubmittedTeamWrapper, document);
}

Team to_team(SubmittedTeam record) {
  Team team;
  // Each field is set only when present, so an absent one keeps the protobuf default, such as an
  // empty id.
  if (record.id) team.set_id(std::move(*record.id));
  if (record.name) team.set_name(std::move(*record.name));
  if (record.description) team.set_description(std::move(*record.description));
  if (record.member_account_ids) {
    // The submitted ids are moved into the repeated field, emptying the record's vector.
    resource::move_texts(*record.member_account_ids, *team.mutable_member_account_ids());
  }
  if (record.owner_account_id) team.set_owner_account_id(std::move(*record.owner_account_id));
  return team;
}

TeamFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Teams>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Teams>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<Teams>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedTeamWrapper> body,
                                          http::Request& request) {
  return resource::put<Teams>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<Teams>(std::move(id), state, request);
}

// A creation first asks who the caller is; a caller the user service does not name is not
// authenticated, whatever else the lookup's status said.
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedTeamWrapper> body,
                                           http::Request& request) {
  resource::trace(Teams::kLog, "post");
  auto client = resource::open_client(state, request);
  // A failure to open the client is returned as that failure's own reply.
  if (!client) co_return std::move(client).error();
  user::v1::FindAccountRequest me;
  // "me" asks the user service for the caller's own account.
  me.set_id("me");
  auto account = co_await client->find_account(me);
  // Only an unreachable service is reported as a call error; every other failed lookup falls
  // through to the 401 below.
  if (!account && service_unreachable(account.status())) co_return call_error(std::move(account));
  if (!account || !account->has_account()) co_return http::Reply::empty(401);

  user::v1::CreateTeamRequest create;
  // The team is edited in place inside the request, so no copy has to be put back.
  Team& team = *create.mutable_team();
  team = to_team(std::move(body.value.team));
  // Must come after to_team, because the assignment above replaces the whole team.
  make_caller_owner_and_member(team, account->account().id());
  // The prepared request goes to validate_and_write, with Teams::kCreate as the write call.
  co_return co_await resource::validate_and_write<Teams, Teams::kCreate>(*client, create);
}

}  // namespace vantor::server::v1::teams
