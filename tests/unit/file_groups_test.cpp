// The submitted file group document and its conversion: file ids read and dropped, no members and
// no owner sent.
#include "conversion_cases.h"
#include "read_text.h"
#include "server/v1/file_groups.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::server::v1::file_groups {
namespace {

using vantor::testing::read_text;

// The wrapper reads as an object keyed by fileGroup or as a one-element array. The group reads as
// an object or as four elements in order: id, name, description, fileInfoIds.
TEST(SubmittedFileGroup, ReaderTexts) {
  // Owner and member keys, as well as misspelled keys, are not read by the group and are skipped.
  // null is accepted for every key that is read, and an empty fileInfoIds list is fine. A null
  // inside that list is refused.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"fileGroup":{}})", "ok"},
      // Unknown keys are skipped with their values, whatever their type.
      {R"({"fileGroup":{"ownerAccountId":5,"ownerTeamId":null,"fileGroupMemberIds":["m"],)"
       R"("file_info_ids":{},"Name":1},"other":[1]})",
       "ok"},
      {R"({"fileGroup":{"id":null,"name":null,"description":null,"fileInfoIds":null}})", "ok"},
      {R"({"fileGroup":{"fileInfoIds":[]}})", "ok"},
      {R"([["i","n",null,["f"]]])", "ok"},
      {R"({"fileGroup":[null,null,null,null]})", "ok"},
      {"{}", "missing field `fileGroup` at line 1 column 2"},
      {R"({"fileGroup":null})",
       "invalid type: unit value, expected struct SubmittedFileGroup at line 1 column 17"},
      {R"({"fileGroup":"g"})",
       "invalid type: string \"g\", expected struct SubmittedFileGroup at line 1 column 16"},
      {R"({"fileGroup":{"name":5}})",
       "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"fileGroup":{"description":false}})",
       "invalid type: boolean `false`, expected a string at line 1 column 33"},
      {R"({"fileGroup":{"fileInfoIds":"f"}})",
       "invalid type: string \"f\", expected a sequence at line 1 column 31"},
      {R"({"fileGroup":{"fileInfoIds":[null]}})",
       "invalid type: unit value, expected a string at line 1 column 33"},
      {R"({"fileGroup":{"name":null,"name":"n"}})", "duplicate field `name` at line 1 column 32"},
      {R"({"fileGroup":{},"fileGroup":{}})", "duplicate field `fileGroup` at line 1 column 27"},
      {R"("fileGroup")",
       "invalid type: string \"fileGroup\", expected struct SubmittedFileGroupWrapper at line 1 "
       "column 11"},
      {"[]",
       "invalid length 0, expected struct SubmittedFileGroupWrapper with 1 element at line 1 "
       "column 2"},
      {R"({"fileGroup":["i","n",null]})",
       "invalid length 3, expected struct SubmittedFileGroup with 4 elements at line 1 column 27"},
  };
  // Each error text names the expected type, plus the line and column where reading stopped, at
  // the last character of the offending value or key.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read_text<SubmittedFileGroupWrapper>(body), expected) << body;
  }
  // More elements than members are refused too, whatever the reader says about them.
  EXPECT_NE(read_text<SubmittedFileGroupWrapper>(R"({"fileGroup":["i","n",null,null,null]})"), "ok");
  // Two outer elements are refused, because the wrapper has a single member.
  EXPECT_NE(read_text<SubmittedFileGroupWrapper>(R"([{},{}])"), "ok");

  // The array form fills the fields in order: a null description stays unset, and the file info
  // ids keep their order.
  SubmittedFileGroupWrapper document;
  ASSERT_EQ(read_text(R"([["i","n",null,["f1","f2"]]])", &document), "ok");
  EXPECT_EQ(document.file_group.id, "i");
  EXPECT_EQ(document.file_group.name, "n");
  EXPECT_EQ(document.file_group.description, std::nullopt);
  EXPECT_EQ(document.file_group.file_info_ids, (std::vector<std::string>{"f1", "f2"}));
}

// The conversion drops file_info_ids even when they are non-empty, and sets no member or owner
// fields. Description is optional, so an empty one is encoded. Empty id and name equal the
// defaults and disappear from the encoding.
TEST(ToFileGroup, SendsNoMembersAndNoOwner) {
  const vantor::testing::ConversionCase<SubmittedFileGroup> cases[] = {
      {"nothing given", {}, ""},
      {"empty id and name are the defaults", {.id = "", .name = ""}, ""},
      {"everything", {.id = "i", .name = "n", .description = "d"},
       R"(id: "i" name: "n" description: "d")"},
      {"an empty description is given", {.description = ""}, R"(description: "")"},
      {"file ids are dropped", {.id = "i", .file_info_ids = std::vector<std::string>{"f1", ""}},
       R"(id: "i")"},
  };
  // The record is copied from the const row and moved into to_file_group.
  vantor::testing::check_conversions<user::v1::FileGroup>(
      cases, [](SubmittedFileGroup r) { return to_file_group(std::move(r)); });
}

}  // namespace
}  // namespace vantor::server::v1::file_groups
