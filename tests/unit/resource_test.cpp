// The pure pieces of the resource handlers: content types, path ids, list filters.
#include "server/http/exchange.h"
#include "server/http/json_body.h"
#include "server/http/path_id.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.pb.h"

#include "raw_request.h"

#include <gtest/gtest.h>

namespace vantor::server {
namespace {

TEST(JsonMediaType, SubtypeJsonOrSuffixWithWellFormedParameters) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json ;charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json;;a=b", true},
      {"application/json; a=\"x\\\"y\"", true},
      {"", false},
      {"json", false},
      {"application/", false},
      {"/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/x-json", false},
      {"text/plain", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; a=\"open", false},
      {"application/js\xC3\xB6n", false},
      {"application /json", false},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(http::is_json_media_type(text), json) << text;
}

TEST(JsonBodyTexts, SizeRefusals) {
  EXPECT_EQ(http::declared_length_too_large(2097153),
            "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  EXPECT_EQ(http::payload_exceeded_limit(), "JSON payload has exceeded limit (2097152 bytes).");
}

TEST(PathId, DecodedOnceWithInvalidUtf8Replaced) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "abc"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"a%20b+c", "a b+c"},
      {"a%2Bb", "a+b"},
      {"%2541", "%41"},
      {"%%32%46", "%2F"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%C3", "a\xEF\xBF\xBD"},
  };
  for (const auto& [raw, id] : cases) EXPECT_EQ(http::decode_path_id(raw), id) << raw;
}

// The capture is taken from the path as sent, at the place where the router found it.
TEST(PathId, TakenFromTheRawSegmentOfTheMatch) {
  http::Scope scope("/v1");
  scope.route("/teams/{id}", "get_single", http::Method::get, nullptr);
  scope.route("/teams/{id}/metricsStream", "get_ws", http::Method::get, nullptr);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v1/teams/a%2Fb", "a/b"},
      {"/v1/teams/%%32%46", "%2F"},
      {"/v1/%74eams/%74eams", "teams"},
      {"/v1/teams/x%2541/metricsStream", "x%41"},
      {"http://host/v1/teams/%2B?x=1", "+"},
  };
  for (const auto& [target, id] : cases) {
    testing::RawRequest raw("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto& exchange = raw.exchange();
    std::string matched;
    http::decode_path_for_matching(exchange.path, matched);
    exchange.match_path = matched;
    ASSERT_NE(scope.match(matched, http::Method::get, exchange.captures), nullptr) << target;
    auto extracted = http::FromRequest<http::PathId>::extract(raw.request());
    ASSERT_TRUE(std::holds_alternative<http::PathId>(extracted));
    EXPECT_EQ(std::get<http::PathId>(extracted).value, id) << target;
  }
}

using user::v1::DeviceFilter;
using user::v1::TeamFilter;

constexpr v1::resource::FilterKey<TeamFilter> kTeamKeys[] = {
    v1::resource::text_key("filter[id]", &TeamFilter::mutable_id),
    v1::resource::text_key("filter[name]", &TeamFilter::mutable_name),
};
constexpr v1::resource::FilterKey<DeviceFilter> kDeviceKeys[] = {
    v1::resource::text_key("filter[name]", &DeviceFilter::mutable_name),
    v1::resource::list_key("filter[ids]", &DeviceFilter::mutable_ids),
};

// Set-but-empty and unset differ, the first pair wins, lists split at every ",", and only the
// filters that ask for it skip a second "?".
TEST(ReadFilter, TextAndListKeys) {
  using v1::resource::QueryStart;
  struct Case {
    std::string_view target;
    QueryStart start;
    std::optional<std::string> name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"/x", QueryStart::as_is, std::nullopt, {}},
      {"/x?", QueryStart::as_is, std::nullopt, {}},
      {"/x?filter[name]", QueryStart::as_is, "", {}},
      {"/x?filter[name]=&filter[name]=b", QueryStart::as_is, "", {}},
      {"/x?filter%5Bname%5D=a+b%20c", QueryStart::as_is, "a+b c", {}},
      {"/x?filter[Name]=a", QueryStart::as_is, std::nullopt, {}},
      {"/x?filter[name]=%E9", QueryStart::as_is, "%E9", {}},
      {"/x??filter[name]=a", QueryStart::as_is, std::nullopt, {}},
      {"/x??filter[name]=a", QueryStart::skip_question_mark, "a", {}},
      {"/x?filter[ids]=a,,b,", QueryStart::as_is, std::nullopt, {"a", "", "b", ""}},
      {"/x?filter[ids]=", QueryStart::as_is, std::nullopt, {""}},
      {"/x?filter[ids]=a%2Cb&filter[ids]=c", QueryStart::as_is, std::nullopt, {"a", "b"}},
  };
  for (const auto& c : cases) {
    DeviceFilter device;
    v1::resource::read_filter<DeviceFilter>(c.target, c.start, kDeviceKeys, device);
    EXPECT_EQ(device.has_name(), c.name.has_value()) << c.target;
    EXPECT_EQ(device.name(), c.name.value_or("")) << c.target;
    EXPECT_EQ(std::vector<std::string>(device.ids().begin(), device.ids().end()), c.ids) << c.target;
    EXPECT_FALSE(device.has_id()) << c.target;
  }

  TeamFilter team;
  v1::resource::read_filter<TeamFilter>("/x?filter[name]=n&filter[id]&other=1", QueryStart::as_is,
                                        kTeamKeys, team);
  EXPECT_TRUE(team.has_id());
  EXPECT_EQ(team.id(), "");
  EXPECT_EQ(team.name(), "n");
  EXPECT_FALSE(team.has_owner_account());
}

}  // namespace
}  // namespace vantor::server
