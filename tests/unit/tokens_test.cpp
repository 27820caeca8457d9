// The token routes' documents: reading the two request documents, the trace form that never shows
// the authorization code, and the two replies written as compact objects.
#include "server/v1/tokens.h"

#include "read_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantor::server::v1::tokens {
namespace {

using vantor::testing::read_text;

// Each case gives a body and the exact text read_text must return: "ok", or the error with its
// line and column. For "ok" cases it also gives the code and client_id expected. Objects match
// names case-sensitively and skip unknown members. The array form is positional and needs exactly
// two elements. A null or missing member stays unset, while an empty string is kept. A repeated
// member is refused even when its first value was null.
TEST(JsonOAuthParams, ObjectAndArrayForms) {
  struct Case {
    std::string_view body;
    std::string result;
    // Both default to nullopt, so error cases and cases that read nothing need not name them.
    std::optional<std::string> code{};
    std::optional<std::string> client_id{};
  };
  const Case cases[] = {
      {R"({"code":"c","client_id":"i"})", "ok", "c", "i"},
      {R"({"client_id":"i","code":""})", "ok", "", "i"},
      {R"({"code":null,"client_id":"i"})", "ok", std::nullopt, "i"},
      {R"({"client_id":"i"})", "ok", std::nullopt, "i"},
      {R"({})", "ok"},
      {R"({"Code":"c","grant_type":"authorization_code","x":{"y":[1]}})", "ok"},
      {R"(["c","i"])", "ok", "c", "i"},
      {R"([null,""])", "ok", std::nullopt, ""},
      {R"(["c"])", "invalid length 1, expected struct JsonOAuthParams with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct JsonOAuthParams with 2 elements at line 1 column 2"},
      {R"(["c","i","x"])", "trailing characters at line 1 column 10"},
      {R"({"code":"a","code":"b"})", "duplicate field `code` at line 1 column 18"},
      {R"({"code":null,"code":"b"})", "duplicate field `code` at line 1 column 19"},
      {R"({"client_id":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"("c")", "invalid type: string \"c\", expected struct JsonOAuthParams at line 1 column 3"},
      {"null", "invalid type: unit value, expected struct JsonOAuthParams at line 1 column 4"},
  };
  for (const auto& c : cases) {
    JsonOAuthParams params;
    ASSERT_EQ(read_text(c.body, &params), c.result) << c.body;
    // Members are compared only after a successful read; error cases say nothing of what was read
    // before the error.
    if (c.result != "ok") continue;
    EXPECT_EQ(params.code, c.code) << c.body;
    EXPECT_EQ(params.client_id, c.client_id) << c.body;
  }
}

// token and refresh_token must both be present and be strings. Extra members such as expires_in
// are skipped, a null is refused as a unit value, and the array form takes the two in order.
TEST(JsonToken, BothMembersAreRequiredStrings) {
  struct Case {
    std::string_view body;
    std::string result;
  };
  const Case cases[] = {
      {R"({"token":"t","refresh_token":"r"})", "ok"},
      {R"({"refresh_token":"r","token":"t","expires_in":3600})", "ok"},
      {R"(["t","r"])", "ok"},
      {R"({})", "missing field `token` at line 1 column 2"},
      {R"({"refresh_token":"r"})", "missing field `token` at line 1 column 21"},
      {R"({"token":"t","refresh_token":null})", "invalid type: unit value, expected a string at line 1 column 33"},
      {R"({"token":"t","token":"t","refresh_token":"r"})", "duplicate field `token` at line 1 column 20"},
      {R"(["r"])", "invalid length 1, expected struct JsonToken with 2 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    JsonToken token;
    ASSERT_EQ(read_text(c.body, &token), c.result) << c.body;
    // Every accepted body carries token "t" and refresh token "r", so one pair of expectations
    // serves all cases.
    if (c.result == "ok") {
      EXPECT_EQ(token.token, "t");
      EXPECT_EQ(token.refresh_token, "r");
    }
  }
}

// The client id is shown as the client sent it, quoted for the log; of the code only whether it
// was sent.
TEST(JsonOAuthParams, DebugFormNeverShowsTheCode) {
  struct Case {
    JsonOAuthParams params;
    std::string_view expected;
  };
  const Case cases[] = {
      {{}, "Json(JsonOAuthParams { code: None, client_id: None })"},
      {{"secret", "app"}, R"(Json(JsonOAuthParams { code: Some("***"), client_id: Some("app") }))"},
      {{"", ""}, R"(Json(JsonOAuthParams { code: Some("***"), client_id: Some("") }))"},
      {{std::nullopt, std::string("a\"b\\c\nd\te\r\0f", 12)},
       R"(Json(JsonOAuthParams { code: None, client_id: Some("a\"b\\c\nd\te\r\0f") }))"},
      {{"x\ny", "caf\xC3\xA9 e\xCC\x81 \xE2\x80\xAE\x7F"},
       "Json(JsonOAuthParams { code: Some(\"***\"), client_id: Some(\"caf\xC3\xA9 e\\u{301} "
       "\\u{202e}\\u{7f}\") })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.params), c.expected);
}

TEST(JsonToken, RepliesAreCompactObjects) {
  std::string out;
  // A false return is the success case. The reply is written with no spaces, the quote inside the
  // token is escaped, and an empty refresh token stays an empty string.
  ASSERT_FALSE(write_json(JsonToken{"a\"b", ""}, out));
  EXPECT_EQ(out, R"({"token":"a\"b","refresh_token":""})");

  // The error reply is only the compact OAuth error object under the given status; its content
  // type and extra headers are left empty.
  const http::Reply error = oauth_error(400, kInvalidGrant, kUnknownRefreshToken);
  EXPECT_EQ(error.status, 400u);
  EXPECT_EQ(error.body, R"({"error":"invalid_grant","error_description":"Unknown refresh token"})");
  EXPECT_EQ(error.content_type, "");
  EXPECT_TRUE(error.headers.empty());
}

}  // namespace
}  // namespace vantor::server::v1::tokens
