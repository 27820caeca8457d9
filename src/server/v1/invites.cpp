/*
 * Binds the invite routes to the shared resource templates. The Invites traits name the item and
 * body types, the log target, the document keys, the user client's find, list, validate, create
 * and delete calls, and the three query filter keys. Each public handler forwards to the matching
 * template. The JSON record descriptions decode the body into SubmittedInviteWrapper, and
 * to_invite turns it into the Invite that is sent on. The traits define no update call, and this
 * file has no put handler.
 */
#include "server/v1/invites.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::invites {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::Invite;
using user::v1::InviteFilter;

// "type" maps onto a plain string rather than an optional one; the other three keys stay optional.
constexpr auto kSubmittedInvite = json::record<SubmittedInvite>(
    "SubmittedInvite", json::member<&SubmittedInvite::description>("description"),
    json::member<&SubmittedInvite::recipient_email>("recipientEmail"),
    json::member<&SubmittedInvite::type>("type"),
    json::member<&SubmittedInvite::team_id>("teamId"));

constexpr auto kSubmittedInviteWrapper = json::record<SubmittedInviteWrapper>(
    "SubmittedInviteWrapper",
    json::record_member<&SubmittedInviteWrapper::invite, kSubmittedInvite>("invite"));

// Stateless traits for the resource templates. Compared with FileGroups, they lack kUpdate but add
// kQuery and kFilter.
struct Invites {
  using Item = Invite;
  using Body = SubmittedInviteWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::invites"};
  static constexpr resource::DocumentKeys kKeys{"invite", "invites"};
  static constexpr auto kFind = &UserClient::find_invite;
  static constexpr auto kFindMany = &UserClient::find_many_invites;
  static constexpr auto kValidate = &UserClient::validate_invite;
  static constexpr auto kCreate = &UserClient::create_invite;
  static constexpr auto kDelete = &UserClient::delete_invite;
  static const Item* item(const auto& reply) { return reply.has_invite() ? &reply.invite() : nullptr; }
  static Item* slot(auto& request) { return request.mutable_invite(); }
  static const auto& items(const auto& reply) { return reply.invites(); }
  static constexpr auto kQuery = resource::QueryStart::kAsIs;
  // Each entry pairs a query key with the filter's mutable accessor for the text it sets. Only
  // these three keys are read.
  static constexpr resource::FilterKey<InviteFilter> kFilter[] = {
      resource::text_key("filter[createdBy]", &InviteFilter::mutable_created_by),
      resource::text_key("filter[recipientEmail]", &InviteFilter::mutable_recipient_email),
      resource::text_key("filter[team]", &InviteFilter::mutable_team),
  };
  static Item convert(Body&& body) { return to_invite(std::move(body.invite)); }
};

}  // namespace

bool read_json(json::Reader& reader, SubmittedInviteWrapper& document) {
  return json::read_record(reader, kSubmittedInviteWrapper, document);
}

// Type_Parse matches the enum's exact value names. For example, "JoinATeam" is set, while
// "joinateam" fails to parse, so set_type is skipped and the field keeps its default. The local
// type's starting value is therefore never stored.
Invite to_invite(SubmittedInvite record) {
  Invite invite;
  Invite::Type type = Invite::Unknown;
  if (Invite::Type_Parse(record.type, &type)) invite.set_type(type);
  // Only given members are copied; no id or owner is taken from the body.
  if (record.description) invite.set_description(std::move(*record.description));
  if (record.recipient_email) invite.set_recipient_email(std::move(*record.recipient_email));
  if (record.team_id) invite.set_team_id(std::move(*record.team_id));
  return invite;
}

InviteFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Invites>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Invites>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<Invites>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedInviteWrapper> body,
                                           http::Request& request) {
  return resource::post<Invites>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<Invites>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::invites
