// The submitted file group member document and its conversion: the relative path kept.
#include "conversion_cases.h"
#include "read_text.h"
#include "server/v1/file_group_members.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace vantor::server::v1::file_group_members {
namespace {

using vantor::testing::read_text;

// read_text gives "ok" or the reader's error text. The wrapper reads as an object keyed by
// fileGroupMember or as a one-element array. The member reads as an object or as four elements in
// order: id, file group id, file info id, relative path.
TEST(SubmittedFileGroupMember, ReaderTexts) {
  // Keys in other spellings, such as file_group_id or fileGroupID, are skipped whatever their
  // value. null is accepted for fileGroupId and relativePath. The column is that of the last
  // character read: in {"fileGroupMember":null} the null spans columns 20 to 23, which gives
  // column 23.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"fileGroupMember":{}})", "ok"},
      {R"({"fileGroupMember":{"file_group_id":"g","fileGroupID":1,"createdAt":[]},"x":null})", "ok"},
      {R"({"fileGroupMember":{"fileGroupId":null,"relativePath":null}})", "ok"},
      {R"([["m1","g1","f1",null]])", "ok"},
      {"{}", "missing field `fileGroupMember` at line 1 column 2"},
      {R"({"fileGroupMember":null})",
       "invalid type: unit value, expected struct SubmittedFileGroupMember at line 1 column 23"},
      {R"({"fileGroupMember":true})",
       "invalid type: boolean `true`, expected struct SubmittedFileGroupMember at line 1 column 23"},
      {R"({"fileGroupMember":7})",
       "invalid type: integer `7`, expected struct SubmittedFileGroupMember at line 1 column 20"},
      {R"({"fileGroupMember":{"relativePath":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"fileGroupMember":{"fileInfoId":["f"]}})",
       "invalid type: sequence, expected a string at line 1 column 33"},
      {R"({"fileGroupMember":{"id":"a","id":"b"}})", "duplicate field `id` at line 1 column 33"},
      {R"({"fileGroupMember":{},"fileGroupMember":null})",
       "duplicate field `fileGroupMember` at line 1 column 39"},
      {"[]",
       "invalid length 0, expected struct SubmittedFileGroupMemberWrapper with 1 element at line 1 "
       "column 2"},
      {R"([["m1","g1","f1"]])",
       "invalid length 3, expected struct SubmittedFileGroupMember with 4 elements at line 1 "
       "column 17"},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read_text<SubmittedFileGroupMemberWrapper>(body), expected) << body;
  }
  // A fifth inner element is refused. Only the failure is checked, not its wording.
  EXPECT_NE(read_text<SubmittedFileGroupMemberWrapper>(R"([["m1","g1","f1",null,null]])"), "ok");

  // The array form fills the fields in order, and the trailing null leaves relative_path unset
  // rather than empty.
  SubmittedFileGroupMemberWrapper document;
  ASSERT_EQ(read_text(R"([["m1","g1","f1",null]])", &document), "ok");
  EXPECT_EQ(document.file_group_member.id, "m1");
  EXPECT_EQ(document.file_group_member.file_group_id, "g1");
  EXPECT_EQ(document.file_group_member.file_info_id, "f1");
  EXPECT_EQ(document.file_group_member.relative_path, std::nullopt);
}

// Only relative_path is an optional text here, so an empty one is sent while empty ids encode as
// nothing. Texts are passed on untrimmed, with spaces and ".." kept.
TEST(ToFileGroupMember, KeepsTheRelativePath) {
  const vantor::testing::ConversionCase<SubmittedFileGroupMember> cases[] = {
      {"nothing given", {}, ""},
      {"empty ids are the defaults", {.id = "", .file_group_id = "", .file_info_id = ""}, ""},
      {"everything", {.id = "m", .file_group_id = "g", .file_info_id = "f", .relative_path = "a/b"},
       R"(id: "m" file_group_id: "g" file_info_id: "f" relative_path: "a/b")"},
      {"an empty relative path is given", {.relative_path = ""}, R"(relative_path: "")"},
      {"nothing trimmed", {.file_info_id = " f ", .relative_path = " ../x "},
       R"(file_info_id: " f " relative_path: " ../x ")"},
  };
  // Each const row's record is copied into the lambda and then moved into the converter.
  vantor::testing::check_conversions<user::v1::FileGroupMember>(
      cases, [](SubmittedFileGroupMember r) { return to_file_group_member(std::move(r)); });
}

}  // namespace
}  // namespace vantor::server::v1::file_group_members
