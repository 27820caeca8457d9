// Decodes arbitrary bytes as one of the reply messages (chosen by the first byte). Any input must
// give a message or a decode error: no crash, no recursion past the budget, no allocation driven
// by a declared length. A decoded message must encode to bytes that decode to it again, and where
// libprotobuf's own parser also accepts the input it must read the same content. A reply that is
// written as JSON straight from its encoding must give the text of its decoded message, or be
// refused with nothing written.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"
#include "vantor/user/v1/user.wire.h"

namespace {

namespace v1 = vantor::user::v1;
using google::protobuf::util::DefaultFieldComparator;
using google::protobuf::util::MessageDifferencer;

bool same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

// The message path's JSON of an item that replies carry, tried as each of `Items` in turn.
template <typename Item, typename... Items>
vantor::codec::json::WriteResult write_as(const google::protobuf::Message& item, std::string& out) {
  if (const auto* m = dynamic_cast<const Item*>(&item)) return write_json(*m, out);
  if constexpr (sizeof...(Items) > 0) {
    return write_as<Items...>(item, out);
  } else {
    __builtin_trap();  // an item written from its encoding that the list below lacks
  }
}

// The items written from their encoding.
vantor::codec::json::WriteResult write_item(const google::protobuf::Message& item, std::string& out) {
  return write_as<v1::Team, v1::Role, v1::Tag, v1::ApiKey, v1::FileGroup, v1::FileGroupMember, v1::Invite,
                  v1::Lambda, v1::LambdaTrigger, v1::LambdaTemplate, v1::LambdaTriggerTemplate, v1::FileInfo>(
      item, out);
}

// `decoded`: the reply, or nullptr when it failed to decode.
template <typename M>
void check_written_as_read(std::string_view bytes, const M* decoded) {
  if constexpr (requires(std::string& out) { write_reply_json(std::type_identity<M>{}, bytes, out); }) {
    std::string direct = "x";
    if (!write_reply_json(std::type_identity<M>{}, bytes, direct)) {
      if (direct != "x") __builtin_trap();
      return;
    }
    if (decoded == nullptr) __builtin_trap();
    // The reply's one field: the list of items, or the item.
    const google::protobuf::FieldDescriptor* field = M::descriptor()->field(0);
    const google::protobuf::Reflection* reflection = decoded->GetReflection();
    std::string expected = "x";
    if (field->is_repeated()) {
      expected += '[';
      for (int i = 0; i < reflection->FieldSize(*decoded, field); ++i) {
        if (i != 0) expected += ',';
        if (write_item(reflection->GetRepeatedMessage(*decoded, field, i), expected)) __builtin_trap();
      }
      expected += ']';
    } else {
      if (!reflection->HasField(*decoded, field)) __builtin_trap();
      if (write_item(reflection->GetMessage(*decoded, field), expected)) __builtin_trap();
    }
    if (direct != expected) __builtin_trap();
  }
}

template <typename M>
void check(std::string_view bytes) {
  M ours;
  if (const auto error = decode(bytes, ours)) {
    if (error->text().empty() || ours.ByteSizeLong() != 0) __builtin_trap();
    check_written_as_read<M>(bytes, nullptr);
    return;
  }
  check_written_as_read(bytes, &ours);
  std::string again;
  encode(ours, again);
  if (again.size() != encoded_length(ours)) __builtin_trap();
  M second;
  if (decode(again, second) || !same(second, ours)) __builtin_trap();

  M theirs;
  if (theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    theirs.DiscardUnknownFields();
    if (!same(theirs, ours)) __builtin_trap();
  }
}

using Check = void (*)(std::string_view);

constexpr std::array<Check, 86> kReplies = {
    check<v1::FindAccountResponse>,
    check<v1::FindManyAccountsResponse>,
    check<v1::FindTeamResponse>,
    check<v1::FindManyTeamsResponse>,
    check<v1::CreateTeamResponse>,
    check<v1::UpdateTeamResponse>,
    check<v1::DeleteTeamResponse>,
    check<v1::ValidateTeamResponse>,
    check<v1::FindRoleResponse>,
    check<v1::FindManyRolesResponse>,
    check<v1::CreateRoleResponse>,
    check<v1::UpdateRoleResponse>,
    check<v1::DeleteRoleResponse>,
    check<v1::ValidateRoleResponse>,
    check<v1::FindInviteResponse>,
    check<v1::FindManyInvitesResponse>,
    check<v1::CreateInviteResponse>,
    check<v1::DeleteInviteResponse>,
    check<v1::ValidateInviteResponse>,
    check<v1::FindApiKeyResponse>,
    check<v1::FindManyApiKeysResponse>,
    check<v1::CreateApiKeyResponse>,
    check<v1::DeleteApiKeyResponse>,
    check<v1::ValidateApiKeyResponse>,
    check<v1::FindLinkedAccountResponse>,
    check<v1::FindManyLinkedAccountsResponse>,
    check<v1::CreateLinkedAccountResponse>,
    check<v1::UpdateLinkedAccountResponse>,
    check<v1::DeleteLinkedAccountResponse>,
    check<v1::ValidateLinkedAccountResponse>,
    check<v1::FindDeviceResponse>,
    check<v1::FindManyDevicesResponse>,
    check<v1::CreateDeviceResponse>,
    check<v1::UpdateDeviceResponse>,
    check<v1::DeleteDeviceResponse>,
    check<v1::ValidateDeviceResponse>,
    check<v1::FindFacilityResponse>,
    check<v1::FindManyFacilitiesResponse>,
    check<v1::CreateFacilityResponse>,
    check<v1::UpdateFacilityResponse>,
    check<v1::DeleteFacilityResponse>,
    check<v1::ValidateFacilityResponse>,
    check<v1::FindTagResponse>,
    check<v1::FindManyTagsResponse>,
    check<v1::CreateTagResponse>,
    check<v1::UpdateTagResponse>,
    check<v1::DeleteTagResponse>,
    check<v1::ValidateTagResponse>,
    check<v1::FindLambdaResponse>,
    check<v1::FindManyLambdasResponse>,
    check<v1::CreateLambdaResponse>,
    check<v1::UpdateLambdaResponse>,
    check<v1::DeleteLambdaResponse>,
    check<v1::ValidateLambdaResponse>,
    check<v1::FindLambdaTriggerResponse>,
    check<v1::FindManyLambdaTriggersResponse>,
    check<v1::CreateLambdaTriggerResponse>,
    check<v1::UpdateLambdaTriggerResponse>,
    check<v1::DeleteLambdaTriggerResponse>,
    check<v1::ValidateLambdaTriggerResponse>,
    check<v1::FindFileGroupResponse>,
    check<v1::FindManyFileGroupsResponse>,
    check<v1::CreateFileGroupResponse>,
    check<v1::UpdateFileGroupResponse>,
    check<v1::DeleteFileGroupResponse>,
    check<v1::ValidateFileGroupResponse>,
    check<v1::FindFileGroupMemberResponse>,
    check<v1::CreateFileGroupMemberResponse>,
    check<v1::UpdateFileGroupMemberResponse>,
    check<v1::DeleteFileGroupMemberResponse>,
    check<v1::ValidateFileGroupMemberResponse>,
    check<v1::FindFileInfoResponse>,
    check<v1::UploadFileResponse>,
    check<v1::DownloadFileResponse>,
    check<v1::LoginResponse>,
    check<v1::GetServerInfoResponse>,
    check<v1::NoopResponse>,
    check<v1::AfterAcceptInviteResponse>,
    check<v1::FindLambdaTemplateResponse>,
    check<v1::FindManyLambdaTemplatesResponse>,
    check<v1::FindLambdaTriggerTemplateResponse>,
    check<v1::FindManyLambdaTriggerTemplatesResponse>,
    check<v1::StreamDeviceMetricsResponse>,
    check<v1::StreamFacilityMetricsResponse>,
    check<v1::StreamTeamMetricsResponse>,
    check<v1::StreamAccountMetricsResponse>,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libprotobuf logs every invalid UTF-8 string it meets; the fuzzer meets many.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  kReplies[data[0] % kReplies.size()](bytes);
  return 0;
}
