// The conversions of submitted devices, facilities and tags into the messages sent to the user
// service: presence kept where the message has it, list order kept, the team owner first.
#include "conversion_cases.h"
#include "server/v1/devices.h"
#include "server/v1/facilities.h"
#include "server/v1/tags.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::v1 {
namespace {

using vantor::testing::check_conversions;
// One table row: a name shown on failure, the submitted record, and the expected message in text
// format. An empty text means a message with nothing set.
template <class Record>
using Case = vantor::testing::ConversionCase<Record>;

// Optional fields reach the message only when present, so an empty text that was set is sent. In
// these cases a given team owner replaces the account owner, even when the team id is empty, and
// the account owner is sent only when no team is given.
TEST(ToDevice, TakesWhatWasGivenAndDecidesTheOwnerByPresence) {
  using devices::SubmittedDevice;
  // Empty id and name produce no field, because they equal the message defaults. Tag ids keep
  // their order and duplicates, and an empty list encodes as nothing.
  const Case<SubmittedDevice> cases[] = {
      {"nothing given", {}, ""},
      {"empty id and name are the defaults", {.id = "", .name = ""}, ""},
      {"empty optional texts are given",
       {.asset_tag = "", .description = "", .facility_id = "", .manufacturer = "", .model = "",
        .serial_number = "", .uuid = ""},
       R"(asset_tag: "" description: "" facility_id: "" manufacturer: "" model: "")"
       R"( serial_number: "" uuid: "")"},
      {"tag ids in order, duplicates kept",
       {.tag_ids = std::vector<std::string>{"b", "a", "b"}},
       R"(tag_ids: "b" tag_ids: "a" tag_ids: "b")"},
      {"no tag ids given", {.tag_ids = std::vector<std::string>{}}, ""},
      {"the team owner wins", {.owner_account_id = "a", .owner_team_id = "t"}, R"(owner_team_id: "t")"},
      {"an empty team owner still wins", {.owner_account_id = "a", .owner_team_id = ""},
       R"(owner_team_id: "")"},
      {"an account owner alone", {.owner_account_id = ""}, R"(owner_account_id: "")"},
  };
  // The lambda takes the record by value. Each const table row is copied and then moved into
  // to_device.
  check_conversions<user::v1::Device>(
      cases, [](SubmittedDevice r) { return devices::to_device(std::move(r)); });
}

// Facilities follow the device rules: a given team owner wins over the account owner, and child
// ids keep their order and duplicates.
TEST(ToFacility, TakesWhatWasGivenAndDecidesTheOwnerByPresence) {
  using facilities::SubmittedFacility;
  // The field order in the expected text need not match the struct order, because encodings are
  // compared rather than texts.
  const Case<SubmittedFacility> cases[] = {
      {"nothing given", {}, ""},
      {"plain fields", {.id = "i", .description = "d", .name = "n", .parent_facility_id = "p"},
       R"(id: "i" name: "n" description: "d" parent_facility_id: "p")"},
      {"empty optional texts are given", {.description = "", .parent_facility_id = ""},
       R"(description: "" parent_facility_id: "")"},
      {"children in order", {.child_facility_ids = std::vector<std::string>{"c2", "c1", "c2"}},
       R"(child_facility_ids: "c2" child_facility_ids: "c1" child_facility_ids: "c2")"},
      {"an empty team owner still wins", {.owner_account_id = "a", .owner_team_id = ""},
       R"(owner_team_id: "")"},
      {"an account owner alone", {.owner_account_id = "a"}, R"(owner_account_id: "a")"},
  };
  check_conversions<user::v1::Facility>(
      cases, [](SubmittedFacility r) { return facilities::to_facility(std::move(r)); });
}

// Tags carry no owner. html_color is passed on unchecked, as "not a colour" shows.
TEST(ToTag, TakesWhatWasGivenAndNoOwner) {
  using tags::SubmittedTag;
  // Description and html_color are optional texts, so empty ones still appear in the encoding.
  // Empty id and name do not appear.
  const Case<SubmittedTag> cases[] = {
      {"nothing given", {}, ""},
      {"empty id and name are the defaults", {.id = "", .name = ""}, ""},
      {"everything", {.id = "i", .name = "n", .description = "d", .html_color = "not a colour"},
       R"(id: "i" name: "n" description: "d" html_color: "not a colour")"},
      {"empty optional texts are given", {.description = "", .html_color = ""},
       R"(description: "" html_color: "")"},
  };
  check_conversions<user::v1::Tag>(cases,
                                   [](SubmittedTag r) { return tags::to_tag(std::move(r)); });
}

}  // namespace
}  // namespace vantor::server::v1
