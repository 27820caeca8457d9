/*
 * Serves the facilities resource. A JSON record describes the submitted facility, to_facility
 * turns it into the user service's Facility, and the Facilities traits give the generic resource
 * handlers their UserClient calls, document keys and filter keys. Each exported handler forwards
 * its arguments unchanged to the resource template of the same name. Create and update share the
 * one conversion through Facilities::convert.
 */
#include "server/v1/facilities.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::facilities {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::Facility;
using user::v1::FacilityFilter;

// Kept in SubmittedFacility's member order; childFacilityIds is an optional list of strings, and
// every other member is an optional string.
constexpr auto kSubmittedFacility = json::record<SubmittedFacility>(
    "SubmittedFacility", json::member<&SubmittedFacility::id>("id"),
    json::member<&SubmittedFacility::child_facility_ids>("childFacilityIds"),
    json::member<&SubmittedFacility::description>("description"),
    json::member<&SubmittedFacility::name>("name"),
    json::member<&SubmittedFacility::owner_account_id>("ownerAccountId"),
    json::member<&SubmittedFacility::owner_team_id>("ownerTeamId"),
    json::member<&SubmittedFacility::parent_facility_id>("parentFacilityId"));

constexpr auto kSubmittedFacilityWrapper = json::record<SubmittedFacilityWrapper>(
    "SubmittedFacilityWrapper",
    json::record_member<&SubmittedFacilityWrapper::facility, kSubmittedFacility>("facility"));

// Traits for resource's templates, with all six UserClient calls. item yields null when a reply
// carries no facility, and slot returns the request's mutable facility.
struct Facilities {
  using Item = Facility;
  using Body = SubmittedFacilityWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::facilities"};
  static constexpr resource::DocumentKeys kKeys{"facility", "facilities"};
  static constexpr auto kFind = &UserClient::find_facility;
  static constexpr auto kFindMany = &UserClient::find_many_facilities;
  static constexpr auto kValidate = &UserClient::validate_facility;
  static constexpr auto kCreate = &UserClient::create_facility;
  static constexpr auto kUpdate = &UserClient::update_facility;
  static constexpr auto kDelete = &UserClient::delete_facility;
  static const Item* item(const auto& reply) {
    return reply.has_facility() ? &reply.facility() : nullptr;
  }
  static Item* slot(auto& request) { return request.mutable_facility(); }
  static const auto& items(const auto& reply) { return reply.facilities(); }
  static constexpr auto kQuery = resource::QueryStart::kSkipQuestionMark;
  // Three text keys, each filling one filter field; unlike devices, there is no id, name or list
  // key.
  static constexpr resource::FilterKey<FacilityFilter> kFilter[] = {
      resource::text_key("filter[createdBy]", &FacilityFilter::mutable_created_by),
      resource::text_key("filter[ownerTeam]", &FacilityFilter::mutable_owner_team),
      resource::text_key("filter[ownerAccount]", &FacilityFilter::mutable_owner_account),
  };
  // Unwraps the body and delegates to to_facility.
  static Item convert(Body&& body) { return to_facility(std::move(body.facility)); }
};

}  // namespace

bool read_json(json::Reader& reader, SubmittedFacilityWrapper& document) {
  return json::read_record(reader, kSubmittedFacilityWrapper, document);
}

// The record is taken by value so given strings and the child list are moved into the message; an
// absent member leaves its field unset.
Facility to_facility(SubmittedFacility record) {
  Facility facility;
  if (record.id) facility.set_id(std::move(*record.id));
  if (record.name) facility.set_name(std::move(*record.name));
  if (record.description) facility.set_description(std::move(*record.description));
  if (record.parent_facility_id) {
    facility.set_parent_facility_id(std::move(*record.parent_facility_id));
  }
  // The whole child list is moved over in order, so ["b","a"] stays b then a.
  if (record.child_facility_ids) {
    resource::move_texts(*record.child_facility_ids, *facility.mutable_child_facility_ids());
  }
  // Both owner ids go to set_owner at once, and a given ownerTeamId wins even when empty. So
  // {"ownerTeamId":"t","ownerAccountId":"a"} makes team t the owner and drops account a.
  resource::set_owner(facility, record.owner_team_id, record.owner_account_id);
  return facility;
}

FacilityFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Facilities>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Facilities>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<Facilities>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedFacilityWrapper> body,
                                           http::Request& request) {
  return resource::post<Facilities>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedFacilityWrapper> body,
                                          http::Request& request) {
  return resource::put<Facilities>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<Facilities>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::facilities
