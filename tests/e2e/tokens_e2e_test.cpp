// The token routes through the real binary and the grpc++ fake user service: which requests reach
// Login and with what, the replies (also for every way Login can fail), and what the log shows.
#include "server_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::testing {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;
using namespace user::v1;

// Every issue and refresh request starts with this header line; the closing CRLF lets further
// header lines be appended by plain concatenation.
constexpr std::string_view kJson = "Content-Type: application/json\r\n";
// The refresh route sends this by default; a test checks that Login receives it byte for byte,
// double space included, so the server neither trims nor re-parses it.
constexpr std::string_view kAuthorization = "Authorization: Bearer  a.b/c=~!\r\n";
// The body the server builds from issued(): "token" carries the access token's id and
// "refresh_token" is copied from the reply.
constexpr std::string_view kIssued =
    R"({"token":"access-1","refresh_token":"refresh-1"})";

// The owner and the expiry are set, but the body test shows they never reach the client; with
// nullopt the refresh token stays unset and the client sees "".
LoginResponse issued(std::optional<std::string> refresh = "refresh-1") {
  LoginResponse response;
  AccessToken& token = *response.mutable_access_token();
  token.set_id("access-1");
  token.set_owner_account_id("owner");
  token.mutable_expires_in()->set_seconds(3600);
  if (refresh) response.set_refresh_token(*refresh);
  return response;
}

class TokensE2e : public ServerFixture {
 protected:
  // Noop is scripted before start; calls().at(0) then takes the first recorded call as the probe
  // and throws if there is none. The probe's metadata is the baseline of what the server sends
  // with no request behind it.
  void SetUp() override {
    service_.reply("Noop", NoopResponse());
    start({"-s", "-t"});
    probe_ = service_.calls().at(0);
  }

  // No Authorization header by default, which shows the issue route does not need one.
  Response issue(std::string_view body, std::string_view headers = {}) {
    return send("POST", "/v1/tokenAuth", std::string(kJson) + std::string(headers), body);
  }

  // Passing "" as headers drops the Authorization header while keeping the JSON content type.
  Response refresh(std::string_view body, std::string_view headers = kAuthorization) {
    return send("POST", "/v1/tokenRefresh", std::string(kJson) + std::string(headers), body);
  }

  // The one Login call since the last look.
  LoginRequest login_sent() {
    // EXPECT rather than ASSERT, so when there is no call a default request comes back, and the
    // caller's type_case check fails instead of crashing.
    const auto sent = calls();
    EXPECT_EQ(names(sent), std::vector<std::string>{"Login"});
    if (sent.empty()) return {};
    // Kept so that tests can inspect the metadata of the call, which the decoded request does not
    // hold.
    last_login_ = sent[0];
    return request_of<LoginRequest>(sent[0]);
  }

  // Records reach the test through another thread: a traced request that makes no call marks the
  // end of those that the requests before it wrote.
  void wait_for_log() {
    // A body with no code is refused with 400 and makes no Login call, so the Login calls a test
    // checks are not disturbed.
    EXPECT_EQ(issue(R"({"client_id":"end"})").result_int(), 400);
    expect_trace("tokens::create_token",
                 R"(create_token(Json(JsonOAuthParams { code: None, client_id: Some("end") })))");
  }

  RecordedCall probe_;
  RecordedCall last_login_;
};

void expect_reply(const Response& response, unsigned status, std::string_view body,
                  std::string_view content_type, std::string_view what) {
  EXPECT_EQ(response.result_int(), status) << what;
  EXPECT_EQ(response.body(), body) << what;
  EXPECT_EQ(field(response, "Content-Type"), content_type) << what;
}

TEST_F(TokensE2e, IssueWithoutCodeOrClientIdIsAnEmpty400) {
  // Each body lacks a usable code or client_id: missing, null, or the positional array form, where
  // the first element is the code and the second the client id.
  const std::string_view bodies[] = {
      R"({"client_id":"app"})",
      R"({"code":null,"client_id":"app"})",
      R"({"code":"c"})",
      R"({"code":"c","client_id":null})",
      R"({})",
      R"([null,"app"])",
  };
  // Each body is sent twice, so 6 bodies give 12 requests; wait_for_log adds one more, which makes
  // the 13 records expected below.
  for (std::string_view body : bodies) {
    expect_reply(issue(body), 400, "", "<none>", body);
    // The tenant header is not even read.
    expect_reply(issue(body, "x-vantor-tenant: caf\xC3\xA9\r\n"), 400, "", "<none>", body);
  }
  wait_for_log();
  EXPECT_TRUE(calls().empty());
  // 2 * 6 + 1 = 13 trace records, the last one from wait_for_log.
  const auto records = traces("tokens::create_token", 2 * std::size(bodies) + 1);
  ASSERT_EQ(records.size(), 2 * std::size(bodies) + 1);
  // The first record comes from the first body: no code and client id "app".
  EXPECT_EQ(records[0], R"(create_token(Json(JsonOAuthParams { code: None, client_id: Some("app") })))");
}

// Everything given is passed on unchanged; the tenant only when the header is there, also empty.
TEST_F(TokensE2e, IssueSendsTheAuthorizationCodeGrant) {
  // One script serves every case, since each case makes exactly one Login call.
  service_.reply("Login", issued());
  struct Case {
    std::string_view body;
    std::string_view headers;
    std::string grant;  // the AuthorizationCodeGrant sent, in text format
  };
  // Unknown members are ignored and whitespace is kept; the header name matches in any case; an
  // empty value still yields a present tenant_id; of two headers the first wins with its tab;
  // x-vantor-tenant-id is a different header.
  const Case cases[] = {
      {R"({"code":"c-1","client_id":"app"})", "", R"(client_id: "app" code: "c-1")"},
      {R"({"code":"","client_id":""})", "", R"(client_id: "" code: "")"},
      {R"({"client_id":" app ","code":" c ","grant_type":"x","redirect_uri":["u"]})", "",
       R"(client_id: " app " code: " c ")"},
      {R"(["c","app"])", "", R"(client_id: "app" code: "c")"},
      {R"({"code":"c","client_id":"app"})", "x-vantor-tenant: t-1\r\n",
       R"(client_id: "app" code: "c" tenant_id: "t-1")"},
      {R"({"code":"c","client_id":"app"})", "X-Vantor-Tenant:\r\n",
       R"(client_id: "app" code: "c" tenant_id: "")"},
      {R"({"code":"c","client_id":"app"})", "x-vantor-tenant: a\tb\r\nx-vantor-tenant: second\r\n",
       R"(client_id: "app" code: "c" tenant_id: "a\tb")"},
      {R"({"code":"c","client_id":"app"})", "x-vantor-tenant-id: t\r\n",
       R"(client_id: "app" code: "c")"},
  };
  for (const auto& c : cases) {
    // Authorization is added to every case only to prove below that the issue route does not
    // forward it.
    const std::string headers = std::string(c.headers) + std::string(kAuthorization);
    expect_reply(issue(c.body, headers), 200, kIssued, "application/json", c.body);
    const LoginRequest sent = login_sent();
    ASSERT_EQ(sent.type_case(), LoginRequest::kAuthorizationCodeGrant) << c.body;
    LoginRequest::AuthorizationCodeGrant expected;
    // ASSERT stops the test if a case's text-format grant does not parse, rather than comparing
    // against an empty message.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.grant, &expected));
    // The bytes show the presence of the tenant, also of an empty one.
    EXPECT_EQ(sent.authorization_code_grant().SerializeAsString(), expected.SerializeAsString())
        << c.body << c.headers << ": " << sent.ShortDebugString();
    // The caller's authorization is not forwarded: the call carries what the probe carries.
    EXPECT_EQ(last_login_.metadata_value("authorization"), nullptr);
    // The whole multimap equals the probe's, so the server adds nothing per request, not even the
    // caller's headers.
    EXPECT_EQ(last_login_.metadata, probe_.metadata);
  }
}

// A tenant header the server cannot convert to a str fails with 500 and that text, before any
// Login call is made.
TEST_F(TokensE2e, TenantThatIsNoTextIsAnInternalError) {
  service_.reply("Login", issued());
  const Response response =
      issue(R"({"code":"c","client_id":"app"})", "x-vantor-tenant: caf\xC3\xA9\r\n");
  expect_reply(response, 500, "failed to convert header to a str", "<none>", "tenant");
  EXPECT_TRUE(calls().empty());
}

// Neither the user service's status nor its message reaches the client, whatever they are.
TEST_F(TokensE2e, EveryLoginFailureIsOneOAuthError) {
  struct Failure {
    std::string_view what;
    ScriptedReply reply;
  };
  // A reply that decodes but lacks access_token still counts as a failed Login.
  LoginResponse no_access_token;
  no_access_token.set_refresh_token("r");
  // Five error statuses, OK with no message, a message that fails to decode, and a reply without
  // an access token.
  const Failure failures[] = {
      {"Unauthenticated", {.status = ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "bad code")}},
      {"InvalidArgument", {.status = ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "no client")}},
      {"NotFound", {.status = ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no tenant")}},
      {"Unavailable", {.status = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down")}},
      {"Internal", {.status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "boom")}},
      {"no reply message", {}},
      {"undecodable reply", {.messages = {"\x0a\x05" "ab"}}},
      {"no access token", message_reply(no_access_token)},
  };
  const std::string login_failed = R"({"error":"server_error","error_description":"Login failed"})";
  const std::string refresh_failed =
      R"({"error":"server_error","error_description":"Refreshing login token failed"})";
  // login_sent() confirms Login was really called on both routes, so each 400 comes from the reply
  // and not from the request checks.
  for (const auto& failure : failures) {
    // Each pass replaces the previous script; the reference capture holds because the array
    // outlives the loop.
    service_.on("Login", [&](const RecordedCall&) { return failure.reply; });
    expect_reply(issue(R"({"code":"c","client_id":"app"})"), 400, login_failed, "<none>", failure.what);
    EXPECT_EQ(login_sent().type_case(), LoginRequest::kAuthorizationCodeGrant);
    expect_reply(refresh(R"({"token":"t","refresh_token":"r"})"), 400, refresh_failed, "<none>",
                 failure.what);
    EXPECT_EQ(login_sent().type_case(), LoginRequest::kRefreshTokenGrant);
  }
  // An unreachable user service too.
  service_.shutdown();
  // After shutdown the connection itself fails, and both routes still give the same two bodies.
  expect_reply(issue(R"({"code":"c","client_id":"app"})"), 400, login_failed, "<none>", "down");
  expect_reply(refresh(R"({"token":"t","refresh_token":"r"})"), 400, refresh_failed, "<none>",
               "down");
}

TEST_F(TokensE2e, OnlyTheAccessTokenIdAndTheRefreshTokenArePassedOn) {
  struct Case {
    std::string_view what;
    LoginResponse reply;
    std::string_view body;
  };
  // An access token with no id and no refresh token: both fields come out as "".
  LoginResponse empty_id;
  empty_id.mutable_access_token();
  const Case cases[] = {
      {"both", issued(), kIssued},
      {"no refresh token", issued(std::nullopt), R"({"token":"access-1","refresh_token":""})"},
      {"an empty access token", empty_id, R"({"token":"","refresh_token":""})"},
  };
  // The same Login reply must give the same body on both routes.
  for (const auto& c : cases) {
    service_.reply("Login", c.reply);
    expect_reply(issue(R"({"code":"c","client_id":"app"})"), 200, c.body, "application/json", c.what);
    expect_reply(refresh(R"({"token":"t","refresh_token":"r"})"), 200, c.body, "application/json",
                 c.what);
  }
}

TEST_F(TokensE2e, RefreshSendsTheRefreshGrantWithTheCallersAuthorization) {
  service_.reply("Login", issued());
  // The token member is required but otherwise ignored.
  for (std::string_view body : {R"({"token":"t","refresh_token":"r-1"})",
                                R"({"token":"","refresh_token":"r-1","x":1})", R"(["other","r-1"])"}) {
    // The token member may be empty or given positionally, and extra members are ignored; only
    // "r-1" is forwarded.
    expect_reply(refresh(body), 200, kIssued, "application/json", body);
    const LoginRequest sent = login_sent();
    // The request holds only the refresh grant: no tenant and no other member.
    EXPECT_EQ(sent.ShortDebugString(), R"(refresh_token_grant { refresh_token: "r-1" })") << body;
    ASSERT_NE(last_login_.metadata_value("authorization"), nullptr);
    EXPECT_EQ(*last_login_.metadata_value("authorization"), "Bearer  a.b/c=~!");
  }
  // The trace record of a refresh shows no argument.
  expect_trace("tokens::refresh_token", "refresh_token()");
}

TEST_F(TokensE2e, RefreshRefusalsComeBeforeAnyCall) {
  const std::string invalid_grant =
      R"({"error":"invalid_grant","error_description":"Unknown refresh token"})";
  struct Case {
    std::string_view what;
    std::string_view body;
    std::string headers;
    unsigned status;
    std::string text;
    std::string_view content_type;
  };
  // An empty refresh token is refused with invalid_grant even when Authorization is missing or
  // cannot be converted, so that check comes first; with a non-empty token a missing header gives
  // 401, an unconvertible one 500.
  const Case cases[] = {
      {"empty refresh token", R"({"token":"t","refresh_token":""})", std::string(kAuthorization), 400,
       invalid_grant, "<none>"},
      {"empty refresh token, no authorization", R"({"token":"t","refresh_token":""})", "", 400,
       invalid_grant, "<none>"},
      {"empty refresh token, authorization no text", R"(["t",""])", "Authorization: caf\xC3\xA9\r\n",
       400, invalid_grant, "<none>"},
      {"no authorization", R"({"token":"t","refresh_token":"r"})", "", 401,
       "Authorization is required", "<none>"},
      {"authorization no text", R"({"token":"t","refresh_token":"r"})",
       "Authorization: caf\xC3\xA9\r\n", 500, "failed to convert header to a str", "<none>"},
  };
  for (const auto& c : cases) {
    expect_reply(refresh(c.body, c.headers), c.status, c.text, c.content_type, c.what);
  }
  wait_for_log();
  EXPECT_TRUE(calls().empty());
  // Each of the 5 refusals still leaves one trace record, so the handler was entered every time.
  EXPECT_EQ(traces("tokens::refresh_token", std::size(cases)), std::vector<std::string>(std::size(cases), "refresh_token()"));
}

// Unreadable bodies are answered by the framework: no trace record, no call.
TEST_F(TokensE2e, UnreadableBodiesAreRefusedBeforeTheHandler) {
  struct Case {
    std::string_view target;
    std::string headers;
    std::string_view body;
    std::string text;
  };
  const std::string deserialize = "Json deserialize error: ";
  // The framework answers in text/plain with the deserializer's message and position; the first
  // case is a non-JSON content type, the last has no Content-Type at all.
  const Case cases[] = {
      {"/v1/tokenAuth", "Content-Type: application/x-www-form-urlencoded\r\n", "code=c&client_id=app",
       "Content type error"},
      {"/v1/tokenAuth", std::string(kJson), R"({"code":"a","code":"b","client_id":"app"})",
       deserialize + "duplicate field `code` at line 1 column 18"},
      {"/v1/tokenAuth", std::string(kJson), R"({"code":5,"client_id":"app"})",
       deserialize + "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"/v1/tokenAuth", std::string(kJson), R"(["c"])",
       deserialize + "invalid length 1, expected struct JsonOAuthParams with 2 elements at line 1 column 5"},
      {"/v1/tokenRefresh", std::string(kJson) + std::string(kAuthorization), R"({"refresh_token":"r"})",
       deserialize + "missing field `token` at line 1 column 21"},
      {"/v1/tokenRefresh", std::string(kJson) + std::string(kAuthorization),
       R"({"token":"t","refresh_token":null})",
       deserialize + "invalid type: unit value, expected a string at line 1 column 33"},
      {"/v1/tokenRefresh", "", R"({"token":"t","refresh_token":""})", "Content type error"},
  };
  for (const auto& c : cases) {
    expect_reply(send("POST", c.target, c.headers, c.body), 400, c.text, "text/plain; charset=utf-8",
                 c.body);
  }
  // Only POST is routed on either path.
  EXPECT_EQ(send("GET", "/v1/tokenAuth").result_int(), 404);
  EXPECT_EQ(send("PUT", "/v1/tokenRefresh", kJson, "{}").result_int(), 404);
  wait_for_log();
  // The single create_token record is wait_for_log's own; none of the refused bodies reached the
  // handler.
  EXPECT_EQ(traces("tokens::create_token", 1).size(), 1u);
  EXPECT_TRUE(traces("tokens::refresh_token").empty());
  EXPECT_TRUE(calls().empty());
}

// The record names the client id as sent (escaped) and only whether a code came; no code, token
// or authorization value shows anywhere in the log.
TEST_F(TokensE2e, TheLogHoldsNoCredential) {
  service_.reply("Login", issued());
  // access-1 and refresh-1 come from Login's reply, so the tokens handed to the client must not be
  // logged either.
  const std::string_view secrets[] = {"code-s3cret", "refresh-s3cret", "bearer-s3cret", "access-1",
                                      "refresh-1"};
  // The client id holds a newline and a combining mark, to check how the trace record escapes
  // them.
  EXPECT_EQ(issue(R"({"code":"code-s3cret","client_id":"app\n\u0301"})",
                  "Authorization: bearer-s3cret\r\n")
                .result_int(),
            200);
  EXPECT_EQ(refresh(R"({"token":"access-1","refresh_token":"refresh-s3cret"})",
                    "Authorization: bearer-s3cret\r\n")
                .result_int(),
            200);
  // The gRPC message carries a secret, to check that the failure message is kept out of the log.
  service_.fail("Login", ::grpc::StatusCode::UNAUTHENTICATED, "code-s3cret is wrong");
  EXPECT_EQ(issue(R"({"code":"code-s3cret","client_id":"app"})").result_int(), 400);
  // No client_id: a 400 without a call, whose record also marks the end for expect_trace.
  EXPECT_EQ(issue(R"({"code":"code-s3cret"})").result_int(), 400);
  expect_trace("tokens::create_token",
               R"(create_token(Json(JsonOAuthParams { code: Some("***"), client_id: None })))");
  // Three records for the three issue requests above: the code always shows as "***", and the
  // client id is escaped or None.
  EXPECT_EQ(traces("tokens::create_token", 3),
            (std::vector<std::string>{
                R"(create_token(Json(JsonOAuthParams { code: Some("***"), client_id: Some("app\n\u{301}") })))",
                R"(create_token(Json(JsonOAuthParams { code: Some("***"), client_id: Some("app") })))",
                R"(create_token(Json(JsonOAuthParams { code: Some("***"), client_id: None })))"}));
  // The whole standard error of the server so far.
  const std::string log = server_->err();
  for (std::string_view secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

}  // namespace
}  // namespace vantor::server::testing
