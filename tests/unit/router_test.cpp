/*
 * These tests check the v1 route scope from new_scope(). First, the full listing and the
 * per-method counts must equal the expected table. Then a raw path is run through
 * decode_path_for_matching and then match(), with a method and a Captures object. The returned
 * Route pointer is identified by walking for_each_route for the same address, and the id capture
 * is compared. Last, decode_path_for_matching is tested alone.
 */
#include "method_name.h"
#include "server/http/router.h"
#include "server/v1/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vantor::server {
namespace {

using http::Method;

// The whole table in registration order: method, full pattern, route name.
const std::vector<std::string> kTable = {
    "GET /v1/actionAcceptInvites/{id} get",
    "DELETE /v1/apiKeys/{id} delete",
    "GET /v1/apiKeys get_many",
    "GET /v1/apiKeys/{id} get_single",
    "POST /v1/apiKeys post",
    "DELETE /v1/devices/{id} delete",
    "GET /v1/devices get_many",
    "GET /v1/devices/{id} get_single",
    "POST /v1/devices post",
    "PUT /v1/devices/{id} put",
    "GET /v1/devices/{id}/metricsStream get_ws",
    "DELETE /v1/facilities/{id} delete",
    "GET /v1/facilities get_many",
    "GET /v1/facilities/{id} get_single",
    "POST /v1/facilities post",
    "PUT /v1/facilities/{id} put",
    "GET /v1/facilities/{id}/metricsStream get_ws",
    "DELETE /v1/fileGroups/{id} delete",
    "GET /v1/fileGroups get_many",
    "GET /v1/fileGroups/{id} get_single",
    "POST /v1/fileGroups post",
    "PUT /v1/fileGroups/{id} put",
    "DELETE /v1/fileGroupMembers/{id} delete",
    "GET /v1/fileGroupMembers/{id} get_single",
    "POST /v1/fileGroupMembers post",
    "PUT /v1/fileGroupMembers/{id} put",
    "GET /v1/fileInfos/{id} get_single",
    "GET /v1/files/{id} get",
    "POST /v1/fileUpload post",
    "GET /v1/health get",
    "GET /v1/info get",
    "DELETE /v1/invites/{id} delete",
    "GET /v1/invites get_many",
    "GET /v1/invites/{id} get_single",
    "POST /v1/invites post",
    "DELETE /v1/lambdas/{id} delete",
    "GET /v1/lambdas get_many",
    "GET /v1/lambdas/{id} get_single",
    "POST /v1/lambdas post",
    "PUT /v1/lambdas/{id} put",
    "GET /v1/lambdaTemplates get_many",
    "GET /v1/lambdaTemplates/{id} get_single",
    "DELETE /v1/lambdaTriggers/{id} delete",
    "GET /v1/lambdaTriggers get_many",
    "GET /v1/lambdaTriggers/{id} get_single",
    "POST /v1/lambdaTriggers post",
    "PUT /v1/lambdaTriggers/{id} put",
    "GET /v1/lambdaTriggerTemplates get_many",
    "GET /v1/lambdaTriggerTemplates/{id} get_single",
    "DELETE /v1/linkedAccounts/{id} delete",
    "GET /v1/linkedAccounts get_many",
    "GET /v1/linkedAccounts/{id} get_single",
    "POST /v1/linkedAccounts post",
    "PUT /v1/linkedAccounts put",
    "DELETE /v1/roles/{id} delete",
    "GET /v1/roles get_many",
    "GET /v1/roles/{id} get_single",
    "POST /v1/roles post",
    "PUT /v1/roles put",
    "DELETE /v1/tags/{id} delete",
    "GET /v1/tags get_many",
    "GET /v1/tags/{id} get_single",
    "POST /v1/tags post",
    "PUT /v1/tags/{id} put",
    "DELETE /v1/teams/{id} delete",
    "GET /v1/teams get_many",
    "GET /v1/teams/{id} get_single",
    "POST /v1/teams post",
    "PUT /v1/teams/{id} put",
    "GET /v1/teams/{id}/metricsStream get_ws",
    "POST /v1/tokenAuth create_token",
    "POST /v1/tokenRefresh refresh_token",
    "GET /v1/users get_many",
    "GET /v1/users/{id} get_single",
    "GET /v1/users/{id}/metricsStream get_ws",
};

TEST(RouteTable, AllRoutesInRegistrationOrder) {
  std::vector<std::string> routes;
  std::map<std::string_view, int> per_method;
  // Each row is rebuilt in the table's own form, "METHOD pattern name", so a whole-vector
  // comparison checks both content and order.
  v1::new_scope().for_each_route([&](const std::string& path, const http::Route& route) {
    routes.push_back(std::string(method_name(route.method)) + " " + path + " " + route.name);
    ++per_method[method_name(route.method)];
  });
  EXPECT_EQ(routes, kTable);
  // The four counts add up to 75, the length of kTable, so no route uses any other method.
  EXPECT_EQ(per_method["GET"], 38);
  EXPECT_EQ(per_method["POST"], 15);
  EXPECT_EQ(per_method["PUT"], 10);
  EXPECT_EQ(per_method["DELETE"], 12);
}

struct MatchCase {
  Method method;
  std::string_view raw_path;
  std::string_view route;  // "" : no route (404)
  // Routes without {id} are expected to report the capture as empty.
  std::string_view id = {};
};

// A known path with the wrong method gets no route, just like an unknown path. Trailing slashes,
// empty segments, a case change, an absolute-form target and "*" never match.
TEST(RouteTable, Matching) {
  const MatchCase cases[] = {
      {Method::kGet, "/v1/teams", "GET /v1/teams get_many"},
      {Method::kGet, "/v1/teams/abc", "GET /v1/teams/{id} get_single", "abc"},
      {Method::kDelete, "/v1/teams/abc", "DELETE /v1/teams/{id} delete", "abc"},
      {Method::kPut, "/v1/teams/abc", "PUT /v1/teams/{id} put", "abc"},
      {Method::kGet, "/v1/teams/abc/metricsStream", "GET /v1/teams/{id}/metricsStream get_ws", "abc"},
      {Method::kGet, "/v1/health", "GET /v1/health get"},
      {Method::kPut, "/v1/roles", "PUT /v1/roles put"},
      {Method::kPut, "/v1/linkedAccounts", "PUT /v1/linkedAccounts put"},
      // No route: 404, never 405.
      {Method::kPost, "/v1/users", ""},
      {Method::kPut, "/v1/roles/abc", ""},
      {Method::kPut, "/v1/linkedAccounts/abc", ""},
      {Method::kGet, "/v1/fileGroupMembers", ""},
      {Method::kGet, "/v1/fileInfos", ""},
      {Method::kGet, "/v1/teams/abc/other", ""},
      {Method::kPost, "/v1/teams/abc/metricsStream", ""},
      {Method::kPut, "/v1/devices/abc/metricsStream", ""},
      {Method::kDelete, "/v1/users/abc/metricsStream", ""},
      {Method::kOther, "/v1/health", ""},  // HEAD, OPTIONS, PATCH ...
      {Method::kGet, "/v1/teams/", ""},
      {Method::kGet, "/v1/teams//", ""},
      {Method::kGet, "/v1/teamsX", ""},
      {Method::kGet, "/v1/teamsX/abc", ""},
      {Method::kGet, "/v1/health/", ""},
      {Method::kGet, "/v1//health", ""},
      {Method::kGet, "/v1", ""},
      {Method::kGet, "/v1/", ""},
      {Method::kGet, "/health", ""},
      {Method::kGet, "/", ""},
      {Method::kGet, "", ""},
      {Method::kGet, "/v2/health", ""},
      {Method::kGet, "/v1x/health", ""},
      {Method::kGet, "/V1/health", ""},
      {Method::kGet, "/v1/Health", ""},
      {Method::kGet, "*", ""},
      {Method::kGet, "http://host/v1/health", ""},
      // Escapes are decoded for matching, except those of "%", "/" and "+".
      {Method::kGet, "/v1/te%61ms/abc", "GET /v1/teams/{id} get_single", "abc"},
      {Method::kGet, "/v1/teams/a%2Fb", "GET /v1/teams/{id} get_single", "a%2Fb"},
      {Method::kGet, "/v1/teams/a%2fb", "GET /v1/teams/{id} get_single", "a%2fb"},
      {Method::kGet, "/v1/teams/a%2Fb/metricsStream", "GET /v1/teams/{id}/metricsStream get_ws",
       "a%2Fb"},
      {Method::kGet, "/v1/teams/a%252F", "GET /v1/teams/{id} get_single", "a%252F"},
      {Method::kGet, "/v1/teams/a%2Bb", "GET /v1/teams/{id} get_single", "a%2Bb"},
      {Method::kGet, "/v1/teams/a+b", "GET /v1/teams/{id} get_single", "a+b"},
      {Method::kGet, "/v1/teams/a%20b", "GET /v1/teams/{id} get_single", "a b"},
      {Method::kGet, "/v1/teams/%zz", "GET /v1/teams/{id} get_single", "%zz"},
      {Method::kGet, "/v1/teams/100%", "GET /v1/teams/{id} get_single", "100%"},
      {Method::kGet, "/v1/teams/%2", "GET /v1/teams/{id} get_single", "%2"},
      {Method::kGet, "/v1/teams%2Fabc", ""},
      {Method::kGet, "/v1/teams/abc%2FmetricsStream", "GET /v1/teams/{id} get_single",
       "abc%2FmetricsStream"},
  };
  // The decoded buffer is reused for every case, so each decode must replace its contents rather
  // than append.
  auto v1 = v1::new_scope();
  std::string decoded;
  for (const auto& c : cases) {
    http::decode_path_for_matching(c.raw_path, decoded);
    http::Captures captures;
    // Matching sees the decoded path, so "%61" reaches the route as "a". A kept "%2F" never acts
    // as a separator: "/v1/teams%2Fabc" matches nothing, and "abc%2FmetricsStream" is a single id.
    const http::Route* route = v1.match(decoded, c.method, captures);
    std::string label = std::string(method_name(c.method)) + " " + std::string(c.raw_path);
    if (c.route.empty()) {
      EXPECT_EQ(route, nullptr) << label;
      continue;
    }
    ASSERT_NE(route, nullptr) << label;
    std::string found;
    // match() returns a pointer into the scope, so the route's name is found by comparing
    // addresses during a full walk.
    v1.for_each_route([&](const std::string& path, const http::Route& r) {
      if (&r == route) found = std::string(method_name(r.method)) + " " + path + " " + r.name;
    });
    EXPECT_EQ(found, c.route) << label;
    EXPECT_EQ(captures.get("id"), c.id) << label;
  }
}

// After a "%" that is not followed by two hex digits, scanning resumes at the next character, so
// "%%41" gives "%A". "%2541" is not decoded twice, and "%00" yields a NUL byte.
TEST(DecodePathForMatching, KeepsOnlyTheEscapesOfPercentSlashAndPlus) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a%41%62", "/aAb"},      {"%25%2F%2f%2B%2b", "%25%2F%2f%2B%2b"},
      {"%", "%"},                {"%4", "%4"},
      {"%4g", "%4g"},            {"%%41", "%A"},
      {"%00", std::string_view("\0", 1)}, {"%C3%A9", "\xc3\xa9"},
      {"%2541", "%2541"},
  };
  // The same output string is reused for every case, which checks that each call overwrites it.
  std::string out;
  for (auto [in, expected] : cases) {
    http::decode_path_for_matching(in, out);
    EXPECT_EQ(out, expected) << in;
  }
}

}  // namespace
}  // namespace vantor::server
