// The teams and users resources through the real binary and the grpc++ fake user service: the
// request bodies the server refuses or reads, the handler steps in order, the messages on the wire.
#include "encoders.h"
#include "fakes/raw_h2_server.h"
#include "resource_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace vantor::server::testing {
namespace {

using namespace std::chrono_literals;
using fakes::RecordedCall;
using fakes::ScriptedReply;
using namespace user::v1;

// Answers a write call with the team it was sent.
template <class Request, class Response>
fakes::CallScript echo_team() {
  // Builds a reply that carries the request's team back unchanged. The item in CreateTeam and
  // UpdateTeam is therefore whatever the handler sent, so a later test can read it from either
  // side of the call.
  return [](const RecordedCall& call) {
    Response response;
    *response.mutable_team() = request_of<Request>(call).team();
    return message_reply(response);
  };
}

class ResourcesE2e : public ResourceFixture {
 protected:
  // Each test starts with a fresh traced server on the default environment.
  // TeamCreationOnALostConnection does not use this fixture, because it must point the server at
  // its own peer before starting it.
  void SetUp() override { start_traced(); }

  // Scripts a creation that passes: the caller is `caller`, Validate finds nothing, Create and
  // Update answer with what they were sent.
  void script_writes(const std::string& caller = "c") {
    // The caller lookup answers with an account whose id is `caller`. The creation handler uses
    // that id as the owner and adds it to the members. Updates never make this lookup.
    FindAccountResponse me;
    me.mutable_account()->set_id(caller);
    // Each reply or on call for a method replaces the script set before it. A test can therefore
    // call script_writes again in each loop iteration, or override one method after it.
    service_.reply("FindAccount", me);
    service_.reply("ValidateTeam", ValidateTeamResponse());
    service_.on("CreateTeam", echo_team<CreateTeamRequest, CreateTeamResponse>());
    service_.on("UpdateTeam", echo_team<UpdateTeamRequest, UpdateTeamResponse>());
  }
};

TEST_F(ResourcesE2e, BodyRefusalsComeBeforeTraceAuthorizationAndCalls) {
  // This body is one byte over the 2'097'152-byte limit that the expected messages name. The bomb
  // is 10'000'000 spaces gzipped: it is small on the wire but decodes far past the limit.
  const std::string over_limit(2'097'153, ' ');
  const std::string bomb = gzip(std::string(10'000'000, ' '));
  // Within the decoded limit, but packed further than deflate can: 1 MiB + 1,032 bytes for each
  // coded byte is as far as a body decodes.
  const std::string packed_past_deflate = R"({"team":{"name":")" + std::string(2'000'000, 'n') + R"("}})";
  // The chunk size is written in hex. The largest size used here, 2'097'153 (0x200001), needs six
  // digits, which fits the 16-byte buffer.
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", over_limit.size());
  const std::string chunked_over_limit = std::string(chunk_size) + "\r\n" + over_limit + "\r\n0\r\n\r\n";
  // Chunked gzip members that decode to nothing, past the 512 KiB that coded bytes may bring beyond
  // what they decode to (and within what is read away after the reply, so that all of it is read).
  std::string empty_members;
  // Whole empty gzip members are appended until the total first exceeds 576 * 1024 = 589'824
  // bytes. That is past the 512 KiB allowance for coded bytes beyond their decoded size, yet each
  // member decodes to nothing.
  for (const std::string member = gzip(""); empty_members.size() <= 576 * 1024;) empty_members += member;
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", empty_members.size());
  empty_members = std::string(chunk_size) + "\r\n" + empty_members + "\r\n0\r\n\r\n";
  // Chunked, a body of the decoded limit in gzip's stored blocks: more bytes received than the
  // limit, though within it decoded.
  std::string stored = gzip(std::string(2'097'152, ' '), 0);
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", stored.size());
  stored = std::string(chunk_size) + "\r\n" + stored + "\r\n0\r\n\r\n";
  struct Case {
    std::string_view method;
    std::string headers;
    std::string body;
    unsigned status;
    std::string text;
  };
  // This is the prefix of every JSON parse error below; the parser's own message follows it
  // verbatim.
  const std::string deserialize = "Json deserialize error: ";
  // None of these requests carries an Authorization header. Each one is still answered with its
  // body error rather than 401, which shows that the body is read and refused before authorization
  // is checked.
  const Case cases[] = {
      {"POST", "", R"({"team":{}})", 400, "Content type error"},
      {"POST", "Content-Type: text/plain\r\n", R"({"team":{}})", 400, "Content type error"},
      {"PUT", "Content-Type: application/jsonx\r\n", R"({"team":{}})", 400, "Content type error"},
      {"POST", "Content-Type: application/json\r\nContent-Length: 2097153\r\n", "", 413,
       "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes)."},
      {"POST", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", chunked_over_limit,
       413, "JSON payload has exceeded limit (2097152 bytes)."},
      {"POST", "Content-Type: application/json\r\nContent-Encoding: gzip\r\n", bomb, 413,
       "JSON payload has exceeded limit (2097152 bytes)."},
      {"POST", "Content-Type: application/json\r\nContent-Encoding: zstd\r\n", zstd(packed_past_deflate), 400,
       "Error that occur during reading payload: can not decode content-encoding"},
      {"POST", "Content-Type: application/json\r\nContent-Encoding: br\r\n", brotli(packed_past_deflate), 400,
       "Error that occur during reading payload: can not decode content-encoding"},
      {"POST", "Content-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       empty_members, 400,
       "Error that occur during reading payload: can not decode content-encoding"},
      {"POST", "Content-Type: application/json\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       stored, 413,
       "Error that occur during reading payload: payload reached size limit"},
      {"POST", "Content-Type: application/json\r\nContent-Encoding: gzip\r\n", R"({"team":{}})", 400,
       "Error that occur during reading payload: can not decode content-encoding"},
      {"POST", "Content-Type: application/json\r\nContent-Encoding: br\r\n",
       gzip(R"({"team":{}})"), 400,
       "Error that occur during reading payload: can not decode content-encoding"},
      {"POST", std::string(kJson), "", 400, deserialize + "EOF while parsing a value at line 1 column 0"},
      {"POST", std::string(kJson), "{}", 400, deserialize + "missing field `team` at line 1 column 2"},
      {"POST", std::string(kJson), R"({"Team":{}})", 400,
       deserialize + "missing field `team` at line 1 column 11"},
      {"POST", std::string(kJson), R"({"team":null})", 400,
       deserialize + "invalid type: unit value, expected struct SubmittedTeam at line 1 column 12"},
      {"POST", std::string(kJson), R"("team")", 400,
       deserialize + "invalid type: string \"team\", expected struct SubmittedTeamWrapper at line 1 column 6"},
      {"PUT", std::string(kJson), R"({"team":{"name":"a","name":"b"}})", 400,
       deserialize + "duplicate field `name` at line 1 column 26"},
      {"POST", std::string(kJson), R"({"team":{},"team":{}})", 400,
       deserialize + "duplicate field `team` at line 1 column 17"},
      {"POST", std::string(kJson), "[]", 400,
       deserialize + "invalid length 0, expected struct SubmittedTeamWrapper with 1 element at line 1 column 2"},
      {"POST", std::string(kJson), "[[null,null,null,null,null]]", 400,
       deserialize + "invalid length 5, expected struct SubmittedTeam with 6 elements at line 1 column 27"},
      {"POST", std::string(kJson), "{\n  \"team\": {\n    \"name\": 5\n  }\n}", 400,
       deserialize + "invalid type: integer `5`, expected a string at line 3 column 13"},
      {"POST", std::string(kJson), R"({"team":{"memberAccountIds":[null]}})", 400,
       deserialize + "invalid type: unit value, expected a string at line 1 column 33"},
      {"POST", std::string(kJson), R"({"team":{}} x)", 400,
       deserialize + "trailing characters at line 1 column 13"},
      {"POST", std::string(kJson), R"({"team":{"name":"a)", 400,
       deserialize + "EOF while parsing a string at line 1 column 18"},
  };
  // PUT cases need an id in the path, so they target /v1/teams/t1. Every refusal answers in plain
  // text, whether its status is 400 or 413.
  for (const auto& c : cases) {
    const std::string target = c.method == "PUT" ? "/v1/teams/t1" : "/v1/teams";
    const Response response = send(c.method, target, c.headers, c.body);
    EXPECT_EQ(response.result_int(), c.status) << c.text;
    EXPECT_EQ(response.body(), c.text);
    EXPECT_EQ(field(response, "Content-Type"), "text/plain; charset=utf-8") << c.text;
  }
  // A request that is traced marks the end of the log lines these requests could have written.
  EXPECT_EQ(send("GET", "/v1/teams/end").result_int(), 401);
  expect_trace("teams", "get_single(end)");
  EXPECT_EQ(traces("teams", 1), std::vector<std::string>{"get_single(end)"});
  // No refused body, and not the final 401 either, caused any call to the user service.
  EXPECT_TRUE(calls().empty());
}

TEST_F(ResourcesE2e, BodiesInEveryCodingAndFormAreRead) {
  // Each POST below needs the caller lookup, a clean ValidateTeam and an echoed CreateTeam, so
  // three calls are recorded per request.
  script_writes();
  const std::string document = R"({"team":{"name":"n","other":{"x":[1,{}]}}})";
  // The document is padded with trailing spaces, which are legal JSON, to exactly 2'097'152 bytes.
  // This tests the limit from the accepted side, plain and gzipped.
  const std::string at_limit = document + std::string(2'097'152 - document.size(), ' ');
  struct Case {
    std::string_view what;
    std::string headers;
    std::string body;
  };
  // In the chunked case the document is 42 bytes long. The first chunk holds 5 bytes and the
  // second 0x25 = 37 bytes, which is document.substr(5). The unknown "other" member is ignored. In
  // the array forms, "n" at index 3 is the name; the sixth element of the last case is ignored.
  const Case cases[] = {
      {"gzip", "Content-Encoding: gzip\r\n", gzip(document)},
      {"x-gzip", "Content-Encoding: x-gzip\r\n", gzip(document)},
      {"deflate", "Content-Encoding: deflate\r\n", deflate(document)},
      {"br", "Content-Encoding: br\r\n", brotli(document)},
      {"zstd", "Content-Encoding: zstd\r\n", zstd(document)},
      {"identity", "Content-Encoding: identity\r\n", document},
      {"an unknown coding is read as it is", "Content-Encoding: compress\r\n", document},
      {"exactly at the limit", "", at_limit},
      {"exactly at the limit, compressed", "Content-Encoding: gzip\r\n", gzip(at_limit)},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\n{\"tea\r\n25\r\n" + document.substr(5) + "\r\n0\r\n\r\n"},
      {"100-continue", "Expect: 100-continue\r\n", document},
      {"wrapper as an array", "", R"([{"name":"n"}])"},
      {"record as an array", "", R"({"team":[null,null,null,"n",null,null]})"},
      {"both as arrays", "", R"([[null,null,null,"n",null,"ignored"]])"},
  };
  // The media type is application/vnd.api+json with a charset parameter, not plain
  // application/json, and every body is still read as JSON.
  for (const auto& c : cases) {
    const Response response =
        authorized("POST", "/v1/teams", c.body,
                   "Content-Type: application/vnd.api+json; charset=utf-8\r\n" + c.headers);
    EXPECT_EQ(response.result_int(), 200) << c.what << ": " << response.body();
    const auto sent = calls();
    ASSERT_EQ(sent.size(), 3u) << c.what;
    // sent[0] is FindAccount and sent[1] is ValidateTeam. The name reaching Validate shows the
    // body was decoded under every coding and form.
    EXPECT_EQ(request_of<ValidateTeamRequest>(sent[1]).team().name(), "n") << c.what;
  }
}

// Owner and membership of a new team, as Validate and Create receive it, with the caller's
// credential on every call.
TEST_F(ResourcesE2e, TeamCreationMakesTheCallerOwnerAndMember) {
  struct Case {
    std::string caller;
    std::string record;
    std::string team;  // the Team sent, in text format
  };
  // The caller is appended to the members unless already present. The comparison is
  // case-sensitive, so "A" joins "a". The owner becomes the caller unless ownerAccountId is given,
  // even as "". ownerTeamId leaves the owner as the caller and does not appear in the sent team,
  // and an empty member list still gains the caller.
  const Case cases[] = {
      {"c", "{}", R"(member_account_ids: "c" owner_account_id: "c")"},
      {"c", R"({"memberAccountIds":["a","b"]})",
       R"(member_account_ids: ["a", "b", "c"] owner_account_id: "c")"},
      {"a", R"({"memberAccountIds":["a","b"]})", R"(member_account_ids: ["a", "b"] owner_account_id: "a")"},
      {"A", R"({"memberAccountIds":["a","b"]})",
       R"(member_account_ids: ["a", "b", "A"] owner_account_id: "A")"},
      {"c", R"({"ownerAccountId":""})", R"(member_account_ids: "c" owner_account_id: "")"},
      {"c", R"({"ownerAccountId":"o"})", R"(member_account_ids: "c" owner_account_id: "o")"},
      {"c", R"({"ownerTeamId":"t"})", R"(member_account_ids: "c" owner_account_id: "c")"},
      {"c", R"({"id":"i","name":"n","description":"","memberAccountIds":[]})",
       R"(id: "i" name: "n" description: "" member_account_ids: "c" owner_account_id: "c")"},
  };
  for (const auto& c : cases) {
    // The scripts are reset for each case so that FindAccount names this case's caller.
    script_writes(c.caller);
    const Response response = authorized("POST", "/v1/teams", R"({"team":)" + c.record + "}");
    EXPECT_EQ(response.result_int(), 200) << c.record << response.body();
    EXPECT_EQ(field(response, "Content-Type"), "application/json");
    const auto sent = calls();
    ASSERT_EQ(names(sent), (std::vector<std::string>{"FindAccount", "ValidateTeam", "CreateTeam"}));
    // The handler looks the caller up by the literal id "me". The account id in the reply, not
    // "me", becomes the owner and added member.
    EXPECT_EQ(request_of<FindAccountRequest>(sent[0]).id(), "me");
    Team expected;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.team, &expected));
    const Team validated = request_of<ValidateTeamRequest>(sent[1]).team();
    // Serialized bytes are compared so that the order of repeated members matters too: for
    // example, "c" must follow "a" and "b".
    EXPECT_EQ(validated.SerializeAsString(), expected.SerializeAsString())
        << c.caller << " " << c.record << ": " << validated.ShortDebugString();
    EXPECT_EQ(request_of<CreateTeamRequest>(sent[2]).team().SerializeAsString(),
              expected.SerializeAsString());
    // Every call carries the incoming Authorization value unchanged as gRPC metadata, including
    // its double space and punctuation.
    for (const auto& call : sent) {
      ASSERT_NE(call.metadata_value("authorization"), nullptr);
      EXPECT_EQ(*call.metadata_value("authorization"), kAuthorization);
    }
  }
  // The reply is the team the user service created, not the one sent.
  CreateTeamResponse created;
  // This reply replaces the echo for CreateTeam. The test then checks that the response body
  // reflects the service's team: unset text becomes "", unset lists become [], and unset fields
  // such as description are left out.
  created.mutable_team()->set_id("new");
  created.mutable_team()->set_owner_account_id("x");
  service_.reply("CreateTeam", created);
  EXPECT_EQ(authorized("POST", "/v1/teams", R"({"team":{}})").body(),
            R"({"team":{"id":"new","name":"","deviceIds":[],"facilityIds":[],"memberAccountIds":[],)"
            R"("lambdaIds":[],"lambdaTriggerIds":[],"createdByAccountId":"","ownerAccountId":"x"}})");
  // The traced name for creation is "post()", with no id because the path has none.
  expect_trace("teams", "post()");
}

// A lookup of the caller that the user service answers without naming the caller is answered as
// bad credentials; one that finds the service down is answered as every other route answers it, so
// that a client does not log its user out during an outage.
TEST_F(ResourcesE2e, CreationAnswersTheLookupOfTheCallerByWhatItSays) {
  // Only the FindAccount script changes per case. ValidateTeam and CreateTeam stay scripted, so
  // reaching them would show up in the recorded call names.
  script_writes();
  struct Case {
    std::string_view what;
    std::function<void()> script;
    unsigned status;
    std::string body;
  };
  using Code = ::grpc::StatusCode;
  // Every failure code except UNAVAILABLE, and a reply without an account, answers 401 with an
  // empty body. UNAVAILABLE answers 503 with the service's message as the body.
  const Case cases[] = {
      {"not found", [&] { service_.fail("FindAccount", Code::NOT_FOUND, "no such account"); }, 401, ""},
      {"unauthenticated", [&] { service_.fail("FindAccount", Code::UNAUTHENTICATED, "bad token"); }, 401, ""},
      {"unknown", [&] { service_.fail("FindAccount", Code::UNKNOWN, "odd"); }, 401, ""},
      {"internal", [&] { service_.fail("FindAccount", Code::INTERNAL, "oops"); }, 401, ""},
      {"no account", [&] { service_.reply("FindAccount", FindAccountResponse()); }, 401, ""},
      {"unavailable", [&] { service_.fail("FindAccount", Code::UNAVAILABLE, "down"); }, 503, "down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This replaces the FindAccount script set by the case before.
    c.script();
    const Response response = authorized("POST", "/v1/teams", R"({"team":{"name":"n"}})");
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
    // The failed lookup stops creation before validation, whatever the status.
    EXPECT_EQ(names(calls()), std::vector<std::string>{"FindAccount"});
  }
}

// The server against a bare HTTP/2 peer that answers the start-up probe and drops the connection
// on the lookup of the caller: a call that could not be completed is no verdict on credentials.
class TeamCreationOnALostConnection : public ResourceFixture {};

// This peer speaks raw HTTP/2, not grpc++, so it can drop the connection in the middle of a call.
TEST_F(TeamCreationOnALostConnection, IsAnsweredWithTheLostCallsStatus) {
  fakes::RawH2Server peer;
  // Any path other than FindAccount, including the start-up probe, gets an empty gRPC message with
  // grpc-status 0. FindAccount gets the connection closed with no reply.
  peer.reply_with([](const fakes::RawRequest& request) {
    const std::string* path = request.header(":path");
    if (path != nullptr && path->ends_with("/FindAccount")) return fakes::RawReply{.close_connection = true};
    return fakes::RawReply{.body = fakes::grpc_frame(""),
                           .trailers = std::vector<fakes::RawHeader>{{"grpc-status", "0"}}};
  });
  // USER_URL directs the server to the raw peer instead of the fixture's fake service.
  start_traced({{"USER_URL", peer.url()}});
  const Response response = authorized("POST", "/v1/teams", R"({"team":{"name":"n"}})");
  // A lost connection answers 500 with no content type. It answers neither 401 nor the 503 of an
  // unavailable service.
  EXPECT_EQ(response.result_int(), 500);
  // Closed or reset, depending on timing: the description varies, but names the connection.
  EXPECT_NE(response.body().find("connection"), std::string::npos) << response.body();
  EXPECT_EQ(field(response, "Content-Type"), "<none>");
  const std::vector<fakes::RawRequest> requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_NE(requests.back().header(":path"), nullptr);
  // FindAccount being the last request shows that the handler sent neither ValidateTeam nor
  // CreateTeam after the lookup failed.
  EXPECT_EQ(*requests.back().header(":path"), "/vantor.user.v1.User/FindAccount");  // and nothing after it
}

// Both POST and PUT run ValidateTeam before writing. POST also looks up the caller first, so the
// checks look at the last call rather than the whole list.
TEST_F(ResourcesE2e, ValidationErrorsStopTheWrite) {
  script_writes();
  ValidateTeamResponse invalid;
  // The two errors carry 422 and 409. The response status comes from the first error, while the
  // body lists both in full with empty defaults for their unset fields.
  for (std::string_view status : {"422", "409"}) {
    auto* error = invalid.add_errors();
    error->set_status(std::string(status));
    error->set_title("bad");
  }
  service_.reply("ValidateTeam", invalid);
  const std::string document =
      R"({"errors":[{"id":"","title":"bad","detail":"","status":"422","code":"","meta":{}},)"
      R"({"id":"","title":"bad","detail":"","status":"409","code":"","meta":{}}]})";
  for (std::string_view method : {"POST", "PUT"}) {
    const Response response =
        authorized(method, method == "PUT" ? "/v1/teams/t1" : "/v1/teams", R"({"team":{}})");
    EXPECT_EQ(response.result_int(), 422) << method;
    EXPECT_EQ(field(response, "Content-Type"), "application/json");
    EXPECT_EQ(response.body(), document) << method;
    const auto sent = calls();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().call(), "ValidateTeam") << method;
  }
  // "42" is not a valid HTTP status, so the response is 400 "invalid status code" instead of a
  // validation document. Validation still ends the request with no write.
  invalid.mutable_errors(0)->set_status("42");
  service_.reply("ValidateTeam", invalid);
  const Response refused = authorized("POST", "/v1/teams", R"({"team":{}})");
  EXPECT_EQ(refused.result_int(), 400);
  EXPECT_EQ(refused.body(), "invalid status code");
  EXPECT_EQ(calls().back().call(), "ValidateTeam");

  // A failing Validate answers with its own mapping: UNAVAILABLE gives 503 with the message as the
  // body. PUT makes no caller lookup, so ValidateTeam is the only call.
  service_.fail("ValidateTeam", ::grpc::StatusCode::UNAVAILABLE, "validator down");
  const Response failed = authorized("PUT", "/v1/teams/t1", R"({"team":{}})");
  EXPECT_EQ(failed.result_int(), 503);
  EXPECT_EQ(failed.body(), "validator down");
  EXPECT_EQ(names(calls()), std::vector<std::string>{"ValidateTeam"});
}

// The path id wins over the body's; an update adds no owner and no member.
TEST_F(ResourcesE2e, UpdateSendsTheRecordUnderThePathId) {
  script_writes();
  // The first record's "xyz" is replaced by the path id "abc". The second record gains the id from
  // the path. Neither gains an owner or the caller as a member.
  for (std::string_view record : {R"({"id":"xyz","memberAccountIds":["m"]})", R"({"memberAccountIds":["m"]})"}) {
    const Response response = authorized("PUT", "/v1/teams/abc", R"({"team":)" + std::string(record) + "}");
    EXPECT_EQ(response.result_int(), 200) << response.body();
    const auto sent = calls();
    ASSERT_EQ(names(sent), (std::vector<std::string>{"ValidateTeam", "UpdateTeam"}));
    // Validate and Update receive the same team, so validation checks exactly what is written.
    for (const Team& team : {request_of<ValidateTeamRequest>(sent[0]).team(),
                             request_of<UpdateTeamRequest>(sent[1]).team()}) {
      EXPECT_EQ(team.ShortDebugString(), R"(id: "abc" member_account_ids: "m")");
    }
    EXPECT_EQ(*sent[0].metadata_value("authorization"), kAuthorization);
  }
  expect_trace("teams", "put(abc)");
}

// The path id is decoded once, every escape included, and escaped again for the log.
TEST_F(ResourcesE2e, ReadsAndDeletesUseTheDecodedPathId) {
  // FindTeam answers with a team and DeleteTeam with an empty reply. The delete response is 204
  // with no body and no content type.
  FindTeamResponse found;
  found.mutable_team()->set_id("t");
  service_.reply("FindTeam", found);
  service_.reply("DeleteTeam", DeleteTeamResponse());
  struct Case {
    std::string_view path;
    std::string id;
    std::string_view traced;
  };
  // Percent escapes are decoded once: "%%32%46" becomes "%2F" and is not decoded again into "/". A
  // "+" in the path stays "+". %FF, which is not UTF-8, becomes the replacement character (bytes
  // EF BF BD). The newline reaches the call unchanged but is written as "\n" in the trace.
  const Case cases[] = {
      {"a%2Fb", "a/b", "a/b"},
      {"%%32%46", "%2F", "%2F"},
      {"a%20b+c", "a b+c", "a b+c"},
      {"x%FFy", "x\xEF\xBF\xBDy", "x\xEF\xBF\xBDy"},
      {"l%0Aine", "l\nine", "l\\nine"},
  };
  for (const auto& c : cases) {
    const Response read = authorized("GET", "/v1/teams/" + std::string(c.path));
    EXPECT_EQ(read.result_int(), 200) << c.path;
    const Response removed = authorized("DELETE", "/v1/teams/" + std::string(c.path));
    EXPECT_EQ(removed.result_int(), 204) << c.path;
    EXPECT_EQ(removed.body(), "");
    EXPECT_EQ(field(removed, "Content-Type"), "<none>");
    const auto sent = calls();
    ASSERT_EQ(names(sent), (std::vector<std::string>{"FindTeam", "DeleteTeam"}));
    // The find and the delete both carry the same decoded id.
    EXPECT_EQ(request_of<FindTeamRequest>(sent[0]).id(), c.id);
    EXPECT_EQ(request_of<DeleteTeamRequest>(sent[1]).id(), c.id);
    expect_trace("teams", "delete(" + std::string(c.traced) + ")");
    expect_trace("teams", "get_single(" + std::string(c.traced) + ")");
  }
  // NOT_FOUND from either call answers 404 with the service's message as the body and no content
  // type.
  service_.fail("FindTeam", ::grpc::StatusCode::NOT_FOUND, "no team t");
  service_.fail("DeleteTeam", ::grpc::StatusCode::NOT_FOUND, "no team u");
  for (auto [method, body] : {std::pair{"GET", "no team t"}, std::pair{"DELETE", "no team u"}}) {
    const Response response = authorized(method, "/v1/teams/t");
    EXPECT_EQ(response.result_int(), 404);
    EXPECT_EQ(response.body(), body);
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
  }
}

// A list reply gives the same document whatever the order of its fields on the wire; one that
// cannot be decoded or written fails as a whole.
TEST_F(ResourcesE2e, ListRepliesAreWrittenWhateverTheOrderOfTheirFields) {
  // The team's fields one by one, each list whole, in declared order.
  std::vector<Team> parts(9);
  // Each part sets one field, and each repeated field is filled whole in a single part.
  // Concatenating the encodings therefore merges them into one Team in which every list keeps its
  // order.
  parts[0].set_id("t1");
  parts[1].set_name("Cold \"store\"\n");
  parts[2].set_description("");
  for (const char* id : {"d1", "d2"}) parts[3].add_device_ids(id);
  parts[4].add_member_account_ids("m1");
  // The 5'000'000 nanoseconds appear as the ".005" fraction of createdAt in the expected JSON.
  parts[5].mutable_created_at()->set_seconds(1'700'000'000);
  parts[5].mutable_created_at()->set_nanos(5'000'000);
  parts[6].set_created_by_account_id("c");
  parts[7].set_updated_by_account_id("u");
  parts[8].set_owner_account_id("o");
  // This prefixes the team with field 1 and its varint length, as field1 in the fixture does. For
  // example, a 300-byte team gets the length bytes 0xAC 0x02. The item is doubled, so every reply
  // lists two identical teams.
  const auto list_of = [](const std::string& team) {  // two teams
    std::string item = "\x0a";
    for (std::size_t n = team.size(); ; n >>= 7) {
      item.push_back(static_cast<char>(n < 0x80 ? n : (n & 0x7F) | 0x80));
      if (n < 0x80) break;
    }
    item += team;
    return item + item;
  };
  std::string in_order;
  std::string reversed;
  // in_order appends each part, while reversed prepends it, so the owner part comes first and the
  // id part last. Both decode to the same team, and both cases expect the same document.
  for (const Team& part : parts) {
    in_order += part.SerializeAsString();
    reversed = part.SerializeAsString() + reversed;
  }
  const std::string team =
      R"({"id":"t1","name":"Cold \"store\"\n","description":"","deviceIds":["d1","d2"],"facilityIds":[],)"
      R"("memberAccountIds":["m1"],"lambdaIds":[],"lambdaTriggerIds":[],)"
      R"("createdAt":"2023-11-14T22:13:20.005+00:00","createdByAccountId":"c","updatedByAccountId":"u",)"
      R"("ownerAccountId":"o"})";
  Team unwritable;
  // A negative nanos value decodes, but writing it as JSON fails. Appended after in_order, it sets
  // updated_at on an otherwise valid team.
  unwritable.mutable_updated_at()->set_nanos(-1);
  struct Case {
    std::string_view name;
    std::string reply;  // the encoded reply message
    unsigned status;
    std::string body;
  };
  // The name case appends a second name field holding the single byte 0xff, which replaces "Cold
  // \"store\"\n". Decoding then fails for the whole reply, and the response is 500 rather than a
  // partial list.
  const Case cases[] = {
      {"declared order", list_of(in_order), 200, R"({"teams":[)" + team + "," + team + "]}"},
      {"reversed order", list_of(reversed), 200, R"({"teams":[)" + team + "," + team + "]}"},
      {"a name that is not UTF-8", list_of(in_order + std::string("\x12\x01\xff")), 500,
       "failed to decode Protobuf message: Team.name: FindManyTeamsResponse.teams: invalid string value: "
       "data is not UTF-8 encoded"},
      {"a timestamp that JSON cannot hold", list_of(in_order + unwritable.SerializeAsString()), 500,
       "Json serialize error: out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    // The lambda captures c by reference. That is sound only because the request completes within
    // this iteration, before c goes out of scope.
    service_.on("FindManyTeams", [&](const RecordedCall&) { return ScriptedReply{.messages = {c.reply}}; });
    const Response response = authorized("GET", "/v1/teams");
    EXPECT_EQ(response.result_int(), c.status) << c.name;
    EXPECT_EQ(response.body(), c.body) << c.name;
  }
}

// Each reply is scripted as an empty message, so it holds no item. The read, create and update
// handlers all answer 500 with the same text and no content type.
TEST_F(ResourcesE2e, RepliesWithoutTheirItemAreInternalErrors) {
  FindAccountResponse me;
  me.mutable_account()->set_id("c");
  service_.reply("FindAccount", me);
  service_.reply("ValidateTeam", ValidateTeamResponse());
  service_.reply("FindTeam", FindTeamResponse());
  service_.reply("CreateTeam", CreateTeamResponse());
  service_.reply("UpdateTeam", UpdateTeamResponse());
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view text;
  };
  const Case cases[] = {
      {"GET", "/v1/teams/t", "The user service's reply holds no team"},
      {"POST", "/v1/teams", "The user service's reply holds no team"},
      {"PUT", "/v1/teams/t", "The user service's reply holds no team"},
  };
  for (const auto& c : cases) {
    const Response response = authorized(c.method, c.target, R"({"team":{}})");
    EXPECT_EQ(response.result_int(), 500) << c.target;
    EXPECT_EQ(response.body(), c.text);
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
  }
  // An empty FindAccount reply makes GET /v1/users/u fail the same way, naming a user instead of a
  // team.
  service_.reply("FindAccount", FindAccountResponse());
  const Response user = authorized("GET", "/v1/users/u");
  EXPECT_EQ(user.result_int(), 500);
  EXPECT_EQ(user.body(), "The user service's reply holds no user");
}

// Every route is traced before authorization is checked. No request here carries an Authorization
// header, so each answers 401 with a fixed text and no content type.
TEST_F(ResourcesE2e, EveryRouteNeedsAuthorizationAfterItsTrace) {
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view module;
    std::string_view traced;
  };
  const Case cases[] = {
      {"GET", "/v1/teams", "teams", "get_many()"},
      {"GET", "/v1/teams/t1", "teams", "get_single(t1)"},
      {"POST", "/v1/teams", "teams", "post()"},
      {"PUT", "/v1/teams/t2", "teams", "put(t2)"},
      {"DELETE", "/v1/teams/t3", "teams", "delete(t3)"},
      {"GET", "/v1/users", "users", "get_many()"},
      {"GET", "/v1/users/u1", "users", "get_single(u1)"},
  };
  for (const auto& c : cases) {
    const Response response = send(c.method, c.target, kJson, R"({"team":{}})");
    EXPECT_EQ(response.result_int(), 401) << c.target;
    EXPECT_EQ(response.body(), "Authorization is required");
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
    expect_trace(c.module, c.traced);
  }
  // The byte \xE9 on its own is not valid UTF-8, so reading the header as text fails with 500
  // before any call is made.
  const Response not_text = send("GET", "/v1/teams/t1", "Authorization: Bearer \xE9\r\n");
  EXPECT_EQ(not_text.result_int(), 500);
  EXPECT_EQ(not_text.body(), "failed to convert header to a str");
  EXPECT_TRUE(calls().empty());
  // Users can only be listed and read: POST and DELETE on users have no route and answer 404.
  EXPECT_EQ(send("POST", "/v1/users", kJson, "{}").result_int(), 404);
  EXPECT_EQ(send("DELETE", "/v1/users/u1").result_int(), 404);
}

// A filter key given without a value is sent as the empty text; a key not given is not sent.
TEST_F(ResourcesE2e, ListFiltersOnTheWire) {
  // Empty list replies are enough, because only the request each route sends is checked.
  service_.reply("FindManyTeams", FindManyTeamsResponse());
  service_.reply("FindManyAccounts", FindManyAccountsResponse());
  struct Case {
    std::string_view target;
    std::string_view call;
    std::string filter;  // the encoded filter message
  };
  const Case cases[] = {
      {"/v1/teams", "FindManyTeams", ""},
      {"/v1/teams?", "FindManyTeams", ""},
      {"/v1/teams?filter[name]=", "FindManyTeams", std::string("\x12\x00", 2)},
      {"/v1/teams?filter[id]", "FindManyTeams", std::string("\x0a\x00", 2)},
      {"/v1/teams?filter[name]=a&filter[name]=b", "FindManyTeams", "\x12\x01" "a"},
      {"/v1/teams?filter%5BownerAccount%5D=a%20b+c", "FindManyTeams", "\x1a\x05" "a b+c"},
      {"/v1/teams?filter[id]=i&filter[email]=e&x=y", "FindManyTeams", "\x0a\x01i"},
      {"/v1/teams??filter[id]=i", "FindManyTeams", ""},
      {"/v1/teams?=filter[id]=i", "FindManyTeams", "\x0a\x01i"},
      {"/v1/users", "FindManyAccounts", ""},
      {"/v1/users?filter[email]", "FindManyAccounts", std::string("\x0a\x00", 2)},
      {"/v1/users?filter[email]=a%40b&filter[email]=c", "FindManyAccounts", "\x0a\x03" "a@b"},
      {"/v1/users?filter[name]=x", "FindManyAccounts", ""},
  };
  for (const auto& c : cases) {
    const Response response = authorized("GET", c.target);
    EXPECT_EQ(response.result_int(), 200) << c.target;
    const auto sent = calls();
    ASSERT_EQ(names(sent), std::vector<std::string>{std::string(c.call)}) << c.target;
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal put in front of a string.
    std::string expected = std::string("\x0a").append(1, static_cast<char>(c.filter.size())).append(c.filter);
    // Every filter here is under 128 bytes, so the one length byte after field 1 is the whole
    // varint.
    EXPECT_EQ(sent[0].requests.at(0), expected) << c.target;
  }
}

TEST_F(ResourcesE2e, ListsAndSingleItemsAreWrittenInTheirDocuments) {
  service_.reply("FindManyTeams", FindManyTeamsResponse());
  service_.reply("FindManyAccounts", FindManyAccountsResponse());
  // Empty replies are still written as documents with an empty list.
  EXPECT_EQ(authorized("GET", "/v1/teams").body(), R"({"teams":[]})");
  EXPECT_EQ(authorized("GET", "/v1/users").body(), R"({"users":[]})");

  FindManyTeamsResponse many;
  std::string expected = R"({"teams":[)";
  // The 100 teams come in reply order t99 down to t0 and are written in that order, not sorted.
  // Unset text is "" and unset lists are [], while unset optional fields such as description are
  // left out.
  for (int i = 0; i < 100; ++i) {
    const std::string id = std::string("t").append(std::to_string(99 - i));
    many.add_teams()->set_id(id);
    if (i > 0) expected += ",";
    expected += R"({"id":")" + id +
                R"(","name":"","deviceIds":[],"facilityIds":[],"memberAccountIds":[],"lambdaIds":[],)"
                R"("lambdaTriggerIds":[],"createdByAccountId":""})";
  }
  service_.reply("FindManyTeams", many);
  const Response list = authorized("GET", "/v1/teams");
  EXPECT_EQ(list.body(), expected + "]}");
  EXPECT_EQ(field(list, "Content-Type"), "application/json");

  FindAccountResponse me;
  me.mutable_account()->set_id("me-id");
  me.mutable_account()->set_email("");
  service_.reply("FindAccount", me);
  // The path "me" is passed on to FindAccount as the id "me". The document carries the account id
  // that the service returned.
  const Response user = authorized("GET", "/v1/users/me");
  EXPECT_EQ(user.body(),
            R"({"user":{"id":"me-id","email":"","linkedAccountIds":[],"roleIds":[],"createdByAccountId":""}})");
  calls();
  // The check reads the last call from the fake service's own record.
  EXPECT_EQ(request_of<FindAccountRequest>(service_.calls().back()).id(), "me");

  // A timestamp that its JSON form cannot hold.
  me.mutable_account()->mutable_created_at()->set_nanos(-1);
  // The negative nanos value sets created_at to something JSON cannot hold.
  service_.reply("FindAccount", me);
  const Response unwritable = authorized("GET", "/v1/users/me");
  EXPECT_EQ(unwritable.result_int(), 500);
  EXPECT_EQ(unwritable.body(), "Json serialize error: out of range integral type conversion attempted");
  // Unlike the lookup failures, this serialization failure answers in plain text.
  EXPECT_EQ(field(unwritable, "Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vantor::server::testing
