// The conversion of a submitted team into the Team sent to the user service.
#include "server/v1/teams.h"
#include "vantor/user/v1/user.pb.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

namespace vantor::server::v1::teams {
namespace {

// Each case pairs a SubmittedTeam with the Team, in text format, that to_team must make of it.
// Fields the record leaves out stay unset, and a given empty description or owner account is still
// set. Members keep their order and their duplicates. An owner team id is dropped, whether or not
// an owner account is also given.
TEST(ToTeam, TakesWhatWasGivenAndDefaultsTheRest) {
  struct Case {
    std::string_view name;
    SubmittedTeam record;
    std::string expected;  // the Team in text format; presence shows in the encoded bytes
  };
  const Case cases[] = {
      {"nothing given", {}, ""},
      {"plain fields",
       {.id = "t1", .description = "d", .name = "n"},
       R"(id: "t1" name: "n" description: "d")"},
      {"an empty description is given",
       {.description = ""},
       R"(description: "")"},
      {"members in order, duplicates kept",
       {.member_account_ids = std::vector<std::string>{"b", "a", "b"}},
       R"(member_account_ids: "b" member_account_ids: "a" member_account_ids: "b")"},
      {"an empty owner is an owner",
       {.owner_account_id = ""},
       R"(owner_account_id: "")"},
      {"a team owner is dropped",
       {.owner_account_id = "acc", .owner_team_id = "team"},
       R"(owner_account_id: "acc")"},
      {"only a team owner", {.owner_team_id = "team"}, ""},
  };
  for (const auto& c : cases) {
    const user::v1::Team team = to_team(c.record);
    user::v1::Team expected;
    // An empty expected text parses to a Team with nothing set, which is what the first and last
    // cases need.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.expected, &expected)) << c.name;
    EXPECT_EQ(team.SerializeAsString(), expected.SerializeAsString()) << c.name << ": " << team.ShortDebugString();
  }
}

}  // namespace
}  // namespace vantor::server::v1::teams
