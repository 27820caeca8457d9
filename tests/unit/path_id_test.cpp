// Path ids: decoded once, taken from the raw segment the router matched.
#include "server/http/exchange.h"
#include "server/http/extract/path_id.h"

#include "raw_request.h"

#include <gtest/gtest.h>

namespace vantor::server::http::extract {
namespace {

// Escapes are decoded exactly once, so "%2541" gives "%41" and not "A". '+' stays '+', and a '%'
// without two hex digits is kept as written. Bytes that do not form UTF-8 after decoding become
// U+FFFD, as with "%FF" or the cut-short "a%C3".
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
  for (const auto& [raw, id] : cases) EXPECT_EQ(http::extract::decode_path_id(raw), id) << raw;
}

// The capture is taken from the path as sent, at the place where the router found it.
TEST(PathId, TakenFromTheRawSegmentOfTheMatch) {
  // The handlers are null because only matching and extraction are exercised.
  http::Scope scope("/v1");
  scope.route("/teams/{id}", "get_single", http::Method::kGet, nullptr);
  scope.route("/teams/{id}/metricsStream", "get_ws", http::Method::kGet, nullptr);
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
    // match runs on the decoded path in matched and fills exchange.captures. For example,
    // "/v1/%74eams/%74eams" matches "/teams/{id}" because %74 is 't', and its id is "teams".
    http::decode_path_for_matching(exchange.path, matched);
    exchange.match_path = matched;
    ASSERT_NE(scope.match(matched, http::Method::kGet, exchange.captures), nullptr) << target;
    // The decoding is still applied once to the raw capture: "x%2541" gives "x%41". For the
    // absolute-form target, the host and the query are not part of the id, so the id is "+".
    auto extracted = http::extract::FromRequest<http::extract::PathId>::extract(raw.request());
    ASSERT_TRUE(std::holds_alternative<http::extract::PathId>(extracted));
    EXPECT_EQ(std::get<http::extract::PathId>(extracted).value, id) << target;
  }
}

}  // namespace
}  // namespace vantor::server::http::extract
