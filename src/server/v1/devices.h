// The devices resource, /v1/devices: list, read, create, update and delete the user service's
// devices.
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
class Device;
class DeviceFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::devices {

// The submitted device of a create or an update; a member not given (or null) is absent. The
// member order is the element order of the record's array form.
struct SubmittedDevice {
  std::optional<std::string> id{};
  std::optional<std::string> asset_tag{};
  std::optional<std::string> description{};
  std::optional<std::string> facility_id{};
  std::optional<std::string> manufacturer{};
  std::optional<std::string> model{};
  std::optional<std::string> name{};
  std::optional<std::string> owner_account_id{};
  std::optional<std::string> owner_team_id{};
  std::optional<std::string> serial_number{};
  std::optional<std::vector<std::string>> tag_ids{};
  std::optional<std::string> uuid{};
};

// The request document: {"device":{...}}, or its array forms.
struct SubmittedDeviceWrapper {
  SubmittedDevice device;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, SubmittedDeviceWrapper& document);

// The Device the record describes: id and name default to the empty text, the optional texts
// keep the difference between absent and empty, the tag ids keep their order, and a given
// "ownerTeamId" (also empty) wins over "ownerAccountId". Nothing else is set.
user::v1::Device to_device(SubmittedDevice record);

// The filter of the list: the "filter[...]" keys of the device fields, "filter[ids]" and
// "filter[tags]" split at ",". Never fails.
user::v1::DeviceFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);
boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedDeviceWrapper> body,
                                           http::Request& request);
boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedDeviceWrapper> body,
                                          http::Request& request);
boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request);

}  // namespace vantor::server::v1::devices
