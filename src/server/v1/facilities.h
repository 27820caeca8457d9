// The facilities resource, /v1/facilities: list, read, create, update and delete the user
// service's facilities.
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
class Facility;
class FacilityFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::facilities {

// The submitted facility of a create or an update; a member not given (or null) is absent. The
// member order is the element order of the record's array form.
struct SubmittedFacility {
  std::optional<std::string> id{};
  std::optional<std::vector<std::string>> child_facility_ids{};
  std::optional<std::string> description{};
  std::optional<std::string> name{};
  std::optional<std::string> owner_account_id{};
  std::optional<std::string> owner_team_id{};
  std::optional<std::string> parent_facility_id{};
};

// The request document: {"facility":{...}}, or its array forms.
struct SubmittedFacilityWrapper {
  SubmittedFacility facility;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedFacilityWrapper& document);

// The Facility the record describes: id and name default to the empty text, description and
// parent keep the difference between absent and empty, the children keep their order, and a
// given "ownerTeamId" (also empty) wins over "ownerAccountId". Nothing else is set.
user::v1::Facility to_facility(SubmittedFacility record);

// The filter of the list: "filter[createdBy]", "filter[ownerTeam]" and "filter[ownerAccount]".
// Never fails.
user::v1::FacilityFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedFacilityWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedFacilityWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::facilities
