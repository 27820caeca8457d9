// The quick start as a newcomer uses it: the real binary in front of the quick-start user service,
// through the routes whose answers need the service's own state (tokens, invites, file groups).
#include "quickstart_service.h"
#include "server_fixture.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::server::testing {
namespace {

// Each header constant is a whole header line ending in CRLF, so several can be joined into one
// header block.
constexpr std::string_view kJson = "Content-Type: application/json\r\n";
// The fixed bearer token that every authorized() call sends.
constexpr std::string_view kAuthorization = "Authorization: Bearer quickstart\r\n";

// The text at `path` in a JSON reply ("" when it is not there or not a text).
std::string text_at(const Response& response, std::initializer_list<std::string_view> path) {
  google::protobuf::Value value;
  // A body that is not JSON is a non-fatal failure. The empty result then makes the caller's own
  // checks fail too.
  if (!google::protobuf::util::JsonStringToMessage(response.body(), &value).ok()) {
    ADD_FAILURE() << "not JSON: " << response.body();
    return {};
  }
  for (std::string_view key : path) {
    const auto& fields = value.struct_value().fields();
    const auto it = fields.find(std::string(key));
    if (it == fields.end()) return {};
    // `it` points into the map owned by `value`. Copying the inner value out first keeps the
    // assignment from destroying its own source.
    google::protobuf::Value inner = it->second;
    value = std::move(inner);
  }
  return value.string_value();
}

// Runs the quick-start user service in-process on a gRPC server and starts the binary in front of
// it. Each test therefore begins with the service's state as make_quickstart_service() builds it.
class QuickstartE2e : public ServerFixture {
 protected:
  void SetUp() override {
    quickstart_ = fakes::make_quickstart_service();
    ::grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the kernel pick a free port, and BuildAndStart() writes the chosen one into
    // `port`. It stays 0 if binding failed, which the assertion below catches.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    // Raises gRPC's receive limit to the service's own maximum, so that messages up to that size
    // (such as uploaded files) are not refused by the transport.
    builder.SetMaxReceiveMessageSize(fakes::kQuickstartMaxMessageBytes);
    builder.RegisterCallbackGenericService(quickstart_.get());
    grpc_server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    // The binary finds the service only through USER_URL, so the gRPC server must be listening
    // before start().
    start({}, {{"USER_URL", "http://127.0.0.1:" + std::to_string(port)}});
  }

  void TearDown() override {
    // The binary is stopped before its user service. Shutdown() with a deadline of now cancels any
    // calls still pending instead of waiting for them.
    server_.reset();
    grpc_server_->Shutdown(std::chrono::system_clock::now());
  }

  // A request carrying the quick-start bearer token and a JSON content type; `body` may be empty.
  Response authorized(std::string_view method, std::string_view target, std::string_view body = {}) {
    return send(method, target, std::string(kAuthorization) + std::string(kJson), body);
  }

  // Sends the current token both as the bearer credential and in the body next to the refresh
  // token.
  Response refresh(std::string_view token, std::string_view refresh_token) {
    return send("POST", "/v1/tokenRefresh",
                "Authorization: Bearer " + std::string(token) + "\r\n" + std::string(kJson),
                R"({"token":")" + std::string(token) + R"(","refresh_token":")" +
                    std::string(refresh_token) + R"("})");
  }

  std::unique_ptr<::grpc::CallbackGenericService> quickstart_;
  std::unique_ptr<::grpc::Server> grpc_server_;
};

TEST_F(QuickstartE2e, AnyCodeGivesATokenPairWhoseRefreshTokenRefreshesOnce) {
  // The service issues a pair for any code; this one is arbitrary.
  const Response issued =
      send("POST", "/v1/tokenAuth", kJson, R"({"code":"any code","client_id":"quickstart-github-client"})");
  ASSERT_EQ(issued.result_int(), 200) << issued.body();
  const std::string token = text_at(issued, {"token"});
  const std::string refresh_token = text_at(issued, {"refresh_token"});
  EXPECT_FALSE(token.empty());
  EXPECT_FALSE(refresh_token.empty());
  // The two tokens must differ, or a refresh token could stand in for an access token.
  EXPECT_NE(token, refresh_token);

  // The service takes the token it issued, as it takes any.
  EXPECT_EQ(send("GET", "/v1/teams", "Authorization: Bearer " + token + "\r\n").result_int(), 200);

  // A successful refresh must hand out a new pair, both halves different from the old ones.
  const Response refreshed = refresh(token, refresh_token);
  ASSERT_EQ(refreshed.result_int(), 200) << refreshed.body();
  const std::string next_token = text_at(refreshed, {"token"});
  const std::string next_refresh_token = text_at(refreshed, {"refresh_token"});
  EXPECT_FALSE(next_token.empty());
  EXPECT_NE(next_token, token);
  EXPECT_NE(next_refresh_token, refresh_token);

  // The same refusal document, with status 400, covers both a used-up and a made-up refresh token.
  constexpr std::string_view kRefused =
      R"({"error":"server_error","error_description":"Refreshing login token failed"})";
  // Refresh tokens are single-use: the pair just spent is refused.
  const Response again = refresh(token, refresh_token);  // used up
  EXPECT_EQ(again.result_int(), 400);
  EXPECT_EQ(again.body(), kRefused);
  EXPECT_EQ(refresh(token, "refresh-made-up").body(), kRefused);
  // The newest pair still refreshes, so the earlier refusals did not invalidate the whole chain.
  EXPECT_EQ(refresh(next_token, next_refresh_token).result_int(), 200);
}

TEST_F(QuickstartE2e, AnInviteCreatedThroughTheServerIsAcceptedOnceAndJoinsItsTeam) {
  // The team is created with the id "t1", which the later routes use.
  ASSERT_EQ(authorized("POST", "/v1/teams", R"({"team":{"id":"t1","name":"First team"}})").result_int(), 200);
  // PUT replaces the whole team: the members that the creation added are gone.
  const Response renamed = authorized("PUT", "/v1/teams/t1", R"({"team":{"name":"Renamed team"}})");
  ASSERT_EQ(renamed.result_int(), 200);
  // A PUT body without members replaces the list with an empty one.
  EXPECT_NE(renamed.body().find(R"("memberAccountIds":[])"), std::string::npos) << renamed.body();

  const Response invited = authorized(
      "POST", "/v1/invites",
      R"({"invite":{"type":"JoinATeam","recipientEmail":"friend@example.com","teamId":"t1"}})");
  ASSERT_EQ(invited.result_int(), 200) << invited.body();
  const std::string id = text_at(invited, {"invite", "id"});
  ASSERT_FALSE(id.empty());

  // Accepting needs no Authorization header; the invite's id alone selects it.
  const Response accepted = get("/v1/actionAcceptInvites/" + id);  // no credentials
  EXPECT_EQ(accepted.result_int(), 200) << accepted.body();
  EXPECT_EQ(accepted.body(), R"({"actionAcceptInvite":{"id":")" + id + R"("}})");

  const Response team = authorized("GET", "/v1/teams/t1");
  // Accepting adds the quick-start account to the invite's team, even though the PUT above emptied
  // that team's member list.
  EXPECT_NE(team.body().find(R"("memberAccountIds":["quickstart-account"])"), std::string::npos)
      << team.body();

  // An accepted invite is removed: a second accept gets the plain-text 404, and a GET of the
  // invite gets 404 too.
  const Response twice = get("/v1/actionAcceptInvites/" + id);
  EXPECT_EQ(twice.result_int(), 404);
  EXPECT_EQ(twice.body(), "Not found");
  EXPECT_EQ(authorized("GET", "/v1/invites/" + id).result_int(), 404);

  // An invite whose team has gone cannot be accepted, and stays.
  const Response orphan = authorized("POST", "/v1/invites", R"({"invite":{"type":"JoinATeam","teamId":"t1"}})");
  const std::string orphan_id = text_at(orphan, {"invite", "id"});
  // Deleting the team answers 204 with no body.
  ASSERT_EQ(authorized("DELETE", "/v1/teams/t1").result_int(), 204);
  const Response refused = get("/v1/actionAcceptInvites/" + orphan_id);
  // The orphaned invite is refused with 412, and the GET below shows it is not deleted.
  EXPECT_EQ(refused.result_int(), 412);
  EXPECT_EQ(refused.body(), "The invite's team no longer exists");
  EXPECT_EQ(authorized("GET", "/v1/invites/" + orphan_id).result_int(), 200);
}

TEST_F(QuickstartE2e, AFileGroupListsItsMembers) {
  const Response uploaded = send("POST", "/v1/fileUpload",
                                 std::string(kAuthorization) + "Content-Type: multipart/form-data; boundary=b\r\n",
                                 "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"hello.txt\"\r\n"
                                 "\r\nhello\n\r\n--b--\r\n");
  ASSERT_EQ(uploaded.result_int(), 200) << uploaded.body();
  // The upload's reply carries the new file's id under fileInfo.id; the member below refers to it.
  const std::string file = text_at(uploaded, {"fileInfo", "id"});
  ASSERT_EQ(authorized("POST", "/v1/fileGroups", R"({"fileGroup":{"id":"g1","name":"Docs"}})").result_int(), 200);
  ASSERT_EQ(authorized("POST", "/v1/fileGroups", R"({"fileGroup":{"id":"g2","name":"More"}})").result_int(), 200);

  // Cuts the member array out of the raw reply: it skips the 21 characters of
  // "fileGroupMemberIds": and keeps everything up to and including the first ']'. For example,
  // ..."fileGroupMemberIds":["m1"],... gives ["m1"].
  const auto members_of = [&](std::string_view group) {
    const Response reply = authorized("GET", "/v1/fileGroups/" + std::string(group));
    const std::size_t at = reply.body().find(R"("fileGroupMemberIds":)");
    if (at == std::string::npos) return std::string("no fileGroupMemberIds");
    return reply.body().substr(at + 21, reply.body().find(']', at) + 1 - at - 21);
  };

  const Response member = authorized(
      "POST", "/v1/fileGroupMembers",
      R"({"fileGroupMember":{"id":"m1","fileGroupId":"g1","fileInfoId":")" + file + R"(","relativePath":"hello.txt"}})");
  ASSERT_EQ(member.result_int(), 200) << member.body();
  // Creating a member adds it to its group's list, which the service keeps.
  EXPECT_EQ(members_of("g1"), R"(["m1"])");

  // The member list is the service's: a PUT of the group keeps it.
  ASSERT_EQ(authorized("PUT", "/v1/fileGroups/g1", R"({"fileGroup":{"name":"Renamed"}})").result_int(), 200);
  EXPECT_EQ(members_of("g1"), R"(["m1"])");

  // A member moved to another group leaves the first one's list.
  ASSERT_EQ(authorized("PUT", "/v1/fileGroupMembers/m1",
                       R"({"fileGroupMember":{"fileGroupId":"g2","fileInfoId":")" + file + R"("}})")
                .result_int(),
            200);
  // Moving m1 to g2 removes it from g1's list and adds it to g2's.
  EXPECT_EQ(members_of("g1"), "[]");
  EXPECT_EQ(members_of("g2"), R"(["m1"])");

  // A member of no stored group or file is refused by validation.
  const Response refused = authorized("POST", "/v1/fileGroupMembers",
                                      R"({"fileGroupMember":{"fileGroupId":"g9","fileInfoId":"f9"}})");
  // Both unknown references are reported together in one 422 reply, not only the first one found.
  EXPECT_EQ(refused.result_int(), 422);
  EXPECT_NE(refused.body().find(R"(No file group has the id \"g9\")"), std::string::npos) << refused.body();
  EXPECT_NE(refused.body().find(R"(No file has the id \"f9\")"), std::string::npos) << refused.body();

  // A deleted group takes its members with it.
  ASSERT_EQ(authorized("DELETE", "/v1/fileGroups/g2").result_int(), 204);
  // Deleting g2 deletes m1 with it, so a GET of m1 gets 404.
  EXPECT_EQ(authorized("GET", "/v1/fileGroupMembers/m1").result_int(), 404);
}

}  // namespace
}  // namespace vantor::server::testing
