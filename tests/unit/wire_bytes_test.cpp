// Exact bytes of encoded messages: presence rules, order of writing, two-byte keys, oneofs,
// map entries without empty keys or values. Each vector is also decoded back to its message.
#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "wire_test_support.h"

namespace vantor::codec::wire {
namespace {

namespace v1 = vantor::user::v1;
using google::protobuf::util::MessageDifferencer;
// Short texts are moved into repeated fields and map values ("a"s), not assigned from a literal:
// std::string's assignment from a literal, inlined here at -O3, draws a false -Wrestrict from GCC 12.
using namespace std::string_literals;

struct ByteVector {
  std::string name;  // a test name: letters, digits and underscores
  std::string hex;
  std::function<std::string()> encode;
  std::function<std::size_t()> length;
  std::function<testing::AssertionResult(std::string_view)> decodes_back;
};

void PrintTo(const ByteVector& v, std::ostream* os) { *os << v.name; }

template <typename M>
ByteVector vec(std::string name, std::function<void(M&)> fill, std::string hex) {
  M message;
  fill(message);
  return ByteVector{
      std::move(name),
      std::move(hex),
      [message] { return encoded(message); },
      [message] { return encoded_length(message); },
      [message](std::string_view bytes) {
        M back;
        if (const auto error = decode(bytes, back)) {
          return testing::AssertionFailure() << error->text();
        }
        if (!MessageDifferencer::Equals(back, message)) {
          return testing::AssertionFailure() << "decoded " << back.ShortDebugString()
                                             << ", encoded " << message.ShortDebugString();
        }
        return testing::AssertionSuccess();
      },
  };
}

template <typename M>
void nothing(M&) {}

std::vector<ByteVector> byte_vectors() {
  return {
      // Call message shapes.
      vec<v1::FindTeamRequest>("id_only_request_with_empty_id", nothing<v1::FindTeamRequest>, ""),
      vec<v1::FindTeamRequest>(
          "id_only_request", [](auto& m) { m.set_id("ab"); }, "0A 02 61 62"),
      vec<v1::NoopRequest>("noop_request", nothing<v1::NoopRequest>, ""),
      vec<v1::GetServerInfoRequest>("server_info_request", nothing<v1::GetServerInfoRequest>, ""),
      vec<v1::AfterAcceptInviteRequest>(
          "after_accept_invite_request", [](auto& m) { m.set_id("ab"); }, "0A 02 61 62"),
      vec<v1::CreateTagRequest>(
          "resource_request_with_empty_resource", [](auto& m) { m.mutable_tag(); }, "0A 00"),
      vec<v1::CreateTagRequest>("resource_request_without_resource", nothing<v1::CreateTagRequest>,
                                ""),
      vec<v1::FindManyRolesRequest>(
          "filter_without_fields", [](auto& m) { m.mutable_filter(); }, "0A 00"),
      vec<v1::FindManyFileGroupsRequest>(
          "file_group_filter", [](auto& m) { m.mutable_filter(); }, "0A 00"),
      vec<v1::FindManyTeamsRequest>(
          "filter_field_set_to_empty_text", [](auto& m) { m.mutable_filter()->set_name(""); },
          "0A 02 12 00"),
      vec<v1::FindManyAccountsRequest>(
          "filter_before_unset_field_mask", [](auto& m) { m.mutable_filter()->set_email("x"); },
          "0A 03 0A 01 78"),
      vec<v1::FindManyAccountsRequest>(
          "field_mask_paths",
          [](auto& m) {
            m.mutable_filter();
            m.mutable_field_mask()->add_paths("a"s);
            m.mutable_field_mask()->add_paths(""s);
          },
          "0A 00 1A 05 0A 01 61 0A 00"),
      vec<v1::FindManyApiKeysRequest>(
          "api_key_filter", [](auto& m) { m.mutable_filter()->set_created_by("x"); },
          "0A 03 0A 01 78"),
      vec<v1::FindManyInvitesRequest>(
          "invite_filter_team", [](auto& m) { m.mutable_filter()->set_team("t"); },
          "0A 03 1A 01 74"),
      vec<v1::FindManyInvitesRequest>(
          "invite_filter_type_zero", [](auto& m) { m.mutable_filter()->set_type(0); },
          "0A 02 20 00"),
      vec<v1::FindManyTagsRequest>(
          "tag_filter_ids",
          [](auto& m) {
            m.mutable_filter()->add_ids("a"s);
            m.mutable_filter()->add_ids("b"s);
          },
          "0A 06 0A 01 61 0A 01 62"),
      vec<v1::DeviceFilter>(
          "two_byte_keys_of_list_elements",
          [](auto& m) {
            m.add_ids("a"s);
            m.add_ids("b"s);
          },
          "82 01 01 61 82 01 01 62"),
      vec<v1::ValidateDeviceRequest>(
          "validate_device_extra_flag",
          [](auto& m) {
            m.mutable_device();
            m.set_extra_flag(true);
          },
          "0A 00 10 01"),
      vec<v1::ValidateLambdaRequest>(
          "validate_lambda_without_extra_values", [](auto& m) { m.mutable_lambda(); }, "0A 00"),
      vec<v1::FindManyLambdaTriggersRequest>(
          "lambda_trigger_filter", [](auto& m) { m.mutable_filter()->set_owner_account("a"); },
          "0A 03 22 01 61"),
      vec<v1::FindManyLambdasRequest>(
          "lambda_filter", [](auto& m) { m.mutable_filter()->set_trigger("t"); }, "0A 03 12 01 74"),
      vec<v1::FindManyLambdaTemplatesRequest>(
          "template_filter", [](auto& m) { m.mutable_filter()->set_name("ab"); },
          "0A 04 0A 02 61 62"),
      vec<v1::FindManyLambdaTemplatesRequest>(
          "template_filter_empty_name", [](auto& m) { m.mutable_filter()->set_name(""); },
          "0A 02 0A 00"),

      // Audit fields and owner.
      vec<v1::Tag>(
          "deleted_by_set_to_empty", [](auto& m) { m.set_deleted_by_account_id(""); }, "DA 3E 00"),
      vec<v1::Tag>(
          "created_by_empty_not_written", [](auto& m) { m.set_created_by_account_id(""); }, ""),
      vec<v1::Tag>(
          "owner_team_with_empty_id", [](auto& m) { m.set_owner_team_id(""); }, "FA 3E 00"),
      vec<v1::Tag>(
          "own_fields_then_audit_fields_then_owner",
          [](auto& m) {
            m.set_owner_account_id("o");
            m.set_updated_by_account_id("u");
            m.mutable_updated_at()->set_seconds(3);
            m.set_deleted_by_account_id("d");
            m.mutable_deleted_at()->set_nanos(2);
            m.set_created_by_account_id("c");
            m.mutable_created_at();
            m.set_html_color("h");
            m.set_name("n");
          },
          "12 01 6E 22 01 68 C2 3E 00 CA 3E 01 63 D2 3E 02 10 02 DA 3E 01 64 E2 3E 02 08 03 "
          "EA 3E 01 75 F2 3E 01 6F"),
      vec<v1::Account>(
          "account_owner", [](auto& m) { m.set_owner_account_id(""); }, "F2 3E 00"),

      // Device, facility, tag.
      vec<v1::Device>("empty_device", nothing<v1::Device>, ""),
      vec<v1::CreateDeviceRequest>(
          "empty_device_in_request", [](auto& m) { m.mutable_device(); }, "0A 00"),
      vec<v1::Device>(
          "optional_string_set_to_empty", [](auto& m) { m.set_agent_id(""); }, "12 00"),
      vec<v1::Device>(
          "optional_uint32_set_to_zero", [](auto& m) { m.set_core_count(0); }, "B8 01 00"),
      vec<v1::Device>(
          "optional_uint32_largest", [](auto& m) { m.set_total_system_memory_gib(4294967295u); },
          "B0 01 FF FF FF FF 0F"),
      vec<v1::Device>(
          "map_entry_without_empty_value",
          [](auto& m) { (*m.mutable_mac_addr_by_interface())["eth0"] = ""s; },
          "82 01 06 0A 04 65 74 68 30"),
      vec<v1::Device>(
          "map_entry_without_empty_key",
          [](auto& m) { (*m.mutable_ipv4_addr_by_interface())[""] = "a"s; }, "8A 01 03 12 01 61"),
      vec<v1::Device>(
          "map_entry_with_empty_key_and_value",
          [](auto& m) { (*m.mutable_ipv6_addr_by_interface())[""] = ""s; }, "92 01 00"),
      vec<v1::Device>(
          "present_empty_oem", [](auto& m) { m.mutable_oem(); }, "6A 00"),
      vec<v1::Device>(
          "oem_null_value_is_written",
          [](auto& m) {
            (*m.mutable_oem()->mutable_fields())["k"].set_null_value(google::protobuf::NULL_VALUE);
          },
          "6A 09 0A 07 0A 01 6B 12 02 08 00"),
      vec<v1::Device>(
          "oem_value_without_kind_left_out_of_entry",
          [](auto& m) { (*m.mutable_oem()->mutable_fields())["k"]; }, "6A 05 0A 03 0A 01 6B"),
      vec<v1::Device>(
          "oem_number_zero_under_empty_key",
          [](auto& m) { (*m.mutable_oem()->mutable_fields())[""].set_number_value(0.0); },
          "6A 0D 0A 0B 12 09 11 00 00 00 00 00 00 00 00"),
      vec<v1::Device>(
          "oem_nested_list",
          [](auto& m) {
            auto* list = (*m.mutable_oem()->mutable_fields())["l"].mutable_list_value();
            list->add_values()->set_bool_value(false);
            list->add_values()->set_string_value("");
            list->add_values();
          },
          "6A 13 0A 11 0A 01 6C 12 0C 32 0A 0A 02 20 00 0A 02 1A 00 0A 00"),

      // Invites, API keys, linked accounts.
      vec<v1::Invite>(
          "negative_enum_takes_ten_bytes",
          [](auto& m) { m.set_type(static_cast<v1::Invite_Type>(-1)); },
          "10 FF FF FF FF FF FF FF FF FF 01"),
      vec<v1::Invite>(
          "unnamed_enum_value", [](auto& m) { m.set_type(static_cast<v1::Invite_Type>(2)); },
          "10 02"),
      vec<v1::Invite>(
          "invite_description_empty", [](auto& m) { m.set_description(""); }, "1A 00"),
      vec<v1::LinkedAccount>(
          "present_empty_metadata", [](auto& m) { m.mutable_metadata(); }, "2A 00"),

      // Lambdas.
      vec<v1::Lambda>("empty_lambda", nothing<v1::Lambda>, ""),
      vec<v1::Lambda>(
          "script_content_type_javascript",
          [](auto& m) { m.set_script_content_type(v1::Lambda_ScriptContentType_JavaScript); },
          "50 02"),
      vec<v1::Lambda>(
          "script_content_type_lua",
          [](auto& m) { m.set_script_content_type(v1::Lambda_ScriptContentType_Lua); }, "50 01"),
      vec<v1::Lambda>(
          "run_at_without_variant", [](auto& m) { m.mutable_run_at(); }, "3A 00"),
      vec<v1::Lambda>(
          "run_at_all_devices", [](auto& m) { m.mutable_run_at()->mutable_all_devices(); },
          "3A 02 0A 00"),
      vec<v1::Lambda>(
          "run_at_nowhere", [](auto& m) { m.mutable_run_at()->mutable_nowhere(); }, "3A 02 2A 00"),
      vec<v1::Lambda>(
          "run_at_device_with_empty_id", [](auto& m) { m.mutable_run_at()->mutable_device(); },
          "3A 02 12 00"),
      vec<v1::Lambda>(
          "run_at_device",
          [](auto& m) { m.mutable_run_at()->mutable_device()->set_device_id("d"); },
          "3A 05 12 03 0A 01 64"),
      vec<v1::Lambda>(
          "run_at_tagged_devices",
          [](auto& m) {
            auto* tagged = m.mutable_run_at()->mutable_tagged_devices();
            tagged->add_tag_ids("a"s);
            tagged->add_tag_ids("b"s);
          },
          "3A 08 22 06 0A 01 61 0A 01 62"),
      vec<v1::Lambda>(
          "empty_lua_rocks_module", [](auto& m) { m.add_luarocks_modules(); }, "4A 00"),
      vec<v1::Lambda>(
          "lua_rocks_module",
          [](auto& m) {
            auto* module = m.add_luarocks_modules();
            module->set_module("m");
            module->set_version("1");
          },
          "4A 06 0A 01 6D 12 01 31"),
      vec<v1::Lambda>(
          "empty_list_element_written", [](auto& m) { m.add_file_info_ids(""s); }, "42 00"),
      vec<v1::LambdaTrigger>(
          "trigger_script_set_to_empty", [](auto& m) { m.set_script(""); }, "22 00"),

      // Files.
      vec<v1::UploadFileRequest>(
          "upload_empty_chunk", [](auto& m) { m.set_chunk(""); }, "12 00"),
      vec<v1::UploadFileRequest>(
          "upload_empty_file_info", [](auto& m) { m.mutable_file_info(); }, "0A 00"),
      vec<v1::FindFileInfoRequest>(
          "find_file_info_empty_id", [](auto& m) { m.set_id(""); }, "0A 00"),
      vec<v1::FindFileInfoRequest>(
          "find_file_info_length_and_hash",
          [](auto& m) {
            m.mutable_length_and_hash()->set_length(1);
            m.mutable_length_and_hash()->set_hash(std::string("\xFF\x00", 2));
          },
          "12 06 08 01 12 02 FF 00"),
      vec<v1::FileInfo>(
          "file_info_largest_length", [](auto& m) { m.set_length(4294967295u); },
          "10 FF FF FF FF 0F"),
      vec<v1::FileGroup>(
          "file_group_empty_member_id", [](auto& m) { m.add_file_group_member_ids(""s); }, "2A 00"),

      // Server, login, errors.
      vec<v1::LoginRequest>("login_without_grant", nothing<v1::LoginRequest>, ""),
      vec<v1::LoginRequest>(
          "authorization_code_grant",
          [](auto& m) {
            m.mutable_authorization_code_grant()->set_client_id("c");
            m.mutable_authorization_code_grant()->set_code("d");
          },
          "0A 06 0A 01 63 12 01 64"),
      vec<v1::LoginRequest>(
          "authorization_code_grant_empty_tenant",
          [](auto& m) {
            m.mutable_authorization_code_grant()->set_client_id("c");
            m.mutable_authorization_code_grant()->set_code("d");
            m.mutable_authorization_code_grant()->set_tenant_id("");
          },
          "0A 08 0A 01 63 12 01 64 1A 00"),
      vec<v1::LoginRequest>(
          "empty_authorization_code_grant", [](auto& m) { m.mutable_authorization_code_grant(); },
          "0A 00"),
      vec<v1::LoginRequest>(
          "refresh_token_grant",
          [](auto& m) { m.mutable_refresh_token_grant()->set_refresh_token("r"); },
          "1A 03 0A 01 72"),
      vec<v1::LoginRequest>(
          "empty_refresh_token_grant", [](auto& m) { m.mutable_refresh_token_grant(); }, "1A 00"),
      vec<v1::LoginRequest>(
          "device_code_grant",
          [](auto& m) {
            m.mutable_device_code_grant()->set_client_id("c");
            m.mutable_device_code_grant()->set_device_code("d");
          },
          "12 06 0A 01 63 12 01 64"),
      vec<v1::ErrorObject>(
          "any_without_fields_left_out_of_entry", [](auto& m) { (*m.mutable_meta())["k"]; },
          "32 03 0A 01 6B"),
      vec<v1::ErrorObject>(
          "any_in_map_entry",
          [](auto& m) {
            auto& any = (*m.mutable_meta())["k"];
            any.set_type_url("t");
            any.set_value(std::string(1, '\0'));
          },
          "32 0B 0A 01 6B 12 06 0A 01 74 12 01 00"),
      vec<v1::AccessToken>(
          "timestamp_and_duration",
          [](auto& m) {
            m.mutable_expires_at()->set_seconds(5);
            m.mutable_expires_at()->set_nanos(7);
            m.mutable_expires_in()->set_seconds(-1);
          },
          "12 04 08 05 10 07 1A 0B 08 FF FF FF FF FF FF FF FF FF 01"),

      // Metrics.
      vec<v1::StreamDeviceMetricsRequest>(
          "metrics_request",
          [](auto& m) {
            m.set_id("abc");
            m.set_cadence(0.2f);
          },
          "0A 03 61 62 63 15 CD CC 4C 3E"),
      vec<v1::StreamDeviceMetricsRequest>(
          "metrics_request_empty_id", [](auto& m) { m.set_cadence(0.2f); }, "15 CD CC 4C 3E"),
      vec<v1::StreamDeviceMetricsResponse>(
          "optional_double_zero_written", [](auto& m) { m.set_device_temp_c(0.0); },
          "31 00 00 00 00 00 00 00 00"),
      vec<v1::StreamDeviceMetricsResponse>(
          "map_double_zero_left_out", [](auto& m) { (*m.mutable_oem())["a"] = -0.0; },
          "3A 03 0A 01 61"),
      vec<v1::StreamDeviceMetricsResponse>(
          "map_double", [](auto& m) { (*m.mutable_oem())["a"] = 1.0; },
          "3A 0C 0A 01 61 11 00 00 00 00 00 00 F0 3F"),
      vec<v1::StreamDeviceMetricsResponse>(
          "plain_bool", [](auto& m) { m.set_online(true); }, "50 01"),
      vec<v1::StreamTeamMetricsResponse>(
          "largest_uint64",
          [](auto& m) { m.set_device_count(std::numeric_limits<std::uint64_t>::max()); },
          "08 FF FF FF FF FF FF FF FF FF 01"),
  };
}

class WireBytes : public testing::TestWithParam<ByteVector> {};

TEST_P(WireBytes, EncodesExactlyAndDecodesBack) {
  const ByteVector& v = GetParam();
  const std::string expected = from_hex(v.hex);
  EXPECT_EQ(to_hex(v.encode()), to_hex(expected));
  EXPECT_EQ(v.length(), expected.size());
  EXPECT_TRUE(v.decodes_back(expected));
}

INSTANTIATE_TEST_SUITE_P(Vectors, WireBytes, testing::ValuesIn(byte_vectors()),
                         [](const auto& test) { return test.param.name; });

TEST(WireBytes, NegativeZeroIsNotWritten) {
  v1::StreamDeviceMetricsRequest request;
  request.set_cadence(-0.0f);
  EXPECT_EQ(encoded(request), "");
  v1::Device device;
  (*device.mutable_oem()->mutable_fields())["z"].set_number_value(-0.0);  // a oneof member: written
  EXPECT_EQ(to_hex(encoded(device)), "6A 10 0A 0E 0A 01 7A 12 09 11 00 00 00 00 00 00 00 80");
}

TEST(WireBytes, NanIsWrittenAsIs) {
  v1::StreamDeviceMetricsRequest request;
  request.set_cadence(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(to_hex(encoded(request)), "15 00 00 C0 7F");

  v1::StreamDeviceMetricsResponse reply;
  (*reply.mutable_oem())["n"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_hex(encoded(reply)), "3A 0C 0A 01 6E 11 00 00 00 00 00 00 F8 7F");
  const auto back = decoded<v1::StreamDeviceMetricsResponse>(encoded(reply));
  EXPECT_TRUE(std::isnan(back.oem().at("n")));
}

TEST(WireBytes, EncodeAppendsToTheBuffer) {
  v1::FindTeamRequest request;
  request.set_id("ab");
  std::string out(5, '\0');
  out[4] = 4;
  encode(request, out);
  EXPECT_EQ(to_hex(out), "00 00 00 00 04 0A 02 61 62");
}

}  // namespace
}  // namespace vantor::codec::wire
