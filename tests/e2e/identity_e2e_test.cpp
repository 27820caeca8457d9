// Roles, invites, API keys, linked accounts and the invite acceptance through the real binary and
// the grpc++ fake user service: routes, list filters on the wire, the request documents as the
// user service receives them, the reply documents, and the acceptance's redirect.
#include "resource_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::testing {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;
using namespace user::v1;

// Starts the traced server before each test, so the tests below use send, authorized, service_ and
// calls without starting one. AcceptInviteE2e starts its own server instead, because each of its
// cases needs a different environment.
class IdentityE2e : public ResourceFixture {
 protected:
  void SetUp() override { start_traced(); }
};

// Each row gives the method, target and body, then the trace name and text the route is expected
// to leave before it refuses the missing credential. The invite POST body carries a type because,
// as shown below, an invite without one is refused with 400 before authorization.
TEST_F(IdentityE2e, EveryRouteTracesThenNeedsAuthorization) {
  expect_traced_then_unauthorized({
      {"GET", "/v1/roles?filter[name]=x", "", "roles", "get_many()"},
      {"GET", "/v1/roles/r1", "", "roles", "get_single(r1)"},
      {"POST", "/v1/roles", R"({"role":{}})", "roles", "post()"},
      {"PUT", "/v1/roles", R"({"role":{"id":"r2"}})", "roles", "put()"},
      {"DELETE", "/v1/roles/r3", "", "roles", "delete(r3)"},
      {"GET", "/v1/invites", "", "invites", "get_many()"},
      {"GET", "/v1/invites/i1", "", "invites", "get_single(i1)"},
      {"POST", "/v1/invites", R"({"invite":{"type":"JoinATeam"}})", "invites", "post()"},
      {"DELETE", "/v1/invites/i2", "", "invites", "delete(i2)"},
      {"GET", "/v1/apiKeys", "", "api_keys", "get_many()"},
      {"GET", "/v1/apiKeys/k1", "", "api_keys", "get_single(k1)"},
      {"POST", "/v1/apiKeys", R"({"apiKey":{}})", "api_keys", "post()"},
      {"DELETE", "/v1/apiKeys/k2", "", "api_keys", "delete(k2)"},
      {"GET", "/v1/linkedAccounts", "", "linked_accounts", "get_many()"},
      {"GET", "/v1/linkedAccounts/l1", "", "linked_accounts", "get_single(l1)"},
      {"POST", "/v1/linkedAccounts", R"({"linkedAccount":{}})", "linked_accounts", "post()"},
      {"PUT", "/v1/linkedAccounts", R"({"linkedAccount":{}})", "linked_accounts", "put()"},
      {"DELETE", "/v1/linkedAccounts/l2", "", "linked_accounts", "delete(l2)"},
  });
  // A body that cannot be read is refused before the credential is looked at.
  const Response unreadable = send("POST", "/v1/invites", kJson, R"({"invite":{}})");
  EXPECT_EQ(unreadable.result_int(), 400);
  // Column 12 is the closing brace of the inner object in {"invite":{}}. That is where the reader
  // finds the object complete without its required type.
  EXPECT_EQ(unreadable.body(), "Json deserialize error: missing field `type` at line 1 column 12");
  EXPECT_EQ(traces("invites", 4), (std::vector<std::string>{"get_many()", "get_single(i1)", "post()", "delete(i2)"}));

  // Updates of roles and linked accounts name the item in the body; no other route updates.
  for (std::string_view target : {"/v1/roles/r1", "/v1/linkedAccounts/l1", "/v1/apiKeys/k1",
                                  "/v1/invites/i1", "/v1/actionAcceptInvites/a"}) {
    // Updates are routed only on the collection path, so an id in the path matches no route. The
    // role body is never read, so the same body serves every target.
    EXPECT_EQ(authorized("PUT", target, R"({"role":{}})").result_int(), 404) << target;
  }
  // API keys have no update route at all, even on the collection path.
  EXPECT_EQ(authorized("PUT", "/v1/apiKeys", R"({"apiKey":{}})").result_int(), 404);
  // The accept-invite route needs an id segment, so the bare collection path is not routed.
  EXPECT_EQ(authorized("GET", "/v1/actionAcceptInvites").result_int(), 404);
  // Every 404 above is decided by routing, so none of these requests reached the user service.
  EXPECT_TRUE(calls().empty());
}

// A filter key given without a value is sent as the empty text; a key not given is not sent.
TEST_F(IdentityE2e, ListFiltersOnTheWire) {
  // Every call is answered with an empty reply. Each case only inspects the filter the server
  // sent, not what the list returns.
  service_.on_any(empty_reply);
  struct Case {
    std::string_view target;
    std::string_view call;
    std::string filter;  // the encoded filter message
  };
  // The expected encoding for a present but empty team key. Both the "=" form and the bare key are
  // expected to produce it.
  const std::string empty_team("\x1a\x00", 2);
  const std::string empty_created_by("\x0a\x00", 2);
  // Several rules follow from these cases. Only the first of a repeated key is sent.
  // Percent-encoded brackets are matched after decoding. Keys must match the casing and spelling
  // exactly, so filter[created_by] and filter[CreatedBy] are dropped. The roles list sends no
  // filter even when given name or id. A doubled "?" leaves no key recognised. In values, "+"
  // stays "+" while %20 and %40 decode to a space and "@". In the recipientEmail case the expected
  // bytes put "c" before "E@x+y", although the query gives them the other way round.
  const Case cases[] = {
      {"/v1/roles", "FindManyRoles", ""},
      {"/v1/roles?filter[name]=x&filter[id]", "FindManyRoles", ""},
      {"/v1/invites", "FindManyInvites", ""},
      {"/v1/invites?filter[team]=", "FindManyInvites", empty_team},
      {"/v1/invites?filter[team]", "FindManyInvites", empty_team},
      {"/v1/invites?filter[team]=a&filter[team]=b", "FindManyInvites", "\x1a\x01" "a"},
      {"/v1/invites?filter%5Bteam%5D=a", "FindManyInvites", "\x1a\x01" "a"},
      {"/v1/invites?filter[type]=1&filter[created_by]=c&filter[teamId]=t", "FindManyInvites", ""},
      {"/v1/invites?filter[recipientEmail]=E%40x+y&filter[createdBy]=c", "FindManyInvites",
       "\x0a\x01" "c" "\x12\x05" "E@x+y"},
      {"/v1/invites??filter[team]=a", "FindManyInvites", ""},
      {"/v1/apiKeys", "FindManyApiKeys", ""},
      {"/v1/apiKeys?filter[createdBy]=", "FindManyApiKeys", empty_created_by},
      {"/v1/apiKeys?filter[createdBy]", "FindManyApiKeys", empty_created_by},
      {"/v1/apiKeys?filter[createdBy]=a&filter[createdBy]=b", "FindManyApiKeys", "\x0a\x01" "a"},
      {"/v1/apiKeys?filter[CreatedBy]=a&createdBy=b", "FindManyApiKeys", ""},
      {"/v1/linkedAccounts", "FindManyLinkedAccounts", ""},
      {"/v1/linkedAccounts?filter[user]=", "FindManyLinkedAccounts", std::string("\x1a\x00", 2)},
      {"/v1/linkedAccounts?filter[user]", "FindManyLinkedAccounts", std::string("\x1a\x00", 2)},
      {"/v1/linkedAccounts?filter[identityProvider]=GitHub&filter[createdBy]=a",
       "FindManyLinkedAccounts", "\x0a\x01" "a" "\x12\x06" "GitHub"},
      {"/v1/linkedAccounts?filter[User]=x&filter[identity_provider]=x&filter[provider]=GitHub&user=u1",
       "FindManyLinkedAccounts", ""},
      {"/v1/linkedAccounts?filter%5Buser%5D=x", "FindManyLinkedAccounts", "\x1a\x01" "x"},
      {"/v1/linkedAccounts?filter[user]=u1&filter[user]=u2", "FindManyLinkedAccounts", "\x1a\x02" "u1"},
      {"/v1/linkedAccounts?filter[user]=a+b", "FindManyLinkedAccounts", "\x1a\x03" "a+b"},
      {"/v1/linkedAccounts?filter[user]=a%20b", "FindManyLinkedAccounts", "\x1a\x03" "a b"},
  };
  // All cases run against one server, with the on_any reply set above.
  for (const auto& c : cases) expect_list_filter(c.target, c.call, c.filter);
}

TEST_F(IdentityE2e, ListsAndItemsInTheirDocuments) {
  // An empty list reply becomes a document with the plural key and an empty array.
  expect_empty_lists({
      {"/v1/roles", R"({"roles":[]})"},
      {"/v1/invites", R"({"invites":[]})"},
      {"/v1/apiKeys", R"({"apiKeys":[]})"},
      {"/v1/linkedAccounts", R"({"linkedAccounts":[]})"},
  });

  struct Case {
    std::string_view call;
    std::string item;  // the reply's item, encoded
    std::string_view target;
    unsigned status;
    std::string_view body;
  };
  // Unset string fields such as name and displayName come out as empty text, while unset
  // timestamps are left out. A role whose only owner is the team writes only ownerTeamId. An enum
  // number with no name fails the whole document. In a list, one such item among valid ones, such
  // as the second invite with type 2, turns the entire reply into a 500.
  const Case cases[] = {
      {"FindRole", encoded<Role>(R"(id: "r" owner_team_id: "t")"), "/v1/roles/r", 200,
       R"({"role":{"id":"r","name":"","displayName":"","createdByAccountId":"","ownerTeamId":"t"}})"},
      {"FindInvite", encoded<Invite>(R"(id: "i" type: JoinATeam team_id: "t" owner_account_id: "o")"),
       "/v1/invites/i", 200,
       R"({"invite":{"id":"i","type":"JoinATeam","teamId":"t","createdByAccountId":"","ownerAccountId":"o"}})"},
      {"FindApiKey", encoded<ApiKey>(R"(id: "k" description: "")"), "/v1/apiKeys/k", 200,
       R"({"apiKey":{"id":"k","description":"","createdByAccountId":""}})"},
      {"FindLinkedAccount",
       encoded<LinkedAccount>(R"(id: "l" type: PaymentProvider provider: Stripe provider_uid: "u" metadata {})"),
       "/v1/linkedAccounts/l", 200,
       R"({"linkedAccount":{"id":"l","type":"PaymentProvider","provider":"Stripe","providerUid":"u",)"
       R"("metadata":{},"createdByAccountId":""}})"},
      // An enum number without a name: nothing of the document is sent.
      {"FindInvite", encoded<Invite>(R"(id: "i" type: 5)"), "/v1/invites/i", 500,
       "Json serialize error: Invalid variant 5"},
      {"FindLinkedAccount", encoded<LinkedAccount>("provider: 3"), "/v1/linkedAccounts/l", 500,
       "Json serialize error: Invalid variant 3"},
      {"FindLinkedAccount", encoded<LinkedAccount>("type: -1"), "/v1/linkedAccounts/l", 500,
       "Json serialize error: Invalid variant -1"},
      {"FindManyInvites", field1(encoded<Invite>(R"(id: "a")")) + field1(encoded<Invite>("type: 2")),
       "/v1/invites", 500, "Json serialize error: Invalid variant 2"},
      {"FindManyLinkedAccounts", field1("") + field1(encoded<LinkedAccount>("provider: 7")),
       "/v1/linkedAccounts", 500, "Json serialize error: Invalid variant 7"},
  };
  for (const auto& c : cases) {
    // A Find reply holds its item in field 1; a list reply holds one field 1 per item.
    const std::string reply = c.call.starts_with("FindMany") ? c.item : field1(c.item);
    // The handler is registered per call name, so each case scripts only the call its target
    // makes.
    service_.on(std::string(c.call), answer(reply));
    const Response response = authorized("GET", c.target);
    EXPECT_EQ(response.result_int(), c.status) << c.target;
    EXPECT_EQ(response.body(), c.body);
    // Serialize failures are answered as plain text with a charset. This differs from the
    // user-service errors in the next test, which carry no Content-Type.
    EXPECT_EQ(field(response, "Content-Type"),
              c.status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }
}

TEST_F(IdentityE2e, ReadsAndDeletesSendTheDecodedPathId) {
  expect_reads_and_deletes_decode_the_id(
      {{"roles", "Role"}, {"invites", "Invite"}, {"apiKeys", "ApiKey"}, {"linkedAccounts", "LinkedAccount"}});
  // The trace holds the id after percent-decoding, with its slash and space restored.
  expect_trace("linked_accounts", "delete(a/b c)");
  // The gRPC status maps to the HTTP status, NOT_FOUND to 404 and PERMISSION_DENIED to 403. The
  // status message becomes the body unchanged.
  service_.fail("DeleteApiKey", ::grpc::StatusCode::NOT_FOUND, "no key k");
  service_.fail("FindInvite", ::grpc::StatusCode::PERMISSION_DENIED, "not yours");
  for (auto [method, target, status, text] :
       {std::tuple{"DELETE", "/v1/apiKeys/k", 404u, "no key k"},
        std::tuple{"GET", "/v1/invites/i", 403u, "not yours"}}) {
    const Response response = authorized(method, target);
    EXPECT_EQ(response.result_int(), status);
    EXPECT_EQ(response.body(), text);
    // User-service errors are answered without a Content-Type, unlike the serialize errors above.
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
  }
}

TEST_F(IdentityE2e, RepliesWithoutTheirItemAreInternalErrors) {
  // Each empty reply lacks the item field. Reads and writes alike are therefore answered with 500
  // and a text naming the missing document key.
  service_.on_any(empty_reply);
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::string_view text;
  };
  // The invite POST uses type "" because any string passes reading, as the invite-creation test
  // shows. That lets the request reach the call and meet the empty reply.
  const Case cases[] = {
      {"GET", "/v1/roles/r", "", "The user service's reply holds no role"},
      {"POST", "/v1/roles", R"({"role":{}})", "The user service's reply holds no role"},
      {"PUT", "/v1/roles", R"({"role":{}})", "The user service's reply holds no role"},
      {"GET", "/v1/invites/i", "", "The user service's reply holds no invite"},
      {"POST", "/v1/invites", R"({"invite":{"type":""}})", "The user service's reply holds no invite"},
      {"GET", "/v1/apiKeys/k", "", "The user service's reply holds no apiKey"},
      {"POST", "/v1/apiKeys", R"({"apiKey":{}})", "The user service's reply holds no apiKey"},
      {"GET", "/v1/linkedAccounts/l", "", "The user service's reply holds no linkedAccount"},
      {"POST", "/v1/linkedAccounts", R"({"linkedAccount":{}})", "The user service's reply holds no linkedAccount"},
      {"PUT", "/v1/linkedAccounts", R"({"linkedAccount":{}})", "The user service's reply holds no linkedAccount"},
  };
  for (const auto& c : cases) {
    const Response response = authorized(c.method, c.target, c.body);
    EXPECT_EQ(response.result_int(), 500) << c.method << " " << c.target;
    EXPECT_EQ(response.body(), c.text);
    EXPECT_EQ(field(response, "Content-Type"), "<none>");
  }
}

TEST_F(IdentityE2e, ValidationErrorsStopTheWrite) {
  // Each row names the validation call that must fail to stop the write. Roles and linked accounts
  // are validated on both POST and PUT.
  expect_validation_stops_the_write({
      {"POST", "/v1/roles", R"({"role":{}})", "ValidateRole"},
      {"PUT", "/v1/roles", R"({"role":{}})", "ValidateRole"},
      {"POST", "/v1/invites", R"({"invite":{"type":"JoinATeam"}})", "ValidateInvite"},
      {"POST", "/v1/apiKeys", R"({"apiKey":{}})", "ValidateApiKey"},
      {"POST", "/v1/linkedAccounts", R"({"linkedAccount":{}})", "ValidateLinkedAccount"},
      {"PUT", "/v1/linkedAccounts", R"({"linkedAccount":{}})", "ValidateLinkedAccount"},
  });
}

TEST_F(IdentityE2e, RoleBodiesReachTheUserServiceAsWritten) {
  // Each pair is a request body and the Role text the user service must receive, or "400" with the
  // expected error. Top-level keys other than role are ignored. A one-element array stands in for
  // the object. Snake-case names are accepted as aliases, but giving both spellings is a
  // duplicate. Null acts as absent except for id. A later deletedAt replaces an earlier null.
  // Setting both owners is refused as a duplicate of ownerTeamId, so only one may carry a value.
  // The +01:00 offset is subtracted before seconds are taken, and ".5" becomes 500000000 nanos.
  // Column 22 in the Role/roles case is the document's final brace, where the missing key is
  // reported.
  check_bodies<Role>(
      "/v1/roles", "Role", {"POST", "PUT"},
      {
          {R"({"role":{}})", ""},
          {R"({"role":{"name":"a"},"extra":[1,{"role":null}]})", R"(name: "a")"},
          {R"([{"name":"x"}])", R"(name: "x")"},
          {R"({"role":{"display_name":"x"}})", R"(display_name: "x")"},
          {R"({"role":{"deletedAt":null,"deleted_by_account_id":null}})", ""},
          {R"({"role":{"deletedAt":null,"deletedAt":"2024-01-01T00:00:00Z"}})", "deleted_at { seconds: 1704067200 }"},
          {R"({"role":{"ownerAccountId":null,"ownerTeamId":"b"}})", R"(owner_team_id: "b")"},
          {R"({"role":{"id":"r1","name":"n","displayName":"d","createdAt":"2024-01-01T00:00:00Z",)"
           R"("createdByAccountId":"c","deletedAt":"2024-01-02T01:00:00+01:00","deletedByAccountId":"x",)"
           R"("updatedAt":"2024-01-03T00:00:00.5Z","updated_by_account_id":"u","owner_account_id":"o"}})",
           R"(id: "r1" name: "n" display_name: "d" created_at { seconds: 1704067200 }
              created_by_account_id: "c" deleted_at { seconds: 1704153600 } deleted_by_account_id: "x"
              updated_at { seconds: 1704240000 nanos: 500000000 } updated_by_account_id: "u"
              owner_account_id: "o")"},
          {"{}", "400 missing field `role` at line 1 column 2"},
          {R"({"Role":{},"roles":[]})", "400 missing field `role` at line 1 column 22"},
          {R"({"role":null})", "400 invalid type: null, expected struct vantor.user.v1.Role at line 1 column 12"},
          {"[]", "400 invalid length 0, expected struct JsonRole with 1 element at line 1 column 2"},
          {"null", "400 invalid type: unit value, expected struct JsonRole at line 1 column 4"},
          {R"({"role":{},"role":{}})", "400 duplicate field `role` at line 1 column 17"},
          {R"({"role":{"display_name":"a","displayName":"b"}})",
           "400 duplicate field `displayName` at line 1 column 41"},
          {R"({"role":{"id":null}})", "400 invalid type: null, expected a string at line 1 column 18"},
          {R"({"role":{"ownerAccountId":"a","ownerTeamId":"b"}})",
           "400 duplicate field `ownerTeamId` at line 1 column 43"},
      });
  // The array form accepts exactly one element, so two are refused.
  EXPECT_NE(authorized("POST", "/v1/roles", "[{},{}]").result_int(), 200);
  expect_trace("roles", "put()");
}

TEST_F(IdentityE2e, LinkedAccountBodiesReachTheUserServiceAsWritten) {
  // type accepts its name or its number: 1 gives PaymentProvider. provider accepts 2 but refuses
  // 3, and refuses unknown names, listing the valid ones. type null is refused, while a null
  // deletedByAccountId is ignored. Metadata takes any JSON value into the struct: numbers,
  // strings, null, booleans and nested objects. ownerTeamId is dropped when given. In the full
  // case, IdentityProvider and the first provider name leave no trace in the expected text, as
  // with values that text format treats as default.
  check_bodies<LinkedAccount>(
      "/v1/linkedAccounts", "LinkedAccount", {"POST", "PUT"},
      {
          {R"({"linkedAccount":{}})", ""},
          {R"({"linkedAccount":{"type":"PaymentProvider"}})", "type: PaymentProvider"},
          {R"({"linkedAccount":{"type":1}})", "type: PaymentProvider"},
          {R"({"linkedAccount":{"provider":"GitLab","provider_uid":"u","ownerTeamId":"t"}})",
           R"(provider: GitLab provider_uid: "u")"},
          {R"([{"provider":2,"metadata":{"a":[1.5,"s",null,true,{}]}}])",
           R"(provider: Stripe metadata { fields { key: "a" value { list_value {
                values { number_value: 1.5 } values { string_value: "s" } values { null_value: NULL_VALUE }
                values { bool_value: true } values { struct_value {} } } } } })"},
          {R"({"linkedAccount":{"id":"l1","type":"IdentityProvider","provider":"GitHub","providerUid":"p",)"
           R"("created_at":"2024-01-01T00:00:00Z","createdByAccountId":"c","deletedByAccountId":null,)"
           R"("updatedByAccountId":"u","ownerAccountId":"o"}})",
           R"(id: "l1" provider_uid: "p" created_at { seconds: 1704067200 } created_by_account_id: "c"
              updated_by_account_id: "u" owner_account_id: "o")"},
          {R"({"linked_account":{}})", "400 missing field `linkedAccount` at line 1 column 21"},
          {R"({"linkedAccount":null})",
           "400 invalid type: null, expected struct vantor.user.v1.LinkedAccount at line 1 column 21"},
          {"[]", "400 invalid length 0, expected struct JsonLinkedAccount with 1 element at line 1 column 2"},
          {"true", "400 invalid type: boolean `true`, expected struct JsonLinkedAccount at line 1 column 4"},
          {R"({"linkedAccount":{"provider":3}})",
           R"(400 invalid value: integer `3`, expected expected one of: ["GitHub", "GitLab", "Stripe"] at line 1 column 30)"},
          {R"({"linkedAccount":{"provider":"Other"}})",
           "400 unknown variant `Other`, expected one of `GitHub`, `GitLab`, `Stripe` at line 1 column 36"},
          {R"({"linkedAccount":{"type":null}})",
           R"(400 invalid type: null, expected expected one of: ["IdentityProvider", "PaymentProvider"] at line 1 column 29)"},
          {R"({"linkedAccount":{"providerUid":"a","provider_uid":"b"}})",
           "400 duplicate field `providerUid` at line 1 column 50"},
      });
  expect_trace("linked_accounts", "put()");
}

// An invite carries only type, description, recipientEmail and teamId. id, owner and creator
// fields and the snake-case team_id are dropped. A type name that matches no variant exactly,
// including a differently cased one or "", is sent as an empty record rather than refused. The
// array form is positional: description, recipient email, type, team id. type must be a string, so
// integer 1 is refused.
TEST_F(IdentityE2e, InviteCreationSendsTheConvertedRecord) {
  check_bodies<Invite>(
      "/v1/invites", "Invite", {"POST"},
      {
          {R"({"invite":{"type":"JoinATeam","recipientEmail":"e@x","description":"d"}})",
           R"(type: JoinATeam description: "d" recipient_email: "e@x")"},
          {R"({"invite":{"type":"Unknown"}})", ""},
          {R"({"invite":{"type":"joinATeam"}})", ""},
          {R"({"invite":{"type":""}})", ""},
          {R"({"invite":{"type":"JoinATeam","teamId":"t"}})", R"(type: JoinATeam team_id: "t")"},
          {R"({"invite":{"type":"JoinATeam","teamId":null,"description":null}})", "type: JoinATeam"},
          {R"({"invite":{"type":"JoinATeam","id":"x","ownerTeamId":"o","ownerAccountId":"a",)"
           R"("createdByAccountId":"c","team_id":"t"}})",
           "type: JoinATeam"},
          {R"([["d","e","JoinATeam",null]])", R"(type: JoinATeam description: "d" recipient_email: "e")"},
          {R"({"invite":{}})", "400 missing field `type` at line 1 column 12"},
          {R"({"invite":{"type":1}})", "400 invalid type: integer `1`, expected a string at line 1 column 19"},
          {"{}", "400 missing field `invite` at line 1 column 2"},
      });
  // The reply is the invite the user service created, not the one sent.
  CreateInviteResponse created;
  created.mutable_invite()->set_id("new");
  created.mutable_invite()->set_type(Invite::JoinATeam);
  service_.reply("CreateInvite", created);
  // Although Unknown was sent, the body shows the id and type from the scripted reply. Unset team
  // and owner ids are left out, while createdByAccountId appears as empty text.
  EXPECT_EQ(authorized("POST", "/v1/invites", R"({"invite":{"type":"Unknown"}})").body(),
            R"({"invite":{"id":"new","type":"JoinATeam","createdByAccountId":""}})");
  expect_trace("invites", "post()");
}

TEST_F(IdentityE2e, ApiKeyCreationSendsTheIdAndDescriptionOnly) {
  // Only id and description are carried; owner, timestamps and unknown keys are dropped. An empty
  // id is sent as no id, while an empty description is kept. Null acts as absent for both. The
  // array form is positional: id, then description. Repeating id is refused.
  check_bodies<ApiKey>(
      "/v1/apiKeys", "ApiKey", {"POST"},
      {
          {R"({"apiKey":{}})", ""},
          {R"({"apiKey":{"id":"k-1"}})", R"(id: "k-1")"},
          {R"({"apiKey":{"id":null}})", ""},
          {R"({"apiKey":{"id":""}})", ""},
          {R"({"apiKey":{"description":""}})", R"(description: "")"},
          {R"({"apiKey":{"description":null}})", ""},
          {R"({"apiKey":{"id":"a","ownerAccountId":"o","createdAt":"2024-01-01T00:00:00Z","extra":1}})",
           R"(id: "a")"},
          {R"([["a","d"]])", R"(id: "a" description: "d")"},
          {"{}", "400 missing field `apiKey` at line 1 column 2"},
          {R"({"apiKey":null})", "400 invalid type: unit value, expected struct SubmittedApiKey at line 1 column 14"},
          {R"({"apiKey":{"id":"a","id":"b"}})", "400 duplicate field `id` at line 1 column 24"},
      });
  expect_trace("api_keys", "post()");
}

// The acceptance reads CONSOLE_URL from its own environment, so each case starts its own server.
class AcceptInviteE2e : public ResourceFixture {
 protected:
  void start_with_console(std::optional<std::string> console_url) {
    // std::nullopt starts the server with CONSOLE_URL unset, which the redirect cases below answer
    // with 503.
    start_traced({{"CONSOLE_URL", std::move(console_url)}});
  }

  void suggest_registration(bool suggest) {
    // Scripts the acceptance reply. Only a true suggestion leads the server to read CONSOLE_URL
    // and redirect.
    AfterAcceptInviteResponse reply;
    reply.set_suggest_redirect_to_registration(suggest);
    service_.reply("AfterAcceptInvite", reply);
  }
};

TEST_F(AcceptInviteE2e, NamesTheInviteWhenNoRegistrationIsSuggested) {
  // CONSOLE_URL is left unset. Without a suggested registration it is never read, so the answer is
  // 200.
  start_with_console(std::nullopt);
  suggest_registration(false);
  const Response response =
      send("GET", "/v1/actionAcceptInvites/a%22b%C3%A9%0A", "Authorization: Bearer t\r\n");
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(field(response, "Content-Type"), "application/json");
  // The path id is percent-decoded to a"bé plus a newline. The JSON escapes the quote and the
  // newline but writes é as raw UTF-8.
  EXPECT_EQ(response.body(), "{\"actionAcceptInvite\":{\"id\":\"a\\\"b\xC3\xA9\\n\"}}");
  const auto sent = calls();
  ASSERT_EQ(names(sent), std::vector<std::string>{"AfterAcceptInvite"});
  // The request holds the decoded id, not the percent-encoded path text.
  EXPECT_EQ(sent[0].requests.at(0), field1("a\"b\xC3\xA9\n"));
  // The caller's credential is not passed on: the call carries no metadata of the server's.
  EXPECT_EQ(sent[0].metadata_value("authorization"), nullptr);
  // In the trace the newline appears escaped while the quote stays raw.
  expect_trace("action_accept_invites", "get(a\"b\xC3\xA9\\n)");
}

TEST_F(AcceptInviteE2e, RegistrationRedirectsToTheConsole) {
  struct Case {
    std::optional<std::string> console_url;
    std::string_view path_id;
    unsigned status;
    std::string_view location_or_body;
  };
  // Only the console URL's scheme, user info, host and port are kept. Its path, query and fragment
  // are dropped before /register?invite= is appended. The id is decoded, then form-encoded, so
  // a%20b%2Fc gives a+b%2Fc. An unset or non-UTF-8 variable gives 503. Values that do not parse as
  // an absolute URL with a host give 400.
  const Case cases[] = {
      {"https://console.example", "abc", 302, "https://console.example/register?invite=abc"},
      {"https://console.example/app/?q=1#f", "abc", 302, "https://console.example/register?invite=abc"},
      {"http://u:p@console.example:8443/", "a%20b%2Fc", 302,
       "http://u:p@console.example:8443/register?invite=a+b%2Fc"},
      {std::nullopt, "abc", 503, "environment variable not found"},
      {"https://c\xFF", "abc", 503, "environment variable was not valid unicode: \"https://c\\xff\""},
      {"console.example", "abc", 400, "relative URL without a base"},
      {"console.example:8080", "abc", 400, "relative URL with a cannot-be-a-base base"},
      {"https://", "abc", 400, "empty host"},
  };
  for (const auto& c : cases) {
    start_with_console(c.console_url);
    suggest_registration(true);
    // No Authorization header is sent: acceptance is answered without a caller credential.
    const Response response = send("GET", "/v1/actionAcceptInvites/" + std::string(c.path_id));
    const std::string what = c.console_url.value_or("<unset>");
    EXPECT_EQ(response.result_int(), c.status) << what;
    // Redirects and the error answers here alike carry no Content-Type.
    EXPECT_EQ(field(response, "Content-Type"), "<none>") << what;
    if (c.status == 302) {
      EXPECT_EQ(field(response, "Location"), c.location_or_body) << what;
      EXPECT_EQ(response.body(), "") << what;
    } else {
      EXPECT_EQ(response.body(), c.location_or_body) << what;
    }
    // The variable is looked at only after the user service was told.
    EXPECT_EQ(names(calls()), std::vector<std::string>{"AfterAcceptInvite"}) << what;
  }
}

TEST_F(AcceptInviteE2e, AFailedCallIsAnsweredBeforeTheConsoleIsLookedAt) {
  // The console is left unset. A 404 rather than 503 therefore shows that the failed call is
  // answered before the variable is read.
  start_with_console(std::nullopt);
  service_.fail("AfterAcceptInvite", ::grpc::StatusCode::NOT_FOUND, "no invite abc");
  const Response refused = send("GET", "/v1/actionAcceptInvites/abc");
  EXPECT_EQ(refused.result_int(), 404);
  EXPECT_EQ(refused.body(), "no invite abc");
  EXPECT_EQ(field(refused, "Content-Type"), "<none>");

  // A scripted reply with nothing set produces 500 with the text checked below, again without
  // consulting the unset console.
  service_.on("AfterAcceptInvite", [](const RecordedCall&) { return ScriptedReply{}; });
  const Response empty = send("GET", "/v1/actionAcceptInvites/abc");
  EXPECT_EQ(empty.result_int(), 500);
  EXPECT_EQ(empty.body(), "Missing response message.");
}

}  // namespace
}  // namespace vantor::server::testing
