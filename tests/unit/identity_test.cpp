// The identity resources' pure pieces: the submitted invite and API key documents, the invite's
// conversion, and the registration address of an invite's acceptance.
#include "server/v1/action_accept_invites.h"
#include "server/v1/api_keys.h"
#include "server/v1/invites.h"
#include "vantor/user/v1/user.pb.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::server::v1 {
namespace {

// "ok" or the reader's text; the document read goes to `out`.
template <class Document>
std::string read(std::string_view body, Document* out = nullptr) {
  // A fresh document is built on each call, so earlier reads leave nothing behind.
  Document document;
  const auto error = protocol::json::read_document(body, document);
  // The document is copied out whether or not reading failed, so callers check for "ok" before
  // trusting `out`, as the assertion below does.
  if (out) *out = document;
  return error ? error->text() : "ok";
}

TEST(SubmittedInvite, ReaderTexts) {
  using invites::SubmittedInviteWrapper;
  // Each pair is a body and the reader's exact text, so the line and column positions are part of
  // what is checked: for example, `{"invite":{}}` reports the missing `type` at column 12, the
  // inner closing brace. Unknown fields such as `id` and `ownerTeamId` pass whatever their JSON
  // type. The array form is positional: a one-element wrapper around a four-element invite.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"invite":{"type":"JoinATeam"}})", "ok"},
      {R"({"invite":{"type":"x","id":5,"ownerTeamId":[],"teamId":null}})", "ok"},
      {R"([["d",null,"JoinATeam",null]])", "ok"},
      {"{}", "missing field `invite` at line 1 column 2"},
      {R"({"invite":{}})", "missing field `type` at line 1 column 12"},
      {R"({"invite":null})", "invalid type: unit value, expected struct SubmittedInvite at line 1 column 14"},
      {R"({"invite":{"type":null}})", "invalid type: unit value, expected a string at line 1 column 22"},
      {R"({"invite":{"type":1}})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"invite":{"type":true}})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
      {R"({"invite":{"type":"a","teamId":"t","teamId":null}})",
       "duplicate field `teamId` at line 1 column 43"},
      {R"("invite")",
       "invalid type: string \"invite\", expected struct SubmittedInviteWrapper at line 1 column 8"},
      {"[]", "invalid length 0, expected struct SubmittedInviteWrapper with 1 element at line 1 column 2"},
      {R"([[null,null,"JoinATeam"]])",
       "invalid length 3, expected struct SubmittedInvite with 4 elements at line 1 column 24"},
  };
  for (const auto& [body, expected] : cases) {
    // Streaming the body means a failing case names its own input.
    EXPECT_EQ(read<SubmittedInviteWrapper>(body), expected) << body;
  }
  // Five elements are refused too, whatever the reader says about them.
  EXPECT_NE(read<SubmittedInviteWrapper>(R"([[null,null,"JoinATeam",null,null]])"), "ok");

  SubmittedInviteWrapper document;
  // In the array form the elements go in the order description, recipient email, type, team id, as
  // the four checks below show.
  ASSERT_EQ(read(R"([["d","e@x","JoinATeam",null]])", &document), "ok");
  EXPECT_EQ(document.invite.description, "d");
  EXPECT_EQ(document.invite.recipient_email, "e@x");
  EXPECT_EQ(document.invite.type, "JoinATeam");
  // A JSON null for the team id reads as an absent value, not an empty string.
  EXPECT_EQ(document.invite.team_id, std::nullopt);
}

// A type is set only on an exact, case-sensitive match with an enum value name. Lowercase,
// uppercase, a leading space, a numeric string and an empty string all leave it unset. With an
// unmatched type the other fields are still copied, as the last case shows.
TEST(SubmittedInvite, ConversionLooksTheTypeUpByExactName) {
  struct Case {
    invites::SubmittedInvite record;
    // An empty text here means an Invite with no field set.
    std::string expected;  // the Invite in text format; presence shows in the encoded bytes
  };
  const Case cases[] = {
      {{.type = "JoinATeam"}, "type: JoinATeam"},
      {{.type = "Unknown"}, ""},
      {{.type = "joinateam"}, ""},
      {{.type = "JOINATEAM"}, ""},
      {{.type = "1"}, ""},
      {{.type = ""}, ""},
      {{.type = " JoinATeam"}, ""},
      {{.description = "d", .recipient_email = "e@x", .type = "JoinATeam", .team_id = "t"},
       R"(type: JoinATeam description: "d" recipient_email: "e@x" team_id: "t")"},
      {{.description = "", .recipient_email = "", .team_id = ""},
       R"(description: "" recipient_email: "" team_id: "")"},
  };
  for (const auto& c : cases) {
    const user::v1::Invite invite = invites::to_invite(c.record);
    user::v1::Invite expected;
    // Asserting stops the case on a mistyped expected text instead of comparing against a message
    // that was only partly parsed.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected)) << c.expected;
    // Comparing encoded bytes rather than debug text tells a field set to "" apart from an unset
    // one, so the last case checks that empty strings are carried over as present.
    EXPECT_EQ(invite.SerializeAsString(), expected.SerializeAsString())
        << c.record.type << ": " << invite.ShortDebugString();
  }
}

TEST(SubmittedApiKey, ReaderTexts) {
  using api_keys::SubmittedApiKeyWrapper;
  // An empty object is accepted, so both fields are optional, and the unknown `extra` is ignored.
  // A duplicate key is refused even when its first value was null, and at the wrapper level too.
  // The array form takes exactly two elements.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"apiKey":{}})", "ok"},
      {R"({"apiKey":{"id":null,"description":"x","extra":1}})", "ok"},
      {R"([["a",null]])", "ok"},
      {"{}", "missing field `apiKey` at line 1 column 2"},
      {R"({"apiKey":null})", "invalid type: unit value, expected struct SubmittedApiKey at line 1 column 14"},
      {R"({"apiKey":{"id":"a","id":"b"}})", "duplicate field `id` at line 1 column 24"},
      {R"({"apiKey":{"description":null,"description":"d"}})",
       "duplicate field `description` at line 1 column 43"},
      {R"({"apiKey":{},"apiKey":{}})", "duplicate field `apiKey` at line 1 column 21"},
      {R"({"apiKey":{"id":5}})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"[]", "invalid length 0, expected struct SubmittedApiKeyWrapper with 1 element at line 1 column 2"},
      {R"([["a"]])", "invalid length 1, expected struct SubmittedApiKey with 2 elements at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct SubmittedApiKeyWrapper at line 1 column 1"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read<SubmittedApiKeyWrapper>(body), expected) << body;
  }
  // Three elements are refused, whatever the text.
  EXPECT_NE(read<SubmittedApiKeyWrapper>(R"([["a","b","c"]])"), "ok");
}

// The console URL keeps its scheme, user info, host and port. Its path, query and fragment are
// replaced by `/register?invite=` followed by the form-encoded id. The host is normalised:
// lowercased, punycoded, hex IPv4 rewritten, a default port dropped (`:80` on http). An unset
// variable or one that is not valid UTF-8 gives 503. Any URL parse failure gives 400 with the
// parser's message.
TEST(RegistrationUrl, TheConsolesRegisterPageWithTheInvite) {
  struct Case {
    std::optional<std::string> console_url;
    std::string id;
    // The id is form-encoded: a space becomes `+`, and `/`, `~`, `+`, `&`, `=` and `#` are
    // percent-encoded.
    std::string expected;  // the URL, or "<status> <message>"
  };
  const Case cases[] = {
      {"https://console.example", "abc", "https://console.example/register?invite=abc"},
      {"https://console.example/", "abc", "https://console.example/register?invite=abc"},
      {"https://console.example/app/x/?q=1&r#frag", "abc", "https://console.example/register?invite=abc"},
      {"http://u:p@console.example:8443/x", "abc", "http://u:p@console.example:8443/register?invite=abc"},
      {"http://u@console.example:80", "abc", "http://u@console.example/register?invite=abc"},
      {"HTTPS://Console.EXAMPLE.", "abc", "https://console.example./register?invite=abc"},
      {"https://b\xC3\xBC" "cher.example", "abc", "https://xn--bcher-kva.example/register?invite=abc"},
      {"http://[::1]:3000", "abc", "http://[::1]:3000/register?invite=abc"},
      {"http://0x7f.1", "abc", "http://127.0.0.1/register?invite=abc"},
      {"foo://host/x", "abc", "foo://host/register?invite=abc"},
      {"https://c.example", "a b/c", "https://c.example/register?invite=a+b%2Fc"},
      {"https://c.example", "\xC3\xA9*-._~+&=#", "https://c.example/register?invite=%C3%A9*-._%7E%2B%26%3D%23"},
      {"https://c.example", "", "https://c.example/register?invite="},
      {std::nullopt, "abc", "503 environment variable not found"},
      {"c\xFF" "d", "abc", "503 environment variable was not valid unicode: \"c\\xffd\""},
      {"", "abc", "400 relative URL without a base"},
      {"console.example", "abc", "400 relative URL without a base"},
      {"/register", "abc", "400 relative URL without a base"},
      {"console.example:8080", "abc", "400 relative URL with a cannot-be-a-base base"},
      {"mailto:x@y", "abc", "400 relative URL with a cannot-be-a-base base"},
      {"https://", "abc", "400 empty host"},
      {"https://c.example:99999", "abc", "400 invalid port number"},
      {"https://1.2.3.256", "abc", "400 invalid IPv4 address"},
      {"https://[::1", "abc", "400 invalid IPv6 address"},
      {"https://a<b", "abc", "400 invalid domain character"},
      {"https://xn--a.example", "abc", "400 invalid international domain name"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for the environment variable being unset, which is the 503 case.
    const auto url = action_accept_invites::registration_url(
        c.console_url ? c.console_url->c_str() : nullptr, c.id);
    // On failure the status code and message are joined with a space, matching the expected form.
    const std::string got = url ? *url
                                : std::to_string(url.error().status_code()) + " " + url.error().message();
    EXPECT_EQ(got, c.expected) << c.console_url.value_or("<unset>") << " " << c.id;
  }
}

}  // namespace
}  // namespace vantor::server::v1
