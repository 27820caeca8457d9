/*
 * Serves the devices resource. A JSON record describes the submitted device, to_device turns it
 * into the user service's Device, and the Devices traits tell the generic resource handlers which
 * UserClient calls, document keys and filter keys to use. Each exported handler forwards its
 * arguments unchanged to the resource template of the same name. POST and PUT both reach the
 * message through Devices::convert, so one conversion serves both create and update.
 */
#include "server/v1/devices.h"

#include "codec/json_record.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::devices {
namespace {

namespace json = codec::json;
using grpc::UserClient;
using user::v1::Device;
using user::v1::DeviceFilter;

// Listed in the same order as SubmittedDevice's members, so a change to one needs the same change
// to the other.
constexpr auto kSubmittedDevice = json::record<SubmittedDevice>(
    "SubmittedDevice", json::member<&SubmittedDevice::id>("id"),
    json::member<&SubmittedDevice::asset_tag>("assetTag"),
    json::member<&SubmittedDevice::description>("description"),
    json::member<&SubmittedDevice::facility_id>("facilityId"),
    json::member<&SubmittedDevice::manufacturer>("manufacturer"),
    json::member<&SubmittedDevice::model>("model"),
    json::member<&SubmittedDevice::name>("name"),
    json::member<&SubmittedDevice::owner_account_id>("ownerAccountId"),
    json::member<&SubmittedDevice::owner_team_id>("ownerTeamId"),
    json::member<&SubmittedDevice::serial_number>("serialNumber"),
    json::member<&SubmittedDevice::tag_ids>("tagIds"),
    json::member<&SubmittedDevice::uuid>("uuid"));

constexpr auto kSubmittedDeviceWrapper = json::record<SubmittedDeviceWrapper>(
    "SubmittedDeviceWrapper",
    json::record_member<&SubmittedDeviceWrapper::device, kSubmittedDevice>("device"));

// Traits for resource's templates: the log target, the document keys, the six UserClient calls
// including update, and accessors for the device in replies and requests. item gives null when a
// reply has no device.
struct Devices {
  using Item = Device;
  using Body = SubmittedDeviceWrapper;
  static constexpr log::Target kLog{"vantor_rest_server::v1::devices"};
  static constexpr resource::DocumentKeys kKeys{"device", "devices"};
  static constexpr auto kFind = &UserClient::find_device;
  static constexpr auto kFindMany = &UserClient::find_many_devices;
  // The request's extra_flag stays false, so it never reaches the wire.
  static constexpr auto kValidate = &UserClient::validate_device;
  static constexpr auto kCreate = &UserClient::create_device;
  static constexpr auto kUpdate = &UserClient::update_device;
  static constexpr auto kDelete = &UserClient::delete_device;
  static const Item* item(const auto& reply) { return reply.has_device() ? &reply.device() : nullptr; }
  static Item* slot(auto& request) { return request.mutable_device(); }
  static const auto& items(const auto& reply) { return reply.devices(); }
  // Devices and facilities use kSkipQuestionMark where the API keys resource uses kAsIs; the
  // resource templates decide what each setting means.
  static constexpr auto kQuery = resource::QueryStart::kSkipQuestionMark;
  // Seven text keys each fill one filter field. filter[ids] and filter[tags] are list keys, so
  // filter[tags]=a,b adds the two tags a and b.
  static constexpr resource::FilterKey<DeviceFilter> kFilter[] = {
      resource::text_key("filter[assetTag]", &DeviceFilter::mutable_asset_tag),
      resource::text_key("filter[createdBy]", &DeviceFilter::mutable_created_by),
      resource::text_key("filter[id]", &DeviceFilter::mutable_id),
      resource::text_key("filter[name]", &DeviceFilter::mutable_name),
      resource::text_key("filter[ownerTeam]", &DeviceFilter::mutable_owner_team),
      resource::text_key("filter[ownerAccount]", &DeviceFilter::mutable_owner_account),
      resource::text_key("filter[serialNumber]", &DeviceFilter::mutable_serial_number),
      resource::list_key("filter[ids]", &DeviceFilter::mutable_ids),
      resource::list_key("filter[tags]", &DeviceFilter::mutable_tags),
  };
  // Unwraps the body and delegates to to_device, the one conversion for both create and update.
  static Item convert(Body&& body) { return to_device(std::move(body.device)); }
};

}  // namespace

bool read_json(json::Reader& reader, SubmittedDeviceWrapper& document) {
  return json::read_record(reader, kSubmittedDeviceWrapper, document);
}

// The record is taken by value so each given string is moved, not copied, into the message; a
// member left out is never set.
Device to_device(SubmittedDevice record) {
  Device device;
  if (record.id) device.set_id(std::move(*record.id));
  if (record.name) device.set_name(std::move(*record.name));
  if (record.description) device.set_description(std::move(*record.description));
  if (record.asset_tag) device.set_asset_tag(std::move(*record.asset_tag));
  if (record.manufacturer) device.set_manufacturer(std::move(*record.manufacturer));
  if (record.model) device.set_model(std::move(*record.model));
  if (record.serial_number) device.set_serial_number(std::move(*record.serial_number));
  if (record.uuid) device.set_uuid(std::move(*record.uuid));
  if (record.facility_id) device.set_facility_id(std::move(*record.facility_id));
  if (record.tag_ids) resource::move_texts(*record.tag_ids, *device.mutable_tag_ids());
  // Both owner fields go to set_owner together because they exclude each other. With
  // {"ownerTeamId":"","ownerAccountId":"a"}, the device is owned by the empty team, not by account
  // a.
  resource::set_owner(device, record.owner_team_id, record.owner_account_id);
  return device;
}

DeviceFilter parse_filter(const http::Request& request) {
  return resource::parse_filter<Devices>(request);
}

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request) {
  return resource::get_many<Devices>(state, request);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<Devices>(std::move(id), state, request);
}

boost::asio::awaitable<HandlerResult> post(const AppState& state,
                                           http::body::Json<SubmittedDeviceWrapper> body,
                                           http::Request& request) {
  return resource::post<Devices>(state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> put(http::extract::PathId id, const AppState& state,
                                          http::body::Json<SubmittedDeviceWrapper> body,
                                          http::Request& request) {
  return resource::put<Devices>(std::move(id), state, std::move(body), request);
}

boost::asio::awaitable<HandlerResult> delete_(http::extract::PathId id, const AppState& state,
                                              http::Request& request) {
  return resource::delete_<Devices>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::devices
