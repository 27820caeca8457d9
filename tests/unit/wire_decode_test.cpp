// Decoding replies: merge rules, skipping of unknown fields, decode errors with their exact texts
// and (message, field) context, and the depth budget.
#include <functional>
#include <limits>
#include <vector>

#include "wire_test_support.h"
#include "codec/utf8.h"

namespace vantor::codec::wire {
namespace {

namespace v1 = vantor::user::v1;

// ---------------------------------------------------------------------------------------------
// Merge rules
// ---------------------------------------------------------------------------------------------

TEST(WireDecodeMerge, OwnerOneofTakesTheMemberThatComesLast) {
  // 1006 "a" then 1007 "t", and the other way round.
  const auto team_last = decoded<v1::Device>(from_hex("F2 3E 01 61 FA 3E 01 74"));
  // Key bytes F2 3E read as the varint 0x72 + (0x3E << 7) = 8050 = 1006 << 3 | 2, and FA 3E as
  // 8058 = 1007 << 3 | 2. Both numbers belong to the one owner oneof, so whichever arrives later
  // sets the case and its value, and the earlier one is dropped.
  EXPECT_EQ(team_last.owner_case(), v1::Device::kOwnerTeamId);
  EXPECT_EQ(team_last.owner_team_id(), "t");
  const auto account_last = decoded<v1::Role>(from_hex("FA 3E 01 74 F2 3E 01 61"));
  EXPECT_EQ(account_last.owner_case(), v1::Role::kOwnerAccountId);
  EXPECT_EQ(account_last.owner_account_id(), "a");

  // A zero-length value still selects the member: presence comes from the key on the wire, not
  // from the content, so the case is team id with an empty string.
  const auto empty_team = decoded<v1::Tag>(from_hex("FA 3E 00"));
  EXPECT_EQ(empty_team.owner_case(), v1::Tag::kOwnerTeamId);
  EXPECT_EQ(empty_team.owner_team_id(), "");
}

// Where a message has no member numbered 1007, that key is an unknown field, and the decoder skips
// it instead of failing. The same holds for any number the message lacks.
TEST(WireDecodeMerge, OwnerTeamIsSkippedWhereOnlyAnAccountMayOwn) {
  EXPECT_EQ(decoded<v1::Account>(from_hex("FA 3E 01 74")).owner_case(), v1::Account::OWNER_NOT_SET);
  // The skipped 1007 entry comes first here, and it neither blocks nor clears the 1006 value that
  // follows it.
  const auto key = decoded<v1::ApiKey>(from_hex("FA 3E 01 74 F2 3E 01 61 12 01 78"));
  EXPECT_EQ(key.owner_account_id(), "a");
  // A Team ignores field 4 and field 1007.
  const auto team = decoded<v1::Team>(from_hex("0A 01 69 22 01 78 FA 3E 01 74 12 01 6E"));
  // Only id and name appear in the debug text, so neither field 4 nor field 1007 left anything
  // behind in the Team.
  EXPECT_EQ(team.ShortDebugString(), R"(id: "i" name: "n")");
  // A FileGroupMember has no owner at all.
  const auto member = decoded<v1::FileGroupMember>(from_hex("F2 3E 01 61 FA 3E 01 74"));
  EXPECT_EQ(member.ShortDebugString(), "");
}

// Two occurrences of a singular message field must combine their sub-fields; replacing would lose
// whatever the first one set.
TEST(WireDecodeMerge, RepeatedMessageFieldMergesIntoOneValue) {
  // Field 1 twice: a Device with name "n", then one with description "d".
  const auto reply = decoded<v1::FindDeviceResponse>(from_hex("0A 03 1A 01 6E 0A 03 22 01 64"));
  // Each 0A entry carries a nested Device, and the second merges into the first, so both name and
  // description survive.
  ASSERT_TRUE(reply.has_device());
  EXPECT_EQ(reply.device().name(), "n");
  EXPECT_EQ(reply.device().description(), "d");

  // created_at twice: seconds 5, then nanos 7.
  const auto tag = decoded<v1::Tag>(from_hex("C2 3E 02 08 05 C2 3E 02 10 07"));
  // Key C2 3E = 0x42 + 7936 = 8002 = 1000 << 3 | 2. Two Timestamp bodies under that number merge
  // field by field, giving seconds 5 together with nanos 7.
  EXPECT_EQ(tag.created_at().seconds(), 5);
  EXPECT_EQ(tag.created_at().nanos(), 7);

  // An AccessToken merged from two occurrences.
  const auto login = decoded<v1::LoginResponse>(from_hex("0A 03 0A 01 61 0A 03 22 01 62"));
  EXPECT_EQ(login.access_token().id(), "a");
  EXPECT_EQ(login.access_token().owner_account_id(), "b");
  EXPECT_FALSE(login.has_refresh_token());
  // The value 12 00 is field 2 with length zero, which makes refresh_token present but empty. The
  // case above, without any field 2, leaves it absent.
  EXPECT_TRUE(decoded<v1::LoginResponse>(from_hex("12 00")).has_refresh_token());
}

TEST(WireDecodeMerge, ListElementsAppendInWireOrder) {
  const auto reply =
      decoded<v1::FindManyTagsResponse>(from_hex("0A 03 0A 01 61 0A 00 0A 03 0A 01 63"));
  // The middle 0A 00 is an empty Tag, and it is still appended. Every occurrence becomes one
  // element, so the count is 3 and not 2.
  ASSERT_EQ(reply.tags_size(), 3);
  EXPECT_EQ(reply.tags(0).id(), "a");
  EXPECT_EQ(reply.tags(1).ShortDebugString(), "");
  EXPECT_EQ(reply.tags(2).id(), "c");

  const auto errors = decoded<v1::ValidateTagResponse>(from_hex("0A 03 0A 01 65 0A 03 0A 01 65"));
  // Identical elements are kept as two entries and are not deduplicated.
  EXPECT_EQ(errors.errors_size(), 2);
}

TEST(WireDecodeMerge, OneofMemberMergesOrReplaces) {
  // all_devices, then device x: the device.
  auto run_at = decoded<v1::LambdaRunAt>(from_hex("0A 00 12 03 0A 01 78"));
  // 0A 00 selects all_devices, and the later 12 entry switches the oneof to device, which discards
  // all_devices.
  EXPECT_EQ(run_at.device().device_id(), "x");
  // devices [a] then devices [b]: merged into [a, b].
  run_at = decoded<v1::LambdaRunAt>(from_hex("1A 03 0A 01 61 1A 03 0A 01 62"));
  ASSERT_EQ(run_at.devices().device_ids_size(), 2);
  EXPECT_EQ(run_at.devices().device_ids(1), "b");
  // device x then device y: y; device x then an empty device: still x (a merge).
  EXPECT_EQ(
      decoded<v1::LambdaRunAt>(from_hex("12 03 0A 01 78 12 03 0A 01 79")).device().device_id(),
      "y");
  // A repeat of the member that is already set merges into it, so an empty body changes nothing.
  // In the next case, 2A 00 (field 5) switches to another member first, so the following empty
  // device starts from nothing.
  EXPECT_EQ(decoded<v1::LambdaRunAt>(from_hex("12 03 0A 01 78 12 00")).device().device_id(), "x");
  // device x, then nowhere, then an empty device: a fresh device.
  EXPECT_EQ(decoded<v1::LambdaRunAt>(from_hex("12 03 0A 01 78 2A 00 12 00")).device().device_id(),
            "");
  // A Value's kind: string, then number.
  const auto value =
      decoded<google::protobuf::Value>(from_hex("1A 01 73 11 00 00 00 00 00 00 F0 3F"));
  // 1A is field 3 (a string) and 11 is field 2 << 3 | 1 (a fixed64). Its eight little-endian bytes
  // 00 … F0 3F are the IEEE double 1.0. The later member replaces the earlier one.
  EXPECT_EQ(value.kind_case(), google::protobuf::Value::kNumberValue);
  EXPECT_EQ(value.number_value(), 1.0);
}

TEST(WireDecodeMerge, MapEntries) {
  // The same key twice: the later value.
  const auto info = decoded<v1::GetServerInfoResponse>(
      from_hex("0A 08 0A 01 67 12 03 6F 6C 64 0A 08 0A 01 67 12 03 6E 65 77"));
  // Each 0A entry is one key/value pair. A second entry with key "g" overwrites "old", so the map
  // keeps one key.
  EXPECT_EQ(info.oauth_client_ids().at("g"), "new");
  EXPECT_EQ(info.oauth_client_ids().size(), 1u);
  // Missing key and value, value before key, unknown numbers inside the entry, key repeated.
  const auto device = decoded<v1::Device>(
      from_hex("82 01 00 82 01 06 12 01 76 0A 01 6B 82 01 0B 18 07 0A 01 61 12 01 62 0A 01 63"));
  // 82 01 = 2 + 128 = 130 = 16 << 3 | 2. The first entry is empty and gives key "" with value "".
  // The second lists its value before its key. The third skips the unknown 18 07 and then sees key
  // "a", value "b" and key "c"; the last key wins, so "c" maps to "b".
  const auto& macs = device.mac_addr_by_interface();
  EXPECT_EQ(macs.size(), 3u);
  EXPECT_EQ(macs.at(""), "");
  EXPECT_EQ(macs.at("k"), "v");
  EXPECT_EQ(macs.at("c"), "b");
  // A Struct entry whose key is already present replaces the whole value.
  const auto oem = decoded<google::protobuf::Struct>(
      from_hex("0A 07 0A 01 6B 12 02 20 01 0A 05 0A 01 6B 12 00"));
  // The first entry sets bool_value (20 01). The second entry for "k" holds an empty Value (12 00)
  // and replaces the whole value instead of merging, so the kind is unset.
  EXPECT_EQ(oem.fields().at("k").kind_case(), google::protobuf::Value::KIND_NOT_SET);
  // Metric doubles keyed by name.
  const auto metrics = decoded<v1::StreamDeviceMetricsResponse>(
      from_hex("3A 0C 0A 01 61 11 00 00 00 00 00 00 F0 3F 3A 03 0A 01 62"));
  // 3A is field 7, the oem map. The second entry has no value field, so "b" maps to the double's
  // default 0.0.
  EXPECT_EQ(metrics.oem().at("a"), 1.0);
  EXPECT_EQ(metrics.oem().at("b"), 0.0);
}

// In the core_count case, B8 01 = 0x38 + 128 = 184 = 23 << 3 | 0. The value 85 80 80 80 10 is 5 +
// (0x10 << 28) = 2^32 + 5, and only its low 32 bits are kept.
TEST(WireDecodeMerge, ScalarsKeepTheirBits) {
  // core_count 2^32 + 5 keeps the low 32 bits.
  EXPECT_EQ(decoded<v1::Device>(from_hex("B8 01 85 80 80 80 10")).core_count(), 5u);
  // Enums keep any value, named or not; -1 arrives in ten bytes.
  EXPECT_EQ(decoded<v1::Invite>(from_hex("10 02")).type(), 2);
  // -1 is written as a sign-extended 64-bit varint: nine FF bytes and a final 01 that carries bit
  // 63. It is cut back to the 32-bit value -1.
  EXPECT_EQ(decoded<v1::Invite>(from_hex("10 FF FF FF FF FF FF FF FF FF 01")).type(), -1);
  EXPECT_EQ(decoded<v1::LinkedAccount>(from_hex("18 03")).provider(), 3);
  // Any non-zero varint is true.
  EXPECT_TRUE(
      decoded<v1::AfterAcceptInviteResponse>(from_hex("08 02")).suggest_redirect_to_registration());
  // Here only bit 63 is set, yet the result is true, so the whole 64-bit value is tested and not
  // just its low bits.
  EXPECT_TRUE(decoded<v1::AfterAcceptInviteResponse>(from_hex("08 80 80 80 80 80 80 80 80 80 01"))
                  .suggest_redirect_to_registration());
  // Empty input is a valid message with every field at its default.
  EXPECT_FALSE(decoded<v1::AfterAcceptInviteResponse>("").suggest_redirect_to_registration());
  // uint64 counts keep all 64 bits; the last occurrence wins.
  const auto counts = decoded<v1::StreamTeamMetricsResponse>(
      from_hex("08 01 08 FF FF FF FF FF FF FF FF FF 01 10 07"));
  // 08 01 is overwritten by the later ten-byte varint of all ones, which gives 2^64 - 1. The last
  // occurrence of a scalar wins.
  EXPECT_EQ(counts.device_count(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(counts.online_device_count(), 7u);
  // Bytes accept any content.
  EXPECT_EQ(decoded<v1::DownloadFileResponse>(from_hex("0A 02 FF 00")).chunk(),
            std::string("\xFF\x00", 2));
}

TEST(WireDecodeMerge, UnknownFieldsAreSkipped) {
  // Every wire type under numbers that Device does not have (6, 14, 20, 99), among them a
  // group holding fields and a nested group.
  const std::string unknown = from_hex(
      "30 01 71 01 02 03 04 05 06 07 08 A2 01 02 61 62 9D 06 01 02 03 04 "
      "9B 06 08 01 12 01 61 63 68 64 64 9C 06");
  // Walking the bytes: 30 is field 6 varint. 71 is field 14 fixed64 with eight bytes. A2 01 is
  // field 20 length-delimited with two bytes. 9D 06 is field 99 fixed32. 9B 06 starts group 99,
  // which holds fields 1 and 2 and the group 12 (63 … 64, with 68 64 inside). 9C 06 ends group 99.
  // The trailing 1A 01 6E must still be read.
  const auto device = decoded<v1::Device>(unknown + from_hex("1A 01 6E"));
  EXPECT_EQ(device.ShortDebugString(), R"(name: "n")");
  // A size of zero shows that the skipped unknown fields are not kept in the message.
  EXPECT_EQ(decoded<v1::DeleteTagResponse>(unknown).ByteSizeLong(), 0u);
  EXPECT_EQ(decoded<v1::NoopResponse>("").ByteSizeLong(), 0u);
  // A validation reply skips numbers other than 1; so does an empty run_at variant.
  EXPECT_EQ(decoded<v1::ValidateTagResponse>(from_hex("10 01")).errors_size(), 0);
  // The all_devices body contains an unknown field 1 varint. Skipping it still leaves all_devices
  // present.
  EXPECT_TRUE(decoded<v1::LambdaRunAt>(from_hex("0A 02 08 01")).has_all_devices());
  // Field 1 of a StreamDeviceMetricsResponse is not one of its fields.
  EXPECT_FALSE(decoded<v1::StreamDeviceMetricsResponse>(from_hex("0A 01 61 50 01")).oem_size());
}

// The earlier name, oem and map entry are gone after a successful decode, so the target is reset
// before reading and not merged into.
TEST(WireDecodeMerge, DecodeStartsFromTheEmptyValue) {
  v1::Device device;
  device.set_name("old");
  device.mutable_oem();
  (*device.mutable_mac_addr_by_interface())["eth0"] = "x";
  // decode returns a value that tests false on success and carries the error on failure.
  ASSERT_FALSE(decode(from_hex("0A 01 69"), device));
  EXPECT_EQ(device.ShortDebugString(), R"(id: "i")");
  // A reply that fails to decode leaves nothing of itself behind.
  EXPECT_TRUE(decode(from_hex("0A 01 69 1A 05"), device));
  EXPECT_EQ(device.ShortDebugString(), "");
}

// ---------------------------------------------------------------------------------------------
// Decode errors
// ---------------------------------------------------------------------------------------------

struct ErrorCase {
  // The case name, which becomes the test's name.
  std::string name;
  // The reply bytes in the space-separated hex that from_hex reads.
  std::string hex;
  // Decodes the bytes as one fixed message type and returns the full error text, which is empty on
  // success.
  std::function<std::string(std::string_view)> decode_text;
  std::string expected;  // after "failed to decode Protobuf message: "
};

// GoogleTest calls this overload to print a parameter, so a failure report shows the case name
// instead of raw struct bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

template <typename M>
ErrorCase fails_as(std::string name, std::string hex, std::string expected) {
  // decode_error_text<M> binds the message type here, which lets cases for different types share
  // one vector.
  return {std::move(name), std::move(hex), decode_error_text<M>, std::move(expected)};
}

// Worked keys: 80 80 80 80 10 is 0x10 << 28 = 2^32, which is too large for a key. A tenth varint
// byte may only be 00 or 01, because it holds bit 63 alone, so 02 overflows. 0E and 0F carry wire
// types 6 and 7, which do not exist.
std::vector<ErrorCase> error_cases() {
  // The shared ending of every UTF-8 failure text.
  const std::string not_utf8 = "invalid string value: data is not UTF-8 encoded";
  // The context lists the failing field first, then each enclosing field outward, each written as
  // Type.field and joined by ": ". A oneof member appears under its oneof's name, such as owner,
  // kind or run_at. A map appears under the map's name, and an element under its list's name.
  // Errors found in the reply's own key loop have no context.
  return {
      // The reply's own key loop: no context.
      fails_as<v1::FindDeviceResponse>("tag_zero", "00", "invalid tag value: 0"),
      fails_as<v1::DeleteTagResponse>("wire_type_7", "0F", "invalid wire type value: 7"),
      fails_as<v1::DeleteTagResponse>("wire_type_6", "0E", "invalid wire type value: 6"),
      fails_as<v1::DeleteTagResponse>("key_above_32_bits", "80 80 80 80 10",
                                      "invalid key value: 4294967296"),
      fails_as<v1::DeleteTagResponse>("input_ends_in_key", "0A 00 80", "invalid varint"),
      fails_as<v1::DeleteTagResponse>("length_beyond_input", "0A 05 61", "buffer underflow"),
      fails_as<v1::DeleteTagResponse>("fixed64_beyond_input", "09 00 00 00", "buffer underflow"),
      fails_as<v1::DeleteTagResponse>("fixed32_beyond_input", "0D 00 00 00", "buffer underflow"),
      fails_as<v1::DeleteTagResponse>("unknown_varint_cut_short", "08 80", "invalid varint"),
      fails_as<v1::DeleteTagResponse>("eleven_byte_varint", "08 FF FF FF FF FF FF FF FF FF FF 01",
                                      "invalid varint"),
      fails_as<v1::DeleteTagResponse>("tenth_varint_byte_above_1",
                                      "08 80 80 80 80 80 80 80 80 80 02", "invalid varint"),
      fails_as<v1::DeleteTagResponse>("lone_end_group", "0C", "unexpected end group tag"),
      fails_as<v1::DeleteTagResponse>("end_group_of_other_number", "0B 08 01 14",
                                      "unexpected end group tag"),
      fails_as<v1::DeleteTagResponse>("group_without_end", "0B 08 01", "invalid varint"),

      // Wrong wire types of known fields.
      fails_as<v1::FindManyTagsResponse>("list_as_varint", "08 01",
                                         "FindManyTagsResponse.tags: invalid wire type: Varint "
                                         "(expected LengthDelimited)"),
      fails_as<v1::AfterAcceptInviteResponse>(
          "bool_as_length_delimited", "0A 00",
          "AfterAcceptInviteResponse.suggest_redirect_to_registration: invalid wire type: "
          "LengthDelimited (expected Varint)"),
      fails_as<v1::FindDeviceResponse>("uint32_as_length_delimited", "0A 03 BA 01 00",
                                       "Device.core_count: FindDeviceResponse.device: invalid "
                                       "wire type: LengthDelimited (expected Varint)"),
      fails_as<v1::StreamDeviceMetricsResponse>(
          "double_as_varint", "30 00",
          "StreamDeviceMetricsResponse.device_temp_c: invalid wire type: Varint (expected "
          "SixtyFourBit)"),
      fails_as<v1::StreamDeviceMetricsRequest>(
          "float_as_fixed64", "11 00 00 00 00 00 00 00 00",
          "StreamDeviceMetricsRequest.cadence: invalid wire type: SixtyFourBit (expected "
          "ThirtyTwoBit)"),
      fails_as<v1::StreamTeamMetricsResponse>(
          "uint64_as_fixed32", "0D 00 00 00 00",
          "StreamTeamMetricsResponse.device_count: invalid wire type: ThirtyTwoBit (expected "
          "Varint)"),
      fails_as<v1::FindInviteResponse>("enum_as_length_delimited", "0A 02 12 00",
                                       "Invite.type: FindInviteResponse.invite: invalid wire "
                                       "type: LengthDelimited (expected Varint)"),
      fails_as<v1::FindDeviceResponse>("message_as_start_group", "0B 0C",
                                       "FindDeviceResponse.device: invalid wire type: StartGroup "
                                       "(expected LengthDelimited)"),
      fails_as<v1::FindDeviceResponse>("end_group_of_known_field", "0C",
                                       "FindDeviceResponse.device: invalid wire type: EndGroup "
                                       "(expected LengthDelimited)"),
      fails_as<v1::GetServerInfoResponse>("map_as_varint", "08 00",
                                          "GetServerInfoResponse.oauth_client_ids: invalid wire "
                                          "type: Varint (expected LengthDelimited)"),
      fails_as<v1::GetServerInfoResponse>("map_value_as_varint", "0A 02 10 00",
                                          "GetServerInfoResponse.oauth_client_ids: invalid wire "
                                          "type: Varint (expected LengthDelimited)"),

      // Lengths and values.
      fails_as<v1::FindDeviceResponse>("nested_length_beyond_input", "0A 05 00",
                                       "FindDeviceResponse.device: buffer underflow"),
      fails_as<v1::FindDeviceResponse>("string_beyond_input", "0A 02 1A 05",
                                       "Device.name: FindDeviceResponse.device: buffer underflow"),
      fails_as<v1::StreamDeviceMetricsResponse>(
          "fixed64_cut_short", "31 00 00",
          "StreamDeviceMetricsResponse.device_temp_c: buffer underflow"),
      fails_as<v1::StreamDeviceMetricsRequest>(
          "fixed32_cut_short", "15 00", "StreamDeviceMetricsRequest.cadence: buffer underflow"),
      fails_as<v1::AfterAcceptInviteResponse>(
          "known_varint_cut_short", "08 80",
          "AfterAcceptInviteResponse.suggest_redirect_to_registration: invalid varint"),
      fails_as<v1::FindDeviceResponse>("field_runs_past_nested_end", "0A 02 0A 05 61 62 63 64 65",
                                       "FindDeviceResponse.device: delimited length exceeded"),
      fails_as<v1::FindDeviceResponse>("unknown_field_runs_past_nested_end", "0A 01 30 01",
                                       "FindDeviceResponse.device: delimited length exceeded"),
      fails_as<v1::FindDeviceResponse>("group_runs_past_nested_end", "0A 01 33 34",
                                       "FindDeviceResponse.device: delimited length exceeded"),
      fails_as<v1::GetServerInfoResponse>(
          "map_entry_field_runs_past_entry_end", "0A 02 0A 02 61 62",
          "GetServerInfoResponse.oauth_client_ids: delimited length exceeded"),
      fails_as<v1::FindDeviceResponse>("key_error_in_nested_message", "0A 01 00",
                                       "FindDeviceResponse.device: invalid tag value: 0"),

      // UTF-8 and the context of every enclosing field.
      fails_as<v1::FindDeviceResponse>("device_name_not_utf8", "0A 03 1A 01 FF",
                                       "Device.name: FindDeviceResponse.device: " + not_utf8),
      fails_as<v1::FindDeviceResponse>("surrogate_not_utf8", "0A 05 1A 03 ED A0 80",
                                       "Device.name: FindDeviceResponse.device: " + not_utf8),
      fails_as<v1::FindDeviceResponse>("overlong_not_utf8", "0A 04 1A 02 C0 80",
                                       "Device.name: FindDeviceResponse.device: " + not_utf8),
      fails_as<v1::FindDeviceResponse>("owner_named_by_its_oneof", "0A 04 FA 3E 01 80",
                                       "Device.owner: FindDeviceResponse.device: " + not_utf8),
      fails_as<v1::FindDeviceResponse>(
          "map_key_not_utf8", "0A 06 82 01 03 0A 01 FF",
          "Device.mac_addr_by_interface: FindDeviceResponse.device: " + not_utf8),
      fails_as<v1::FindDeviceResponse>(
          "struct_value_not_utf8", "0A 09 6A 07 0A 05 12 03 1A 01 FF",
          "Value.kind: Struct.fields: Device.oem: FindDeviceResponse.device: " + not_utf8),
      fails_as<v1::FindLambdaResponse>(
          "run_at_device_id_not_utf8", "0A 07 3A 05 12 03 0A 01 FF",
          "Device.device_id: LambdaRunAt.run_at: Lambda.run_at: FindLambdaResponse.lambda: " +
              not_utf8),
      fails_as<v1::FindLambdaResponse>(
          "empty_variant_adds_no_context", "0A 06 3A 04 0A 02 12 05",
          "LambdaRunAt.run_at: Lambda.run_at: FindLambdaResponse.lambda: buffer underflow"),
      fails_as<v1::FindLambdaTemplateResponse>(
          "module_list_element", "0A 05 32 03 12 01 FF",
          "LuaRocksModule.version: LambdaTemplate.lua_rocks_modules: "
          "FindLambdaTemplateResponse.lambda_template: " +
              not_utf8),
      fails_as<v1::ValidateTagResponse>(
          "any_type_url_not_utf8", "0A 09 32 07 12 05 0A 03 61 62 FF",
          "Any.type_url: ErrorObject.meta: ValidateTagResponse.errors: " + not_utf8),
      fails_as<v1::LoginResponse>("timestamp_seconds_wrong_type", "0A 04 12 02 0A 00",
                                  "Timestamp.seconds: AccessToken.expires_at: "
                                  "LoginResponse.access_token: invalid wire type: "
                                  "LengthDelimited (expected Varint)"),
      fails_as<v1::LoginResponse>("duration_nanos_cut_short", "0A 03 1A 01 10",
                                  "Duration.nanos: AccessToken.expires_in: "
                                  "LoginResponse.access_token: invalid varint"),
  };
}

// The fixture only carries the parameter type; every case runs the same body.
class WireDecodeErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(WireDecodeErrors, TextNamesEveryEnclosingField) {
  const ErrorCase& c = GetParam();
  // Every failure text starts with the same fixed prefix, which the table leaves out.
  EXPECT_EQ(c.decode_text(from_hex(c.hex)), "failed to decode Protobuf message: " + c.expected);
}

// Test names come from each case's name, so these names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, WireDecodeErrors, testing::ValuesIn(error_cases()),
                         [](const auto& test) { return test.param.name; });

// Each valid form is encoded into a Tag name and decoded back unchanged. The invalid forms are
// checked with is_utf8 directly.
TEST(WireDecodeErrors, ValidUtf8IsAccepted) {
  // Two-, three- and four-byte forms at their edges.
  for (const char* text :
       {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF0\x90\x80\x80",
        "\xF4\x8F\xBF\xBF", "plain ascii text, long enough"}) {
    v1::Tag tag;
    tag.set_name(text);
    EXPECT_EQ(decoded<v1::Tag>(encoded(tag)).name(), text);
  }
  // A lone continuation byte; an overlong two-byte lead; an overlong three-byte form; a value
  // above U+10FFFF; a lead byte F5; a cut-off sequence; and a bad byte after eight ASCII
  // characters.
  for (const char* text : {"\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF4\x90\x80\x80",
                           "\xF5\x80\x80\x80", "\xE2\x82", "abcdefgh\xFF"}) {
    EXPECT_FALSE(vantor::codec::is_utf8(text)) << to_hex(text);
  }
}

// ---------------------------------------------------------------------------------------------
// Depth budget
// ---------------------------------------------------------------------------------------------

std::string with_length(char key, const std::string& value) {
  // Writes the one-byte key, then the length as a base-128 varint with the low seven bits first,
  // then the value. For a length of 300: (300 & 0x7F) | 0x80 = 0xAC, then 300 >> 7 = 2 gives 0x02.
  std::string out(1, key);
  for (std::size_t n = value.size();; n >>= 7) {
    out.push_back(static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
    // The break comes after the push, so a length of zero still writes one 00 byte.
    if (n < 0x80) break;
  }
  return out + value;
}

// A Value holding `levels` list values, each holding one Value; the innermost Value's fields are
// `innermost`.
std::string nested_values(int levels, const std::string& innermost) {
  // Each level wraps the value in ListValue.values (key 0x0A, field 1) and then in
  // Value.list_value (key 0x32, field 6). One level around "" gives 32 02 0A 00.
  std::string value = innermost;
  for (int i = 0; i < levels; ++i) value = with_length('\x32', with_length('\x0A', value));
  return value;
}

// The innermost failing Value comes first, then one list value and one element per level, and
// finally the outermost Value, which gives 51 "Value.kind" entries for 50 levels.
std::string recursion_context(int levels) {
  std::string context;
  for (int i = 0; i < levels; ++i) context += "Value.kind: ListValue.values: ";
  return context + "Value.kind: ";
}

TEST(WireDepthBudget, HundredLevelsDecodeAndOneMoreFails) {
  google::protobuf::Value built;
  google::protobuf::Value* innermost = &built;
  for (int i = 0; i < 50; ++i) innermost = innermost->mutable_list_value()->add_values();
  // libprotobuf's own encoding of the 50-deep tree is compared with the helper's bytes, so the
  // later cases can trust the helper.
  ASSERT_EQ(to_hex(nested_values(50, "")), to_hex(encoded(built)));

  // A Value is level 0; each list value and each element adds a level. The innermost Value of
  // 50 list values sits at level 100, the deepest a message may start.
  EXPECT_EQ(decode_error_text<google::protobuf::Value>(nested_values(50, "")), "");
  // A list value inside it would start at level 101.
  EXPECT_EQ(
      decode_error_text<google::protobuf::Value>(nested_values(50, from_hex("32 00"))),
      "failed to decode Protobuf message: " + recursion_context(50) + "recursion limit reached");
  // Scalars are read at any level; skipping an unknown field needs budget left.
  EXPECT_EQ(decode_error_text<google::protobuf::Value>(nested_values(50, from_hex("20 01"))), "");
  // 38 01 is field 7 as a varint, which a Value does not have. Because the failing field is
  // unknown, the innermost Value adds no "Value.kind" entry, and the context starts at the list
  // that holds it.
  std::string outer;
  for (int i = 0; i < 50; ++i) outer += "ListValue.values: Value.kind: ";
  EXPECT_EQ(decode_error_text<google::protobuf::Value>(nested_values(50, from_hex("38 01"))),
            "failed to decode Protobuf message: " + outer + "recursion limit reached");
  // With 49 levels the innermost Value sits at level 98, so skipping the unknown field still has
  // budget left.
  EXPECT_EQ(decode_error_text<google::protobuf::Value>(nested_values(49, from_hex("38 01"))), "");
}

// 0B starts a group for field 1 and 0C ends it. The reply has no field 1, so each group is skipped
// as an unknown field, and each nesting level counts against the same limit as messages do.
TEST(WireDepthBudget, GroupsUseTheBudget) {
  // Nested unknown groups in an empty reply: each group level costs one.
  auto groups = [](int depth) {
    std::string bytes;
    for (int i = 0; i < depth; ++i) bytes += "\x0B";
    for (int i = 0; i < depth; ++i) bytes += "\x0C";
    return bytes;
  };
  // 100 nested groups fit the budget. The error for 101 has no context because it arises in the
  // reply's own key loop.
  EXPECT_EQ(decode_error_text<v1::NoopResponse>(groups(100)), "");
  EXPECT_EQ(decode_error_text<v1::NoopResponse>(groups(101)),
            "failed to decode Protobuf message: recursion limit reached");
}

TEST(WireDepthBudget, DeepOemNamesEveryEnclosingField) {
  // FindDeviceResponse (level 0) > Device (1) > Struct (2) > entry (3) > Value (4) > ...
  google::protobuf::Struct oem;
  google::protobuf::Struct* level = &oem;
  for (int i = 0; i < 40; ++i) {
    // Each step adds the entry "k" whose value is a Struct, so every Struct sits three levels
    // below the one before it.
    level = (*level->mutable_fields())["k"].mutable_struct_value();
  }
  v1::FindDeviceResponse reply;
  *reply.mutable_device()->mutable_oem() = oem;
  // The tree is written with this codec's encoder, so only the decoder enforces the limit.
  const std::string bytes = encoded(reply);
  const std::string text = decode_error_text<v1::FindDeviceResponse>(bytes);
  std::string context;
  // The Struct at level 2 + 3 * 32 = 98 holds an entry at 99, a Value at 100 and a Struct that
  // would start at 101.
  for (int i = 0; i < 33; ++i) context += "Value.kind: Struct.fields: ";
  EXPECT_EQ(text, "failed to decode Protobuf message: " + context +
                      "Device.oem: FindDeviceResponse.device: recursion limit reached");
}

}  // namespace
}  // namespace vantor::codec::wire
