// Holds proto/vantor/user/v1/user.proto to the agreed schema of vantor.user.v1 through the
// generated descriptors: field numbers, names, types, presence, oneofs, JSON keys, enum values,
// reserved numbers and the calls of the service. The codec and the JSON writers are generated
// from these descriptors, so a slip here would silently change the wire or the JSON form.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "vantor/user/v1/user.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The trailing dot lets callers append a bare relative name, so "Account" becomes
// "vantor.user.v1.Account"; the EnumTest name generator also strips exactly this prefix, which is
// 15 characters long.
constexpr const char* kPackage = "vantor.user.v1.";

// Every lookup in the file goes through this pool. A message, enum or service missing from
// user.proto therefore comes back as nullptr, and each test asserts against that before
// dereferencing.
const google::protobuf::DescriptorPool* Pool() {
  // Naming a generated class keeps user.pb.cc linked and its file registered.
  return vantor::user::v1::Account::descriptor()->file()->pool();
}

// Takes a name relative to the package, with nested types joined by dots. For example,
// "LambdaRunAt.Device" becomes "vantor.user.v1.LambdaRunAt.Device". Returns nullptr when the pool
// has no such message.
const Descriptor* Message(const std::string& name) {
  // const char* plus std::string yields a std::string, so the concatenation needs no explicit
  // conversion.
  return Pool()->FindMessageTypeByName(kPackage + name);
}

// Gtest parameter names allow only letters, digits and underscores.
std::string TestName(std::string text) {
  // The dot of a nested name is replaced as well, so "LambdaRunAt.Device" with "_device_id"
  // appended turns into "LambdaRunAt_Device_device_id".
  for (char& c : text) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127, which a plain char
    // could pass as a negative value.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  // The string was taken by value, so the caller's text is untouched and the edited copy is
  // returned.
  return text;
}

// Collects the field numbers in declaration order, because field(i) follows the order of the
// .proto file. The result is not sorted, so NumbersTest also catches fields that were reordered; a
// message without fields yields an empty vector.
std::vector<int> Numbers(const Descriptor* d) {
  // Filled below with one entry per field, so its size always equals field_count().
  std::vector<int> numbers;
  // Reads only the message's own fields; nested messages are not visited.
  for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
  // Returned as built, so position i holds the number of the i-th declared field.
  return numbers;
}

// The first list is taken by value, so the caller's vector is copied before the second is
// appended. For example, Concat({1, 3}, kAuditAccountOwner) gives {1, 3, 1000, 1001, 1002, 1003,
// 1004, 1005, 1006}.
std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  // Appends b after a, keeping both orders, because the expected lists must match declaration
  // order exactly.
  a.insert(a.end(), b.begin(), b.end());
  // Returns the extended copy; b is never changed.
  return a;
}

// The numbers of the six audit fields, the same ones kAuditFields names one by one. Every resource
// message declares these after its own fields.
const std::vector<int> kAudit = {1000, 1001, 1002, 1003, 1004, 1005};
// Audit numbers plus 1006 for owner_account_id, the tail of resources that only an account can
// own.
const std::vector<int> kAuditAccountOwner = Concat(kAudit, {1006});
// Audit numbers plus 1006 and 1007, for resources owned by an account or a team. These three
// vectors are initialized in order of definition within this file, so they must stay above
// kNumbersCases, which reads them.
const std::vector<int> kAuditBothOwners = Concat(kAudit, {1006, 1007});

// ---------------------------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------------------------

enum class Presence {
  // Each value selects which descriptor checks the switch in MatchesSchema runs on the field.
  kPlain,     // proto3 scalar without presence
  kOptional,  // proto3 `optional` scalar
  kMessage,   // singular message field outside any oneof
  kList,      // repeated, not a map
  kMap,       // map<string, V>; `type` and `type_name` then describe V
  kOneof,     // member of the real oneof named in `oneof`
};

// One row per checked field. message and field locate the descriptor, and the other members are
// compared against it. The defaults let most rows leave out type_name and oneof; "" matches what
// TypeName returns for scalars.
struct FieldCase {
  // Passed to Message(), which prefixes kPackage.
  const char* message;  // relative to the package, nested types as "Outer.Inner"
  // The proto field name in snake_case, not the JSON key.
  const char* field;
  // Checked in both directions: by name to number and by number back to the same descriptor.
  int number;
  // For maps this is the type of the values, since the entry type is a message in every case.
  FieldDescriptor::Type type;
  Presence presence;
  // Compared with json_name(), which is the exact key the JSON writers emit; for example,
  // "linked_account_ids" becomes "linkedAccountIds".
  const char* json_name;
  // A full name including the package, for example "vantor.user.v1.LuaRocksModule", because
  // TypeName returns full names.
  const char* type_name = "";  // full name of the message or enum type, where there is one
  // Ignored unless presence is kOneof.
  const char* oneof = "";      // for Presence::kOneof
};

// Short aliases so that each table row fits on one line.
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kFloat = FieldDescriptor::TYPE_FLOAT;
constexpr auto kDouble = FieldDescriptor::TYPE_DOUBLE;
constexpr auto kMsg = FieldDescriptor::TYPE_MESSAGE;

using P = Presence;

// Not every field is listed. Audit fields are covered by ResourceTest, and fields left out here,
// such as Team's field 1, are covered only by number in NumbersTest. Each row becomes its own test
// named "<message>_<field>", so a row repeated with the same message and field would give two
// parameters the same name, which GoogleTest rejects.
const std::vector<FieldCase> kFieldCases = {
    // Account: optional texts, a Struct, lists; only an account owner.
    {"Account", "id", 1, kString, P::kPlain, "id"},
    {"Account", "name", 2, kString, P::kOptional, "name"},
    {"Account", "email", 3, kString, P::kOptional, "email"},
    {"Account", "metadata", 4, kMsg, P::kMessage, "metadata", "google.protobuf.Struct"},
    {"Account", "linked_account_ids", 5, kString, P::kList, "linkedAccountIds"},
    {"Account", "role_ids", 6, kString, P::kList, "roleIds"},
    {"Account", "tenant_id", 7, kString, P::kOptional, "tenantId"},
    {"Account", "owner_account_id", 1006, kString, P::kOneof, "ownerAccountId", "", "owner"},
    // Team: 1, 2, 3, then 5 to 9.
    {"Team", "name", 2, kString, P::kPlain, "name"},
    {"Team", "description", 3, kString, P::kOptional, "description"},
    {"Team", "device_ids", 5, kString, P::kList, "deviceIds"},
    {"Team", "facility_ids", 6, kString, P::kList, "facilityIds"},
    {"Team", "member_account_ids", 7, kString, P::kList, "memberAccountIds"},
    {"Team", "lambda_ids", 8, kString, P::kList, "lambdaIds"},
    {"Team", "lambda_trigger_ids", 9, kString, P::kList, "lambdaTriggerIds"},
    {"Team", "owner_account_id", 1006, kString, P::kOneof, "ownerAccountId", "", "owner"},
    // Role: both owners.
    {"Role", "display_name", 3, kString, P::kPlain, "displayName"},
    {"Role", "owner_account_id", 1006, kString, P::kOneof, "ownerAccountId", "", "owner"},
    {"Role", "owner_team_id", 1007, kString, P::kOneof, "ownerTeamId", "", "owner"},
    {"AccountFilter", "email", 1, kString, P::kOptional, "email"},
    {"TeamFilter", "id", 1, kString, P::kOptional, "id"},
    {"TeamFilter", "name", 2, kString, P::kOptional, "name"},
    {"TeamFilter", "owner_account", 3, kString, P::kOptional, "ownerAccount"},
    {"FindManyAccountsRequest", "filter", 1, kMsg, P::kMessage, "filter",
     "vantor.user.v1.AccountFilter"},
    {"FindManyAccountsRequest", "field_mask", 3, kMsg, P::kMessage, "fieldMask",
     "google.protobuf.FieldMask"},

    // Invites, API keys, linked accounts.
    {"Invite", "type", 2, kEnum, P::kPlain, "type", "vantor.user.v1.Invite.Type"},
    {"Invite", "description", 3, kString, P::kOptional, "description"},
    {"Invite", "recipient_email", 4, kString, P::kOptional, "recipientEmail"},
    {"Invite", "team_id", 5, kString, P::kOptional, "teamId"},
    {"Invite", "owner_team_id", 1007, kString, P::kOneof, "ownerTeamId", "", "owner"},
    {"ApiKey", "description", 3, kString, P::kOptional, "description"},
    {"ApiKey", "owner_account_id", 1006, kString, P::kOneof, "ownerAccountId", "", "owner"},
    {"LinkedAccount", "type", 2, kEnum, P::kPlain, "type", "vantor.user.v1.LinkedAccount.Type"},
    {"LinkedAccount", "provider", 3, kEnum, P::kPlain, "provider",
     "vantor.user.v1.LinkedAccount.Provider"},
    {"LinkedAccount", "provider_uid", 4, kString, P::kPlain, "providerUid"},
    {"LinkedAccount", "metadata", 5, kMsg, P::kMessage, "metadata", "google.protobuf.Struct"},
    {"LinkedAccount", "owner_account_id", 1006, kString, P::kOneof, "ownerAccountId", "", "owner"},
    {"InviteFilter", "created_by", 1, kString, P::kOptional, "createdBy"},
    {"InviteFilter", "recipient_email", 2, kString, P::kOptional, "recipientEmail"},
    {"InviteFilter", "team", 3, kString, P::kOptional, "team"},
    {"InviteFilter", "type", 4, kInt32, P::kOptional, "type"},
    {"ApiKeyFilter", "created_by", 1, kString, P::kOptional, "createdBy"},
    {"LinkedAccountFilter", "created_by", 1, kString, P::kOptional, "createdBy"},
    {"LinkedAccountFilter", "identity_provider", 2, kString, P::kOptional, "identityProvider"},
    {"LinkedAccountFilter", "user", 3, kString, P::kOptional, "user"},

    // Devices, facilities, tags.
    {"Device", "agent_id", 2, kString, P::kOptional, "agentId"},
    {"Device", "name", 3, kString, P::kPlain, "name"},
    {"Device", "asset_tag", 5, kString, P::kOptional, "assetTag"},
    {"Device", "deb_host_arch", 7, kString, P::kOptional, "debHostArch"},
    {"Device", "serial_number", 11, kString, P::kOptional, "serialNumber"},
    {"Device", "uuid", 12, kString, P::kOptional, "uuid"},
    {"Device", "oem", 13, kMsg, P::kMessage, "oem", "google.protobuf.Struct"},
    {"Device", "ancestor_facility_ids", 15, kString, P::kList, "ancestorFacilityIds"},
    {"Device", "mac_addr_by_interface", 16, kString, P::kMap, "macAddrByInterface"},
    {"Device", "ipv4_addr_by_interface", 17, kString, P::kMap, "ipv4AddrByInterface"},
    {"Device", "ipv6_addr_by_interface", 18, kString, P::kMap, "ipv6AddrByInterface"},
    {"Device", "tag_ids", 19, kString, P::kList, "tagIds"},
    {"Device", "config_id", 21, kString, P::kOptional, "configId"},
    {"Device", "total_system_memory_gib", 22, kUint32, P::kOptional, "totalSystemMemoryGib"},
    {"Device", "core_count", 23, kUint32, P::kOptional, "coreCount"},
    {"Device", "facility_id", 24, kString, P::kOptional, "facilityId"},
    {"Device", "owner_team_id", 1007, kString, P::kOneof, "ownerTeamId", "", "owner"},
    {"Facility", "parent_facility_id", 5, kString, P::kOptional, "parentFacilityId"},
    {"Facility", "child_facility_ids", 6, kString, P::kList, "childFacilityIds"},
    {"Facility", "oem", 7, kMsg, P::kMessage, "oem", "google.protobuf.Struct"},
    {"Tag", "html_color", 4, kString, P::kOptional, "htmlColor"},
    {"DeviceFilter", "asset_tag", 1, kString, P::kOptional, "assetTag"},
    {"DeviceFilter", "extra_field", 3, kString, P::kOptional, "extraField"},
    {"DeviceFilter", "created_by", 4, kString, P::kOptional, "createdBy"},
    {"DeviceFilter", "id", 7, kString, P::kOptional, "id"},
    {"DeviceFilter", "name", 9, kString, P::kOptional, "name"},
    {"DeviceFilter", "owner_team", 11, kString, P::kOptional, "ownerTeam"},
    {"DeviceFilter", "owner_account", 12, kString, P::kOptional, "ownerAccount"},
    {"DeviceFilter", "serial_number", 13, kString, P::kOptional, "serialNumber"},
    {"DeviceFilter", "ids", 16, kString, P::kList, "ids"},
    {"DeviceFilter", "tags", 17, kString, P::kList, "tags"},
    {"FacilityFilter", "created_by", 1, kString, P::kOptional, "createdBy"},
    {"FacilityFilter", "owner_team", 3, kString, P::kOptional, "ownerTeam"},
    {"FacilityFilter", "owner_account", 4, kString, P::kOptional, "ownerAccount"},
    {"TagFilter", "ids", 1, kString, P::kList, "ids"},
    {"FindManyDevicesRequest", "field_mask", 5, kMsg, P::kMessage, "fieldMask",
     "google.protobuf.FieldMask"},
    {"ValidateDeviceRequest", "extra_flag", 2, kBool, P::kPlain, "extraFlag"},

    // Lambdas and lambda triggers.
    {"Lambda", "description", 3, kString, P::kOptional, "description"},
    {"Lambda", "trigger_id", 4, kString, P::kOptional, "triggerId"},
    {"Lambda", "script", 5, kString, P::kPlain, "script"},
    {"Lambda", "run_at", 7, kMsg, P::kMessage, "runAt", "vantor.user.v1.LambdaRunAt"},
    {"Lambda", "file_info_ids", 8, kString, P::kList, "fileInfoIds"},
    {"Lambda", "luarocks_modules", 9, kMsg, P::kList, "luarocksModules",
     "vantor.user.v1.LuaRocksModule"},
    {"Lambda", "script_content_type", 10, kEnum, P::kPlain, "scriptContentType",
     "vantor.user.v1.Lambda.ScriptContentType"},
    {"Lambda", "chained_lambda_id", 11, kString, P::kOptional, "chainedLambdaId"},
    {"LuaRocksModule", "module", 1, kString, P::kPlain, "module"},
    {"LuaRocksModule", "version", 2, kString, P::kPlain, "version"},
    {"LambdaRunAt", "all_devices", 1, kMsg, P::kOneof, "allDevices",
     "vantor.user.v1.LambdaRunAt.AllDevices", "run_at"},
    {"LambdaRunAt", "device", 2, kMsg, P::kOneof, "device", "vantor.user.v1.LambdaRunAt.Device",
     "run_at"},
    {"LambdaRunAt", "devices", 3, kMsg, P::kOneof, "devices", "vantor.user.v1.LambdaRunAt.Devices",
     "run_at"},
    {"LambdaRunAt", "tagged_devices", 4, kMsg, P::kOneof, "taggedDevices",
     "vantor.user.v1.LambdaRunAt.TaggedDevices", "run_at"},
    {"LambdaRunAt", "nowhere", 5, kMsg, P::kOneof, "nowhere", "vantor.user.v1.LambdaRunAt.Nowhere",
     "run_at"},
    {"LambdaRunAt.Device", "device_id", 1, kString, P::kPlain, "deviceId"},
    {"LambdaRunAt.Devices", "device_ids", 1, kString, P::kList, "deviceIds"},
    {"LambdaRunAt.TaggedDevices", "tag_ids", 1, kString, P::kList, "tagIds"},
    {"LambdaTrigger", "script", 4, kString, P::kOptional, "script"},
    {"LambdaTrigger", "script_content_type", 6, kEnum, P::kPlain, "scriptContentType",
     "vantor.user.v1.LambdaTrigger.ScriptContentType"},
    {"LambdaFilter", "name", 1, kString, P::kOptional, "name"},
    {"LambdaFilter", "trigger", 2, kString, P::kOptional, "trigger"},
    {"LambdaFilter", "owner_team", 4, kString, P::kOptional, "ownerTeam"},
    {"LambdaFilter", "owner_account", 5, kString, P::kOptional, "ownerAccount"},
    {"LambdaTriggerFilter", "owner_team", 3, kString, P::kOptional, "ownerTeam"},
    {"LambdaTriggerFilter", "owner_account", 4, kString, P::kOptional, "ownerAccount"},
    {"FindManyLambdasRequest", "field_mask", 3, kMsg, P::kMessage, "fieldMask",
     "google.protobuf.FieldMask"},
    {"ValidateLambdaRequest", "extra_values", 2, kString, P::kList, "extraValues"},

    // Files.
    {"FileGroup", "description", 3, kString, P::kOptional, "description"},
    {"FileGroup", "file_group_member_ids", 5, kString, P::kList, "fileGroupMemberIds"},
    {"FileGroupMember", "file_group_id", 2, kString, P::kPlain, "fileGroupId"},
    {"FileGroupMember", "file_info_id", 3, kString, P::kPlain, "fileInfoId"},
    {"FileGroupMember", "relative_path", 4, kString, P::kOptional, "relativePath"},
    {"FileInfo", "id", 1, kString, P::kPlain, "id"},
    {"FileInfo", "length", 2, kUint32, P::kPlain, "length"},
    {"FileInfo", "filename", 3, kString, P::kPlain, "filename"},
    {"FileInfo", "created_at", 4, kMsg, P::kMessage, "createdAt", "google.protobuf.Timestamp"},
    {"FindFileInfoRequest", "id", 1, kString, P::kOneof, "id", "", "type"},
    {"FindFileInfoRequest", "length_and_hash", 2, kMsg, P::kOneof, "lengthAndHash",
     "vantor.user.v1.FindFileInfoRequest.LengthAndHash", "type"},
    {"FindFileInfoRequest.LengthAndHash", "length", 1, kUint32, P::kPlain, "length"},
    {"FindFileInfoRequest.LengthAndHash", "hash", 2, kBytes, P::kPlain, "hash"},
    {"FindFileInfoResponse", "file_info", 1, kMsg, P::kMessage, "fileInfo",
     "vantor.user.v1.FileInfo"},
    {"UploadFileRequest", "file_info", 1, kMsg, P::kOneof, "fileInfo", "vantor.user.v1.FileInfo",
     "type"},
    {"UploadFileRequest", "chunk", 2, kBytes, P::kOneof, "chunk", "", "type"},
    {"UploadFileResponse", "file_info", 1, kMsg, P::kMessage, "fileInfo",
     "vantor.user.v1.FileInfo"},
    {"DownloadFileResponse", "chunk", 1, kBytes, P::kPlain, "chunk"},

    // Server, login and errors.
    {"ErrorObject", "status", 4, kString, P::kPlain, "status"},
    {"ErrorObject", "code", 5, kString, P::kPlain, "code"},
    {"ErrorObject", "meta", 6, kMsg, P::kMap, "meta", "google.protobuf.Any"},
    {"AccessToken", "id", 1, kString, P::kPlain, "id"},
    {"AccessToken", "expires_at", 2, kMsg, P::kMessage, "expiresAt", "google.protobuf.Timestamp"},
    {"AccessToken", "expires_in", 3, kMsg, P::kMessage, "expiresIn", "google.protobuf.Duration"},
    {"AccessToken", "owner_account_id", 4, kString, P::kPlain, "ownerAccountId"},
    {"AccessToken", "linked_account_id", 5, kString, P::kOptional, "linkedAccountId"},
    {"LoginRequest", "authorization_code_grant", 1, kMsg, P::kOneof, "authorizationCodeGrant",
     "vantor.user.v1.LoginRequest.AuthorizationCodeGrant", "type"},
    {"LoginRequest", "device_code_grant", 2, kMsg, P::kOneof, "deviceCodeGrant",
     "vantor.user.v1.LoginRequest.DeviceCodeGrant", "type"},
    {"LoginRequest", "refresh_token_grant", 3, kMsg, P::kOneof, "refreshTokenGrant",
     "vantor.user.v1.LoginRequest.RefreshTokenGrant", "type"},
    {"LoginRequest.AuthorizationCodeGrant", "client_id", 1, kString, P::kPlain, "clientId"},
    {"LoginRequest.AuthorizationCodeGrant", "code", 2, kString, P::kPlain, "code"},
    {"LoginRequest.AuthorizationCodeGrant", "tenant_id", 3, kString, P::kOptional, "tenantId"},
    {"LoginRequest.DeviceCodeGrant", "client_id", 1, kString, P::kPlain, "clientId"},
    {"LoginRequest.DeviceCodeGrant", "device_code", 2, kString, P::kPlain, "deviceCode"},
    {"LoginRequest.RefreshTokenGrant", "refresh_token", 1, kString, P::kPlain, "refreshToken"},
    {"LoginResponse", "access_token", 1, kMsg, P::kMessage, "accessToken",
     "vantor.user.v1.AccessToken"},
    {"LoginResponse", "refresh_token", 2, kString, P::kOptional, "refreshToken"},
    {"GetServerInfoResponse", "oauth_client_ids", 1, kString, P::kMap, "oauthClientIds"},
    {"AfterAcceptInviteResponse", "suggest_redirect_to_registration", 1, kBool, P::kPlain,
     "suggestRedirectToRegistration"},

    // Lambda templates.
    {"LambdaTemplate", "script", 4, kString, P::kPlain, "script"},
    {"LambdaTemplate", "script_content_type", 5, kEnum, P::kPlain, "scriptContentType",
     "vantor.user.v1.LambdaTemplate.ScriptContentType"},
    {"LambdaTemplate", "lua_rocks_modules", 6, kMsg, P::kList, "luaRocksModules",
     "vantor.user.v1.LuaRocksModule"},
    {"LambdaTemplate", "fa_icon", 7, kString, P::kPlain, "faIcon"},
    {"LambdaTriggerTemplate", "script", 4, kString, P::kOptional, "script"},
    {"LambdaTriggerTemplate", "script_content_type", 5, kEnum, P::kPlain, "scriptContentType",
     "vantor.user.v1.LambdaTriggerTemplate.ScriptContentType"},
    {"LambdaTriggerTemplate", "lua_rocks_modules", 6, kMsg, P::kList, "luaRocksModules",
     "vantor.user.v1.LuaRocksModule"},
    {"LambdaTriggerTemplate", "fa_icon", 7, kString, P::kPlain, "faIcon"},
    {"LambdaTemplateFilter", "name", 1, kString, P::kOptional, "name"},
    {"LambdaTemplateFilter", "owner_account", 2, kString, P::kOptional, "ownerAccount"},
    {"LambdaTemplateFilter", "owner_team", 3, kString, P::kOptional, "ownerTeam"},
    {"LambdaTriggerTemplateFilter", "name", 1, kString, P::kOptional, "name"},
    {"LambdaTriggerTemplateFilter", "owner_account", 2, kString, P::kOptional, "ownerAccount"},
    {"LambdaTriggerTemplateFilter", "owner_team", 3, kString, P::kOptional, "ownerTeam"},
    {"FindManyLambdaTemplatesRequest", "field_mask", 2, kMsg, P::kMessage, "fieldMask",
     "google.protobuf.FieldMask"},
    {"FindManyLambdaTriggerTemplatesRequest", "field_mask", 2, kMsg, P::kMessage, "fieldMask",
     "google.protobuf.FieldMask"},

    // Metrics.
    {"StreamDeviceMetricsRequest", "id", 1, kString, P::kPlain, "id"},
    {"StreamDeviceMetricsRequest", "cadence", 2, kFloat, P::kPlain, "cadence"},
    {"StreamFacilityMetricsRequest", "cadence", 2, kFloat, P::kPlain, "cadence"},
    {"StreamTeamMetricsRequest", "cadence", 2, kFloat, P::kPlain, "cadence"},
    {"StreamAccountMetricsRequest", "cadence", 2, kFloat, P::kPlain, "cadence"},
    {"StreamDeviceMetricsResponse", "device_temp_c", 6, kDouble, P::kOptional, "deviceTempC"},
    {"StreamDeviceMetricsResponse", "oem", 7, kDouble, P::kMap, "oem"},
    {"StreamDeviceMetricsResponse", "current_config_id", 8, kString, P::kPlain, "currentConfigId"},
    {"StreamDeviceMetricsResponse", "desired_config_id", 9, kString, P::kPlain, "desiredConfigId"},
    {"StreamDeviceMetricsResponse", "online", 10, kBool, P::kPlain, "online"},
    {"StreamFacilityMetricsResponse", "device_count", 1, kUint64, P::kPlain, "deviceCount"},
    {"StreamFacilityMetricsResponse", "online_device_count", 2, kUint64, P::kPlain,
     "onlineDeviceCount"},
    {"StreamTeamMetricsResponse", "device_count", 1, kUint64, P::kPlain, "deviceCount"},
    {"StreamTeamMetricsResponse", "online_device_count", 2, kUint64, P::kPlain,
     "onlineDeviceCount"},
    {"StreamAccountMetricsResponse", "device_count", 1, kUint64, P::kPlain, "deviceCount"},
    {"StreamAccountMetricsResponse", "online_device_count", 2, kUint64, P::kPlain,
     "onlineDeviceCount"},
};

// GoogleTest finds this overload through argument-dependent lookup, because it sits in the same
// namespace as FieldCase. A failing parameter then prints as "Account.email" instead of raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.message << "." << c.field; }

// The name of the message or enum type a field refers to, or "" for scalars.
std::string TypeName(const FieldDescriptor* f) {
  // The message type is checked first. For a map this runs on the value field, so ErrorObject.meta
  // yields "google.protobuf.Any".
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  // Enum fields yield a full name such as "vantor.user.v1.Invite.Type".
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  // Scalars return "", the same value as the type_name default in FieldCase.
  return "";
}

// The fixture has no state; each instance receives one FieldCase through GetParam().
class FieldTest : public ::testing::TestWithParam<FieldCase> {};

// Checks one field against its row: number, name, JSON key, value type, referenced type and
// presence kind.
TEST_P(FieldTest, MatchesSchema) {
  // A reference into kFieldCases, which lives for the whole run.
  const FieldCase& c = GetParam();
  // Looks the message up by its relative name.
  const Descriptor* message = Message(c.message);
  // ASSERT ends the test here, so a missing message is never dereferenced below.
  ASSERT_NE(message, nullptr) << c.message;
  // Looks the field up by its proto name, such as "owner_account_id", not by its JSON key.
  const FieldDescriptor* f = message->FindFieldByName(c.field);
  // ASSERT for the same reason: every later line reads through f.
  ASSERT_NE(f, nullptr) << c.message << "." << c.field;

  // The number the field carries on the wire.
  EXPECT_EQ(f->number(), c.number);
  // The reverse lookup must land on the same descriptor, so the name and the number point at each
  // other.
  EXPECT_EQ(message->FindFieldByNumber(c.number), f);
  // The key the JSON writers use, including any explicit json_name option.
  EXPECT_EQ(f->json_name(), c.json_name);

  // A map's type is that of its values.
  const FieldDescriptor* value = f->is_map() ? f->message_type()->map_value() : f;
  // value is the map entry's value field for maps. So the StreamDeviceMetricsResponse.oem row's
  // kDouble means map<string, double>. The streamed type_name() shows the actual type when the
  // check fails.
  EXPECT_EQ(value->type(), c.type) << value->type_name();
  // For a map of messages this compares the value's message type; for a scalar map both sides are
  // "".
  EXPECT_EQ(TypeName(value), c.type_name);

  // real_containing_oneof() is null for a proto3 optional field, whose synthetic oneof does not
  // count. That is why kOptional rows expect null here while kOneof rows need a real oneof.
  const auto* oneof = f->real_containing_oneof();
  // There is no default case. A new Presence value needs its own case, or it gets only the oneof
  // check after the switch.
  switch (c.presence) {
    // A proto3 scalar declared without `optional`, outside any oneof.
    case Presence::kPlain:
      // Repeated fields are lists or maps, not plain.
      EXPECT_FALSE(f->is_repeated());
      // Message fields, oneof members and optional scalars all have presence, so this one check
      // excludes all three.
      EXPECT_FALSE(f->has_presence());
      break;
    // A proto3 `optional` scalar.
    case Presence::kOptional:
      // `optional` cannot be combined with repeated in the schema this test holds to.
      EXPECT_FALSE(f->is_repeated());
      // Separates an optional scalar from a oneof member, since both have presence.
      EXPECT_TRUE(f->has_optional_keyword());
      // Confirms the field tracks whether it was set.
      EXPECT_TRUE(f->has_presence());
      // Confirms the field does not sit in a real oneof.
      EXPECT_EQ(oneof, nullptr);
      break;
    // A singular message field outside any oneof.
    case Presence::kMessage:
      EXPECT_FALSE(f->is_repeated());
      // Checks the field's own type, not the map value type compared earlier. A map row tagged
      // kMessage would therefore fail here or on is_repeated.
      EXPECT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
      // A message field has presence without the keyword, so the schema must not spell it out.
      EXPECT_FALSE(f->has_optional_keyword());
      // A message field inside a real oneof must use kOneof instead.
      EXPECT_EQ(oneof, nullptr);
      break;
    // A repeated field that is not a map.
    case Presence::kList:
      // is_repeated() is also true for maps.
      EXPECT_TRUE(f->is_repeated());
      // So this line is what separates a list from a map.
      EXPECT_FALSE(f->is_map());
      break;
    // A map whose keys and values are checked separately.
    case Presence::kMap:
      // The field must be declared as a map.
      EXPECT_TRUE(f->is_map());
      // Every map in this schema is keyed by string; map_key() reads the key field of the
      // synthetic entry message.
      EXPECT_EQ(f->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING);
      break;
    // A member of a real oneof.
    case Presence::kOneof:
      // ASSERT, because the next line reads oneof->name().
      ASSERT_NE(oneof, nullptr);
      // For example "owner", "run_at" or "type".
      EXPECT_EQ(oneof->name(), c.oneof);
      break;
  }
  // Applies to every kind except kOneof, so a plain, list or map field placed inside a real oneof
  // also fails. kOptional and kMessage rows check this a second time.
  if (c.presence != Presence::kOneof) {
    EXPECT_EQ(oneof, nullptr);
  }
}

// Each parameter is named "<message>_<field>" after TestName, so the full test name reads
// "Schema/FieldTest.MatchesSchema/Account_email".
INSTANTIATE_TEST_SUITE_P(Schema, FieldTest, ::testing::ValuesIn(kFieldCases),
                         [](const auto& param_info) {
                           // For a nested message the dot is replaced as well:
                           // "FindFileInfoRequest.LengthAndHash" with "length" becomes
                           // "FindFileInfoRequest_LengthAndHash_length".
                           return TestName(std::string(param_info.param.message) + "_" +
                                           param_info.param.field);
                         });

// ---------------------------------------------------------------------------------------------
// The numbers each message uses, and the ones it holds back
// ---------------------------------------------------------------------------------------------

struct NumbersCase {
  // Relative to the package, with nested types as "Outer.Inner".
  const char* message;
  std::vector<int> numbers;   // every field number, in declaration order
  std::vector<int> reserved;  // numbers that must stay unused
};

// Each row fixes both the full list of field numbers in declaration order and the numbers that
// must stay reserved. For example, Team uses 1 to 3, 5 to 9 and 1000 to 1006, with 4 and 1007
// reserved. Rows with an empty first list, such as LambdaRunAt.AllDevices, require a message with
// no fields at all.
const std::vector<NumbersCase> kNumbersCases = {
    {"Account", Concat({1, 2, 3, 4, 5, 6, 7}, kAuditAccountOwner), {1007}},
    {"Team", Concat({1, 2, 3, 5, 6, 7, 8, 9}, kAuditAccountOwner), {4, 1007}},
    {"Role", Concat({1, 2, 3}, kAuditBothOwners), {}},
    {"Invite", Concat({1, 2, 3, 4, 5}, kAuditBothOwners), {}},
    {"ApiKey", Concat({1, 3}, kAuditAccountOwner), {2, 1007}},
    {"LinkedAccount", Concat({1, 2, 3, 4, 5}, kAuditAccountOwner), {1007}},
    {"Device",
     Concat({1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 21, 22, 23, 24},
            kAuditBothOwners),
     {6, 14, 20}},
    {"Facility", Concat({1, 2, 3, 5, 6, 7}, kAuditBothOwners), {4}},
    {"Tag", Concat({1, 2, 3, 4}, kAuditBothOwners), {}},
    {"Lambda", Concat({1, 2, 3, 4, 5, 7, 8, 9, 10, 11}, kAuditBothOwners), {6}},
    {"LambdaTrigger", Concat({1, 2, 3, 4, 6}, kAuditBothOwners), {5}},
    {"LambdaTemplate", Concat({1, 2, 3, 4, 5, 6, 7}, kAuditBothOwners), {}},
    {"LambdaTriggerTemplate", Concat({1, 2, 3, 4, 5, 6, 7}, kAuditBothOwners), {}},
    {"FileGroup", Concat({1, 2, 3, 5}, kAuditBothOwners), {4}},
    {"FileGroupMember", Concat({1, 2, 3, 4}, kAudit), {1006, 1007}},
    {"FileInfo", {1, 2, 3, 4}, {}},
    {"LuaRocksModule", {1, 2}, {}},
    {"LambdaRunAt", {1, 2, 3, 4, 5}, {}},
    {"LambdaRunAt.AllDevices", {}, {}},
    {"LambdaRunAt.Nowhere", {}, {}},
    {"ErrorObject", {1, 2, 3, 4, 5, 6}, {}},
    {"AccessToken", {1, 2, 3, 4, 5}, {}},
    {"AccountFilter", {1}, {}},
    {"TeamFilter", {1, 2, 3}, {}},
    {"RoleFilter", {}, {}},
    {"InviteFilter", {1, 2, 3, 4}, {}},
    {"ApiKeyFilter", {1}, {}},
    {"LinkedAccountFilter", {1, 2, 3}, {}},
    {"DeviceFilter", {1, 3, 4, 7, 9, 11, 12, 13, 16, 17}, {2, 5, 6, 8, 10, 14, 15}},
    {"FacilityFilter", {1, 3, 4}, {2}},
    {"TagFilter", {1}, {}},
    {"LambdaFilter", {1, 2, 4, 5}, {3}},
    {"LambdaTriggerFilter", {3, 4}, {1, 2}},
    {"FileGroupFilter", {}, {}},
    {"LambdaTemplateFilter", {1, 2, 3}, {}},
    {"LambdaTriggerTemplateFilter", {1, 2, 3}, {}},
    {"FindManyAccountsRequest", {1, 3}, {2}},
    {"FindManyDevicesRequest", {1, 5}, {2, 3, 4}},
    {"FindManyLambdasRequest", {1, 3}, {2}},
    {"FindManyLambdaTemplatesRequest", {1, 2}, {}},
    {"FindManyLambdaTriggerTemplatesRequest", {1, 2}, {}},
    {"ValidateDeviceRequest", {1, 2}, {}},
    {"ValidateLambdaRequest", {1, 2}, {}},
    {"FindFileInfoRequest", {1, 2}, {}},
    {"UploadFileRequest", {1, 2}, {}},
    {"LoginRequest", {1, 2, 3}, {}},
    {"LoginResponse", {1, 2}, {}},
    {"StreamDeviceMetricsResponse", {6, 7, 8, 9, 10}, {1, 2, 3, 4, 5}},
};

// Prints only the message name when a case fails.
void PrintTo(const NumbersCase& c, std::ostream* os) { *os << c.message; }

// Stateless fixture; each instance receives one NumbersCase.
class NumbersTest : public ::testing::TestWithParam<NumbersCase> {};

// Compares the message's field numbers with its row exactly, then checks each reserved number.
TEST_P(NumbersTest, UsesExactlyTheseNumbers) {
  // A reference into kNumbersCases.
  const NumbersCase& c = GetParam();
  // Looks the message up by its relative name.
  const Descriptor* message = Message(c.message);
  // ASSERT so that Numbers() never receives a null descriptor.
  ASSERT_NE(message, nullptr) << c.message;
  // Vector equality compares length, order and values, so an added field, a removed field or a
  // reordered declaration all fail.
  EXPECT_EQ(Numbers(message), c.numbers);
  // An empty reserved list skips the loop.
  for (int n : c.reserved) {
    // IsReservedNumber also covers numbers that fall inside a reserved range.
    EXPECT_TRUE(message->IsReservedNumber(n)) << n;
    // A field must not take the reserved number.
    EXPECT_EQ(message->FindFieldByNumber(n), nullptr) << n;
  }
}

// Nested names become, for example, "LambdaRunAt_AllDevices".
INSTANTIATE_TEST_SUITE_P(Schema, NumbersTest, ::testing::ValuesIn(kNumbersCases),
                         [](const auto& param_info) { return TestName(param_info.param.message); });

// ---------------------------------------------------------------------------------------------
// Audit fields and owners of the resources
// ---------------------------------------------------------------------------------------------

struct AuditField {
  // The proto field name looked up in each resource.
  const char* name;
  // Must match the number at the same position in kAudit.
  int number;
  // Selects the google.protobuf.Timestamp branch; the other fields must be plain or optional
  // strings.
  bool is_timestamp;
  bool optional;  // proto3 `optional`; the timestamps are message fields
  // The exact key the JSON writers emit.
  const char* json_name;
};

// Only the deleted-by and updated-by account ids are `optional`. created_by_account_id must be a
// plain string without presence.
const std::vector<AuditField> kAuditFields = {
    {"created_at", 1000, true, false, "createdAt"},
    {"created_by_account_id", 1001, false, false, "createdByAccountId"},
    {"deleted_at", 1002, true, false, "deletedAt"},
    {"deleted_by_account_id", 1003, false, true, "deletedByAccountId"},
    {"updated_at", 1004, true, false, "updatedAt"},
    {"updated_by_account_id", 1005, false, true, "updatedByAccountId"},
};

// How many members the "owner" oneof has. kNone means there is no such oneof and neither 1006 nor
// 1007 is used.
enum class Owners { kNone, kAccountOnly, kBoth };

// Pairs a resource message with the owners its "owner" oneof may hold.
struct ResourceCase {
  // Relative to the package.
  const char* message;
  // Selects which branch of OwnerHasTheAllowedMembers runs.
  Owners owners;
};

// The same fifteen messages whose number lists in kNumbersCases contain kAudit. kAccountOnly rows
// match the tail kAuditAccountOwner there, kBoth rows match kAuditBothOwners, and FileGroupMember,
// the only kNone row, matches plain kAudit.
const std::vector<ResourceCase> kResources = {
    {"Account", Owners::kAccountOnly},
    {"ApiKey", Owners::kAccountOnly},
    {"Device", Owners::kBoth},
    {"Facility", Owners::kBoth},
    {"FileGroup", Owners::kBoth},
    {"FileGroupMember", Owners::kNone},
    {"Invite", Owners::kBoth},
    {"Lambda", Owners::kBoth},
    {"LambdaTemplate", Owners::kBoth},
    {"LambdaTrigger", Owners::kBoth},
    {"LambdaTriggerTemplate", Owners::kBoth},
    {"LinkedAccount", Owners::kAccountOnly},
    {"Role", Owners::kBoth},
    {"Tag", Owners::kBoth},
    {"Team", Owners::kAccountOnly},
};

// Prints only the message name when a case fails.
void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.message; }

// Stateless fixture shared by both resource tests below.
class ResourceTest : public ::testing::TestWithParam<ResourceCase> {};

// Every resource must carry all six audit fields with the listed names, numbers, JSON keys and
// types.
TEST_P(ResourceTest, CarriesTheAuditFields) {
  // Looks up the message named in the current row.
  const Descriptor* message = Message(GetParam().message);
  // ASSERT ends the test before the loop could dereference a null message.
  ASSERT_NE(message, nullptr);
  for (const AuditField& a : kAuditFields) {
    // The loop checks six fields in one test, so each failure is tagged with the audit field's
    // name.
    SCOPED_TRACE(a.name);
    const FieldDescriptor* f = message->FindFieldByName(a.name);
    // An ASSERT in the test body returns from it, so audit fields after the first missing one go
    // unchecked in that run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), a.number);
    EXPECT_EQ(f->json_name(), a.json_name);
    // Each audit field is singular.
    EXPECT_FALSE(f->is_repeated());
    // A synthetic oneof from `optional` does not count here, but placing the field inside the
    // owner oneof would fail.
    EXPECT_EQ(f->real_containing_oneof(), nullptr);
    if (a.is_timestamp) {
      // ASSERT first, because message_type() is null for non-message fields and is dereferenced on
      // the next line.
      ASSERT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE);
      // Every timestamp audit field must be a google.protobuf.Timestamp.
      EXPECT_EQ(f->message_type()->full_name(), "google.protobuf.Timestamp");
    } else {
      // The account id audit fields are strings.
      EXPECT_EQ(f->type(), FieldDescriptor::TYPE_STRING);
      // Both checks must equal the flag, so deleted_by_account_id needs the keyword and presence,
      // while created_by_account_id must have neither.
      EXPECT_EQ(f->has_optional_keyword(), a.optional);
      // Presence must match the keyword exactly.
      EXPECT_EQ(f->has_presence(), a.optional);
    }
  }
}

// Checks the members of the "owner" oneof by position, name, number, JSON key and type.
TEST_P(ResourceTest, OwnerHasTheAllowedMembers) {
  // Read from the current row; selects the branch below.
  const Owners owners = GetParam().owners;
  // Looks up the message named in the current row.
  const Descriptor* message = Message(GetParam().message);
  // ASSERT before any lookup on the message.
  ASSERT_NE(message, nullptr);
  // Looks the oneof up by its name, not by a field.
  const auto* owner = message->FindOneofByName("owner");
  // With no owner, neither owner number may be in use, whether or not it is reserved.
  if (owners == Owners::kNone) {
    // The message must have no oneof named "owner".
    EXPECT_EQ(owner, nullptr);
    // The account owner number must be unused.
    EXPECT_EQ(message->FindFieldByNumber(1006), nullptr);
    // The team owner number must be unused.
    EXPECT_EQ(message->FindFieldByNumber(1007), nullptr);
    // Skips the member checks, which only apply when the oneof exists.
    return;
  }
  // ASSERT, because the lines below read the oneof's fields.
  ASSERT_NE(owner, nullptr);
  // ASSERT, because field(1) is read below whenever both owners are expected.
  ASSERT_EQ(owner->field_count(), owners == Owners::kBoth ? 2 : 1);
  // field(0) is the first member in declaration order, so owner_account_id must be declared before
  // owner_team_id.
  EXPECT_EQ(owner->field(0)->name(), "owner_account_id");
  // The account owner must use 1006.
  EXPECT_EQ(owner->field(0)->number(), 1006);
  // The JSON key of the account owner.
  EXPECT_EQ(owner->field(0)->json_name(), "ownerAccountId");
  // The account owner is a string id.
  EXPECT_EQ(owner->field(0)->type(), FieldDescriptor::TYPE_STRING);
  // Only resources with both owners have a second member.
  if (owners == Owners::kBoth) {
    // The team owner is the second member.
    EXPECT_EQ(owner->field(1)->name(), "owner_team_id");
    // The team owner must use 1007.
    EXPECT_EQ(owner->field(1)->number(), 1007);
    // The JSON key of the team owner.
    EXPECT_EQ(owner->field(1)->json_name(), "ownerTeamId");
    // The team owner is a string id.
    EXPECT_EQ(owner->field(1)->type(), FieldDescriptor::TYPE_STRING);
  } else {
    // A resource that only an account can own must not use the team owner's number.
    EXPECT_EQ(message->FindFieldByNumber(1007), nullptr);
    // It must keep 1007 reserved, as Team, Account, ApiKey and LinkedAccount do in kNumbersCases.
    EXPECT_TRUE(message->IsReservedNumber(1007));
  }
}

// Both ResourceTest tests share these parameter names, such as
// "Schema/ResourceTest.CarriesTheAuditFields/Device".
INSTANTIATE_TEST_SUITE_P(Schema, ResourceTest, ::testing::ValuesIn(kResources),
                         [](const auto& param_info) { return TestName(param_info.param.message); });

// FileInfo is not in kResources, so this confirms it carries none of the audit or owner fields.
TEST(SchemaTest, FileInfoHasNoAuditFieldsAndNoOwner) {
  // Looks up FileInfo by its relative name.
  const Descriptor* file_info = Message("FileInfo");
  // ASSERT before reading the descriptor.
  ASSERT_NE(file_info, nullptr);
  // Checks every number from 1000 to 1007 inclusive, eight in all; each must be unused.
  for (int n = 1000; n <= 1007; ++n) EXPECT_EQ(file_info->FindFieldByNumber(n), nullptr) << n;
  // Nor may FileInfo have an "owner" oneof.
  EXPECT_EQ(file_info->FindOneofByName("owner"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Enums
// ---------------------------------------------------------------------------------------------

struct EnumValue {
  // The value's name as declared, compared as is.
  const char* name;
  // The numeric value of the enum entry.
  int number;
};

// One row per enum, listing every value it must have.
struct EnumCase {
  // An absolute name including the package, unlike the other tables, so it goes straight to
  // FindEnumTypeByName.
  const char* full_name;
  std::vector<EnumValue> values;  // in declaration order
};

// Every enum is nested in a message, and each one starts at 0. LambdaTrigger and
// LambdaTriggerTemplate each declare their own ScriptContentType with the single value Lua.
const std::vector<EnumCase> kEnumCases = {
    {"vantor.user.v1.Invite.Type", {{"Unknown", 0}, {"JoinATeam", 1}}},
    {"vantor.user.v1.LinkedAccount.Type", {{"IdentityProvider", 0}, {"PaymentProvider", 1}}},
    {"vantor.user.v1.LinkedAccount.Provider", {{"GitHub", 0}, {"GitLab", 1}, {"Stripe", 2}}},
    {"vantor.user.v1.Lambda.ScriptContentType", {{"None", 0}, {"Lua", 1}, {"JavaScript", 2}}},
    {"vantor.user.v1.LambdaTrigger.ScriptContentType", {{"Lua", 0}}},
    {"vantor.user.v1.LambdaTemplate.ScriptContentType", {{"Lua", 0}, {"JavaScript", 1}}},
    {"vantor.user.v1.LambdaTriggerTemplate.ScriptContentType", {{"Lua", 0}}},
};

// Prints the full enum name when a case fails.
void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.full_name; }

// Stateless fixture; each instance receives one EnumCase.
class EnumTest : public ::testing::TestWithParam<EnumCase> {};

// The enum must have exactly the listed values, with the same names and numbers, in the same
// order.
TEST_P(EnumTest, HasExactlyTheseValues) {
  // A reference into kEnumCases.
  const EnumCase& c = GetParam();
  // Looks the enum up by its full name in the same pool as every other lookup.
  const EnumDescriptor* e = Pool()->FindEnumTypeByName(c.full_name);
  // ASSERT before any read of the enum.
  ASSERT_NE(e, nullptr) << c.full_name;
  // ASSERT that the counts agree before indexing, so e->value(i) in the loop stays in range and an
  // added or removed value fails here.
  ASSERT_EQ(e->value_count(), static_cast<int>(c.values.size()));
  // Comparison is by position, so reordering values or renumbering them both fail.
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    // Values are read in declaration order.
    const auto* value = e->value(static_cast<int>(i));
    // Each name must match the row at the same position.
    EXPECT_EQ(value->name(), c.values[i].name);
    // Each number must match the row at the same position.
    EXPECT_EQ(value->number(), c.values[i].number);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Schema, EnumTest, ::testing::ValuesIn(kEnumCases), [](const auto& param_info) {
      // Strips the package prefix before sanitizing, so "vantor.user.v1.Invite.Type" becomes
      // "Invite.Type" and then "Invite_Type". Every row starts with kPackage.
      return TestName(std::string(param_info.param.full_name).substr(std::string(kPackage).size()));
    });

TEST(SchemaTest, EveryEnumOfThePackageIsCovered) {
  // A new enum must be added to kEnumCases; none may live at package level.
  const auto* file = vantor::user::v1::Account::descriptor()->file();
  // No enum may be declared at the top level of the file.
  EXPECT_EQ(file->enum_type_count(), 0);
  // Counts the enums declared directly inside top-level messages.
  int nested = 0;
  // Visits only top-level messages. An enum inside a nested message, such as within
  // LambdaRunAt.Device, would not be counted.
  for (int i = 0; i < file->message_type_count(); ++i) {
    // Adds each top-level message's own enums to the running total.
    nested += file->message_type(i)->enum_type_count();
  }
  // Compares only the count. A renamed enum keeps the count the same and is caught by EnumTest,
  // while a new one raises the count above the seven rows.
  EXPECT_EQ(nested, static_cast<int>(kEnumCases.size()));
}

// ---------------------------------------------------------------------------------------------
// Call messages of the resources
// ---------------------------------------------------------------------------------------------

// A resource, the field name that carries it, and its list call and list field.
struct ResourceShape {
  // Relative name, also used as the expected type of field 1 in the call messages.
  const char* message;
  // The snake_case name of the singular field that carries the resource in request and reply
  // messages.
  const char* field;
  const char* plural;        // as in FindMany<plural>, "" when there is no list call
  const char* plural_field;  // field 1 of the list reply
};

// FileGroupMember has an empty plural, so its list checks are skipped. Plural forms are spelled
// out rather than derived, for example "Facilities".
const std::vector<ResourceShape> kResourceShapes = {
    {"Account", "account", "Accounts", "accounts"},
    {"Team", "team", "Teams", "teams"},
    {"Role", "role", "Roles", "roles"},
    {"Invite", "invite", "Invites", "invites"},
    {"ApiKey", "api_key", "ApiKeys", "api_keys"},
    {"LinkedAccount", "linked_account", "LinkedAccounts", "linked_accounts"},
    {"Device", "device", "Devices", "devices"},
    {"Facility", "facility", "Facilities", "facilities"},
    {"Tag", "tag", "Tags", "tags"},
    {"Lambda", "lambda", "Lambdas", "lambdas"},
    {"LambdaTrigger", "lambda_trigger", "LambdaTriggers", "lambda_triggers"},
    {"FileGroup", "file_group", "FileGroups", "file_groups"},
    {"FileGroupMember", "file_group_member", "", ""},
    {"LambdaTemplate", "lambda_template", "LambdaTemplates", "lambda_templates"},
    {"LambdaTriggerTemplate", "lambda_trigger_template", "LambdaTriggerTemplates",
     "lambda_trigger_templates"},
};

// Prints only the message name when a case fails.
void PrintTo(const ResourceShape& c, std::ostream* os) { *os << c.message; }

// Looked up again on each call. Returns nullptr if user.proto declares no such service; callers
// assert before use.
const ServiceDescriptor* Service() { return Pool()->FindServiceByName("vantor.user.v1.User"); }

// Checks only field number 1 of the named message: its name, whether it is repeated, and that it
// is the message type kPackage + type. For example, ("FindManyDevicesResponse", "devices", true,
// "Device") requires a repeated vantor.user.v1.Device named devices. An ASSERT here returns only
// from this helper, so the calling test goes on.
void ExpectField1(const std::string& message_name, const std::string& field, bool repeated,
                  const std::string& type) {
  // Tags every failure below with the message being checked.
  SCOPED_TRACE(message_name);
  // Looks up the call message by its relative name.
  const Descriptor* m = Message(message_name);
  // ASSERT ends only the helper when the message is missing.
  ASSERT_NE(m, nullptr);
  // Field 1 is looked up by number, whatever it is named.
  const FieldDescriptor* f = m->FindFieldByNumber(1);
  // ASSERT, because the field is read below.
  ASSERT_NE(f, nullptr);
  // The field must carry the expected name.
  EXPECT_EQ(f->name(), field);
  // Singular for a carried resource, repeated for lists and errors.
  EXPECT_EQ(f->is_repeated(), repeated);
  // ASSERT, because scalar fields have no message_type() and it is dereferenced next.
  ASSERT_NE(f->message_type(), nullptr);
  // The field must hold the expected package message.
  EXPECT_EQ(f->message_type()->full_name(), kPackage + type);
}

// Stateless fixture; each instance receives one ResourceShape.
class ResourceShapeTest : public ::testing::TestWithParam<ResourceShape> {};

// Checks field 1 of the request and reply messages of each call on this resource that the service
// defines.
TEST_P(ResourceShapeTest, CallMessagesCarryTheResource) {
  // A reference into kResourceShapes.
  const ResourceShape& r = GetParam();
  // Copied to std::string so that the call names can be built with +.
  const std::string x = r.message;
  // ASSERT, since the has lambda dereferences Service() without checking it.
  ASSERT_NE(Service(), nullptr);
  // Reports whether the service defines a call of this name.
  auto has = [](const std::string& call) { return Service()->FindMethodByName(call) != nullptr; };

  // Every resource must have a Find call.
  ASSERT_TRUE(has("Find" + x));
  // The Find reply carries the resource, singular, in field 1.
  ExpectField1("Find" + x + "Response", r.field, false, x);
  // Create and Update are optional. A verb the service lacks is skipped, as with Invite, which has
  // no UpdateInvite in kCalls.
  for (const char* verb : {"Create", "Update"}) {
    // Skips a verb the service does not define.
    if (!has(verb + x)) continue;
    // The request carries the resource, singular, in field 1.
    ExpectField1(verb + x + "Request", r.field, false, x);
    // The reply carries the resource, singular, in field 1.
    ExpectField1(verb + x + "Response", r.field, false, x);
  }
  // Validate is checked only when the service defines it.
  if (has("Validate" + x)) {
    // The request carries the resource, singular, in field 1.
    ExpectField1("Validate" + x + "Request", r.field, false, x);
    // A Validate reply holds repeated ErrorObject errors, not the resource.
    ExpectField1("Validate" + x + "Response", "errors", true, "ErrorObject");
  }
  // An empty plural skips the list checks.
  if (*r.plural != '\0') {
    // The list call must exist whenever a plural is given.
    ASSERT_TRUE(has(std::string("FindMany") + r.plural));
    // For Facility, FindManyFacilitiesRequest must have field 1 named filter of type
    // vantor.user.v1.FacilityFilter.
    ExpectField1(std::string("FindMany") + r.plural + "Request", "filter", false, x + "Filter");
    // The list reply repeats the resource in field 1, named by plural_field.
    ExpectField1(std::string("FindMany") + r.plural + "Response", r.plural_field, true, x);
  }
}

// Names come from the resource message, such as
// "Schema/ResourceShapeTest.CallMessagesCarryTheResource/ApiKey".
INSTANTIATE_TEST_SUITE_P(Schema, ResourceShapeTest, ::testing::ValuesIn(kResourceShapes),
                         [](const auto& param_info) { return TestName(param_info.param.message); });

// Each listed request must hold exactly one field: a plain string id numbered 1.
TEST(SchemaTest, IdOnlyRequestsHoldJustAPlainId) {
  // The list names 15 Find requests, 12 Delete requests, AfterAcceptInviteRequest and
  // DownloadFileRequest.
  const std::vector<std::string> id_only = {
      "FindAccountRequest",
      "FindApiKeyRequest",
      "FindDeviceRequest",
      "FindFacilityRequest",
      "FindFileGroupRequest",
      "FindFileGroupMemberRequest",
      "FindInviteRequest",
      "FindLambdaRequest",
      "FindLambdaTemplateRequest",
      "FindLambdaTriggerRequest",
      "FindLambdaTriggerTemplateRequest",
      "FindLinkedAccountRequest",
      "FindRoleRequest",
      "FindTagRequest",
      "FindTeamRequest",
      "DeleteApiKeyRequest",
      "DeleteDeviceRequest",
      "DeleteFacilityRequest",
      "DeleteFileGroupRequest",
      "DeleteFileGroupMemberRequest",
      "DeleteInviteRequest",
      "DeleteLambdaRequest",
      "DeleteLambdaTriggerRequest",
      "DeleteLinkedAccountRequest",
      "DeleteRoleRequest",
      "DeleteTagRequest",
      "DeleteTeamRequest",
      "AfterAcceptInviteRequest",
      "DownloadFileRequest",
  };
  // Guards the list itself, so a deleted entry fails here instead of silently shrinking the check.
  ASSERT_EQ(id_only.size(), 29u);
  // Runs every check for each listed request.
  for (const std::string& name : id_only) {
    // Tags every failure in this pass with the request's name.
    SCOPED_TRACE(name);
    // Looks up the request by its relative name.
    const Descriptor* m = Message(name);
    // ASSERT ends the whole test, so requests later in the list are not checked once one is
    // missing.
    ASSERT_NE(m, nullptr);
    // ASSERT that there is exactly one field, so field(0) below is that field.
    ASSERT_EQ(m->field_count(), 1);
    // The only field of the request.
    const FieldDescriptor* id = m->field(0);
    // It must be named id.
    EXPECT_EQ(id->name(), "id");
    // It must use number 1.
    EXPECT_EQ(id->number(), 1);
    // It must be a string.
    EXPECT_EQ(id->type(), FieldDescriptor::TYPE_STRING);
    // No presence, which rules out both `optional` and a oneof.
    EXPECT_FALSE(id->has_presence());
  }
}

// Each listed message must exist and have no fields. RoleFilter and FileGroupFilter also appear in
// kNumbersCases with empty lists.
TEST(SchemaTest, EmptyMessagesHaveNoFields) {
  // Requests, replies and filters that must carry no fields.
  const std::vector<std::string> empty = {
      "NoopRequest",
      "NoopResponse",
      "GetServerInfoRequest",
      "RoleFilter",
      "FileGroupFilter",
      "DeleteApiKeyResponse",
      "DeleteDeviceResponse",
      "DeleteFacilityResponse",
      "DeleteFileGroupResponse",
      "DeleteFileGroupMemberResponse",
      "DeleteInviteResponse",
      "DeleteLambdaResponse",
      "DeleteLambdaTriggerResponse",
      "DeleteLinkedAccountResponse",
      "DeleteRoleResponse",
      "DeleteTagResponse",
      "DeleteTeamResponse",
  };
  // There is no SCOPED_TRACE, so the name is streamed into each assertion instead.
  for (const std::string& name : empty) {
    // Looks up the message by its relative name.
    const Descriptor* m = Message(name);
    // An ASSERT failure here ends the test, skipping the remaining names.
    ASSERT_NE(m, nullptr) << name;
    // The message must declare no fields.
    EXPECT_EQ(m->field_count(), 0) << name;
  }
}

// ---------------------------------------------------------------------------------------------
// The calls of the service
// ---------------------------------------------------------------------------------------------

enum class Kind { kUnary, kServerStreaming, kClientStreaming };

// The default makes a call unary, so most rows give only the call's name.
struct CallCase {
  // The call's name, also the stem of its request and reply message names.
  const char* name;
  // Selects the streaming flags HasItsMessagesAndKind expects.
  Kind kind = Kind::kUnary;
};

// 86 entries: 80 unary, 5 server streaming (DownloadFile and the four Stream calls) and one client
// streaming (UploadFile). ServiceHasExactlyTheListedCalls checks both the size and these tallies.
const std::vector<CallCase> kCalls = {
    {"FindAccount"},
    {"FindManyAccounts"},
    {"FindTeam"},
    {"FindManyTeams"},
    {"CreateTeam"},
    {"UpdateTeam"},
    {"DeleteTeam"},
    {"ValidateTeam"},
    {"FindRole"},
    {"FindManyRoles"},
    {"CreateRole"},
    {"UpdateRole"},
    {"DeleteRole"},
    {"ValidateRole"},

    {"FindInvite"},
    {"FindManyInvites"},
    {"CreateInvite"},
    {"DeleteInvite"},
    {"ValidateInvite"},
    {"FindApiKey"},
    {"FindManyApiKeys"},
    {"CreateApiKey"},
    {"DeleteApiKey"},
    {"ValidateApiKey"},
    {"FindLinkedAccount"},
    {"FindManyLinkedAccounts"},
    {"CreateLinkedAccount"},
    {"UpdateLinkedAccount"},
    {"DeleteLinkedAccount"},
    {"ValidateLinkedAccount"},

    {"FindDevice"},
    {"FindManyDevices"},
    {"CreateDevice"},
    {"UpdateDevice"},
    {"DeleteDevice"},
    {"ValidateDevice"},
    {"FindFacility"},
    {"FindManyFacilities"},
    {"CreateFacility"},
    {"UpdateFacility"},
    {"DeleteFacility"},
    {"ValidateFacility"},
    {"FindTag"},
    {"FindManyTags"},
    {"CreateTag"},
    {"UpdateTag"},
    {"DeleteTag"},
    {"ValidateTag"},

    {"FindLambda"},
    {"FindManyLambdas"},
    {"CreateLambda"},
    {"UpdateLambda"},
    {"DeleteLambda"},
    {"ValidateLambda"},
    {"FindLambdaTrigger"},
    {"FindManyLambdaTriggers"},
    {"CreateLambdaTrigger"},
    {"UpdateLambdaTrigger"},
    {"DeleteLambdaTrigger"},
    {"ValidateLambdaTrigger"},

    {"FindFileGroup"},
    {"FindManyFileGroups"},
    {"CreateFileGroup"},
    {"UpdateFileGroup"},
    {"DeleteFileGroup"},
    {"ValidateFileGroup"},
    {"FindFileGroupMember"},
    {"CreateFileGroupMember"},
    {"UpdateFileGroupMember"},
    {"DeleteFileGroupMember"},
    {"ValidateFileGroupMember"},
    {"FindFileInfo"},
    {"UploadFile", Kind::kClientStreaming},
    {"DownloadFile", Kind::kServerStreaming},

    {"Noop"},
    {"GetServerInfo"},
    {"Login"},
    {"AfterAcceptInvite"},

    {"FindLambdaTemplate"},
    {"FindManyLambdaTemplates"},
    {"FindLambdaTriggerTemplate"},
    {"FindManyLambdaTriggerTemplates"},

    {"StreamDeviceMetrics", Kind::kServerStreaming},
    {"StreamFacilityMetrics", Kind::kServerStreaming},
    {"StreamTeamMetrics", Kind::kServerStreaming},
    {"StreamAccountMetrics", Kind::kServerStreaming},
};

// Prints only the call name when a case fails.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

// Stateless fixture; each instance receives one CallCase.
class CallTest : public ::testing::TestWithParam<CallCase> {};

// Checks the message types and streaming kind of one call.
TEST_P(CallTest, HasItsMessagesAndKind) {
  // A reference into kCalls.
  const CallCase& c = GetParam();
  // ASSERT, because the next line dereferences Service().
  ASSERT_NE(Service(), nullptr);
  // Looks the call up by its short name.
  const MethodDescriptor* m = Service()->FindMethodByName(c.name);
  // ASSERT, because the lines below read through m.
  ASSERT_NE(m, nullptr) << c.name;
  // Request and reply must be named after the call, so "UploadFile" needs
  // vantor.user.v1.UploadFileRequest.
  EXPECT_EQ(m->input_type()->full_name(), std::string(kPackage) + c.name + "Request");
  // The reply must be named <call>Response.
  EXPECT_EQ(m->output_type()->full_name(), std::string(kPackage) + c.name + "Response");
  // No Kind streams both ways, so a call that streams in both directions cannot pass both of these
  // lines.
  EXPECT_EQ(m->client_streaming(), c.kind == Kind::kClientStreaming);
  // Only server-streaming rows expect server_streaming().
  EXPECT_EQ(m->server_streaming(), c.kind == Kind::kServerStreaming);
}

// Call names hold only letters, so they are used as parameter names without TestName.
INSTANTIATE_TEST_SUITE_P(Schema, CallTest, ::testing::ValuesIn(kCalls),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Ensures the service defines exactly the calls in kCalls with the tallied kinds.
TEST(SchemaTest, ServiceHasExactlyTheListedCalls) {
  // Looks up the service through the shared pool.
  const ServiceDescriptor* service = Service();
  // ASSERT, because the lines below read the service.
  ASSERT_NE(service, nullptr);
  // The full name must match the name Service() looked up.
  EXPECT_EQ(service->full_name(), "vantor.user.v1.User");
  // Pins the table's size, so a row dropped from kCalls fails here as well.
  ASSERT_EQ(kCalls.size(), 86u);
  // Together with every service call being listed and every listed call existing in CallTest,
  // equal counts make the two sets match.
  EXPECT_EQ(service->method_count(), 86);

  // Counts calls that stream in neither direction.
  int unary = 0;
  // Counts calls whose reply is streamed.
  int server_streaming = 0;
  // Counts calls whose request is streamed.
  int client_streaming = 0;
  // Visits every call the service declares.
  for (int i = 0; i < service->method_count(); ++i) {
    // The i-th call in declaration order.
    const MethodDescriptor* m = service->method(i);
    // A linear scan of kCalls for each call, which is enough for 86 entries.
    const bool listed = std::any_of(kCalls.begin(), kCalls.end(),
                                    [&](const CallCase& c) { return m->name() == c.name; });
    // Streams the name of any call missing from kCalls.
    EXPECT_TRUE(listed) << m->name();
    // Tallied from the descriptor, not from kCalls.
    if (m->client_streaming()) ++client_streaming;
    // A call streaming both ways would count in both streaming tallies and not as unary.
    if (m->server_streaming()) ++server_streaming;
    // Only calls with neither flag count as unary.
    if (!m->client_streaming() && !m->server_streaming()) ++unary;
  }
  // The three tallies must agree with the kind fields in kCalls: 80 + 5 + 1 = 86.
  EXPECT_EQ(unary, 80);
  // DownloadFile and the four Stream calls.
  EXPECT_EQ(server_streaming, 5);
  // UploadFile alone.
  EXPECT_EQ(client_streaming, 1);
}

}  // namespace
