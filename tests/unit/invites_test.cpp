// The invites resource's pure pieces: the submitted invite document and its conversion.
#include "server/v1/invites.h"
#include "vantor/user/v1/user.pb.h"

#include "read_text.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::server::v1 {
namespace {

using vantor::testing::read_text;

TEST(SubmittedInvite, ReaderTexts) {
  using invites::SubmittedInviteWrapper;
  // The second case shows what reading accepts: a type name that no invite type has, extra
  // members, and null for teamId, since names are checked only when converting. The array cases
  // fill members by position: the wrapper is a one-element list, and the invite is a four-element
  // list holding description, recipient email, type and team id in that order.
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
  // Each body is read as a fresh wrapper document, so one case cannot leave values that a later
  // case sees.
  for (const auto& [body, expected] : cases) {
    // The expected text is "ok" or the reader's message with its line and column, so any change to
    // error wording or position fails here.
    EXPECT_EQ(read_text<SubmittedInviteWrapper>(body), expected) << body;
  }
  // Five elements are refused too, whatever the reader says about them.
  EXPECT_NE(read_text<SubmittedInviteWrapper>(R"([[null,null,"JoinATeam",null,null]])"), "ok");

  SubmittedInviteWrapper document;
  // The positional form is read again into a kept document to show which slot fills which member,
  // with null leaving the team id empty.
  ASSERT_EQ(read_text(R"([["d","e@x","JoinATeam",null]])", &document), "ok");
  EXPECT_EQ(document.invite.description, "d");
  EXPECT_EQ(document.invite.recipient_email, "e@x");
  EXPECT_EQ(document.invite.type, "JoinATeam");
  EXPECT_EQ(document.invite.team_id, std::nullopt);
}

// to_invite sets the type only when the record's text equals an enum name exactly. Other case, a
// leading space, a number written as text and the empty string all leave the type unset. The other
// members are copied over even when empty, as the last case shows.
TEST(SubmittedInvite, ConversionLooksTheTypeUpByExactName) {
  struct Case {
    invites::SubmittedInvite record;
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
    // If the expected text fails to parse, ASSERT stops the loop, so a malformed case cannot pass
    // by being compared against an empty message.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected)) << c.expected;
    EXPECT_EQ(invite.SerializeAsString(), expected.SerializeAsString())
        << c.record.type << ": " << invite.ShortDebugString();
  }
}

}  // namespace
}  // namespace vantor::server::v1
