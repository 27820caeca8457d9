// The file resources' pure pieces: the submitted file group and file group member documents and
// their conversions, and the document that describes a stored file.
#include "server/v1/file_group_members.h"
#include "server/v1/file_groups.h"
#include "server/v1/file_infos.h"
#include "vantor/user/v1/user.pb.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::v1 {
namespace {

// "ok" or the reader's text; the document read goes to `out`.
template <class Document>
std::string read(std::string_view body, Document* out = nullptr) {
  // The document is read into a local and copied to out even when reading failed. Callers check
  // "ok" before relying on it.
  Document document;
  const auto error = protocol::json::read_document(body, document);
  if (out) *out = document;
  // read_document returns an empty result on success. Otherwise text() is the wording the tables
  // compare against.
  return error ? error->text() : "ok";
}

// One row: the JSON body, and what read() must return for it.
struct ReaderCase {
  std::string_view body;
  std::string_view expected;  // "ok" or the reader's text
};

// The message in text format, encoded: presence shows in the bytes, so an optional text set to
// the empty text and one left unset differ.
template <class Message>
std::string encoded(std::string_view text) {
  // A text that fails to parse records a failure through EXPECT_TRUE. The caller's comparison
  // still runs.
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &message)) << text;
  // A set optional field is written even when its value is empty, so its presence shows in these
  // bytes.
  return message.SerializeAsString();
}

// The wrapper reads as an object keyed by fileGroup or as a one-element array. The group reads as
// an object or as four elements: id, name, description, fileInfoIds.
TEST(SubmittedFileGroup, ReaderTexts) {
  using file_groups::SubmittedFileGroupWrapper;
  // Unknown keys, such as owner, member or misspelled keys, are skipped whatever their value. null
  // is accepted for each known key. A null inside fileInfoIds is refused, and a string given for
  // it is refused as not a sequence.
  const ReaderCase cases[] = {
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
  // Error texts give the expected type, plus the line and column of the last character read. For
  // example, in {"fileGroup":{"name":5}} the 5 sits at column 22.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(read<SubmittedFileGroupWrapper>(body), expected) << body;
  }
  // More elements than members are refused too, whatever the reader says about them.
  EXPECT_NE(read<SubmittedFileGroupWrapper>(R"({"fileGroup":["i","n",null,null,null]})"), "ok");
  // Two outer elements are refused, because the wrapper has one member.
  EXPECT_NE(read<SubmittedFileGroupWrapper>(R"([{},{}])"), "ok");

  // The array form fills fields in order: null leaves description unset, and the file info ids
  // keep their order.
  SubmittedFileGroupWrapper document;
  ASSERT_EQ(read(R"([["i","n",null,["f1","f2"]]])", &document), "ok");
  EXPECT_EQ(document.file_group.id, "i");
  EXPECT_EQ(document.file_group.name, "n");
  EXPECT_EQ(document.file_group.description, std::nullopt);
  EXPECT_EQ(document.file_group.file_info_ids, (std::vector<std::string>{"f1", "f2"}));
}

// to_file_group ignores file_info_ids and sets no member or owner fields. Description is optional,
// so an empty one is encoded. Empty id and name equal the defaults and are not encoded.
TEST(SubmittedFileGroup, ConversionSendsNoMembersAndNoOwner) {
  using file_groups::SubmittedFileGroup;
  struct Case {
    std::string_view name;
    SubmittedFileGroup record;
    std::string_view expected;  // the FileGroup in text format
  };
  const Case cases[] = {
      {"nothing given", {}, ""},
      {"empty id and name are the defaults", {.id = "", .name = ""}, ""},
      {"everything", {.id = "i", .name = "n", .description = "d"},
       R"(id: "i" name: "n" description: "d")"},
      {"an empty description is given", {.description = ""}, R"(description: "")"},
      {"file ids are dropped", {.id = "i", .file_info_ids = std::vector<std::string>{"f1", ""}},
       R"(id: "i")"},
  };
  // Encodings are compared, so the field order in the expected text does not matter, but presence
  // does.
  for (const auto& c : cases) {
    // The record is passed straight from the const table row, not moved.
    const user::v1::FileGroup group = file_groups::to_file_group(c.record);
    EXPECT_EQ(group.SerializeAsString(), encoded<user::v1::FileGroup>(c.expected))
        << c.name << ": " << group.ShortDebugString();
  }
}

// The member reads as an object or as four elements: id, file group id, file info id, relative
// path. Keys in other spellings are skipped. null is accepted for fileGroupId and relativePath.
TEST(SubmittedFileGroupMember, ReaderTexts) {
  using file_group_members::SubmittedFileGroupMemberWrapper;
  // A value of the wrong kind where the member belongs is refused, and its kind is named. The
  // column is that of the value's last character: in {"fileGroupMember":7} the 7 is at column 20.
  // For a duplicate key, the column is that of the second key's closing quote.
  const ReaderCase cases[] = {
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
    EXPECT_EQ(read<SubmittedFileGroupMemberWrapper>(body), expected) << body;
  }
  // A fifth inner element is refused. Only the failure is checked, not the wording.
  EXPECT_NE(read<SubmittedFileGroupMemberWrapper>(R"([["m1","g1","f1",null,null]])"), "ok");

  // The array form fills the fields in order, and the trailing null leaves relative_path unset.
  SubmittedFileGroupMemberWrapper document;
  ASSERT_EQ(read(R"([["m1","g1","f1",null]])", &document), "ok");
  EXPECT_EQ(document.file_group_member.id, "m1");
  EXPECT_EQ(document.file_group_member.file_group_id, "g1");
  EXPECT_EQ(document.file_group_member.file_info_id, "f1");
  EXPECT_EQ(document.file_group_member.relative_path, std::nullopt);
}

// Only relative_path is an optional text. Set to empty, it is encoded, while empty ids are not.
// Texts go through untrimmed, leading spaces and ".." included.
TEST(SubmittedFileGroupMember, ConversionKeepsTheRelativePath) {
  using file_group_members::SubmittedFileGroupMember;
  struct Case {
    std::string_view name;
    SubmittedFileGroupMember record;
    std::string_view expected;  // the FileGroupMember in text format
  };
  const Case cases[] = {
      {"nothing given", {}, ""},
      {"empty ids are the defaults", {.id = "", .file_group_id = "", .file_info_id = ""}, ""},
      {"everything", {.id = "m", .file_group_id = "g", .file_info_id = "f", .relative_path = "a/b"},
       R"(id: "m" file_group_id: "g" file_info_id: "f" relative_path: "a/b")"},
      {"an empty relative path is given", {.relative_path = ""}, R"(relative_path: "")"},
      {"no trimming", {.file_info_id = " f ", .relative_path = " ../x "},
       R"(file_info_id: " f " relative_path: " ../x ")"},
  };
  // Comparing encodings tells an empty relative path that was set apart from one left out.
  for (const auto& c : cases) {
    const user::v1::FileGroupMember member = file_group_members::to_file_group_member(c.record);
    EXPECT_EQ(member.SerializeAsString(), encoded<user::v1::FileGroupMember>(c.expected))
        << c.name << ": " << member.ShortDebugString();
  }
}

// id, length and filename are written even when unset. createdAt appears only when created_at is
// present, written with +00:00 and with milliseconds when nanos are nonzero.
TEST(JsonFileInfo, LengthAlwaysCreationTimeWhenSet) {
  struct Case {
    std::string_view name;
    std::string_view info;  // the FileInfo in text format
    unsigned status;
    std::string_view content_type;
    std::string_view body;
  };
  const Case cases[] = {
      {"nothing set", "", 200, "application/json",
       R"({"fileInfo":{"id":"","length":0,"filename":""}})"},
      {"the largest length", R"(id: "f" length: 4294967295 filename: "a.bin")", 200,
       "application/json", R"({"fileInfo":{"id":"f","length":4294967295,"filename":"a.bin"}})"},
      {"a creation time at the epoch", R"(created_at { })", 200, "application/json",
       R"({"fileInfo":{"id":"","length":0,"filename":"","createdAt":"1970-01-01T00:00:00+00:00"}})"},
      {"a creation time with milliseconds",
       R"(length: 3 created_at { seconds: 1714557600 nanos: 500000000 })", 200, "application/json",
       R"({"fileInfo":{"id":"","length":3,"filename":"",)"
       R"("createdAt":"2024-05-01T10:00:00.500+00:00"}})"},
      {"a file name that needs escapes", R"(filename: "a\"b\\c\n\001.txt")", 200,
       "application/json", R"({"fileInfo":{"id":"","length":0,"filename":"a\"b\\c\n\u0001.txt"}})"},
      {"a creation time beyond what JSON can say", R"(created_at { seconds: 9223372036854775807 })",
       500, "text/plain; charset=utf-8", "Json serialize error: invalid or out-of-range datetime"},
      {"negative nanoseconds", R"(created_at { nanos: -1 })", 500, "text/plain; charset=utf-8",
       "Json serialize error: out of range integral type conversion attempted"},
  };
  // Each FileInfo is built from its text form. A parse failure stops the test at that case.
  for (const auto& c : cases) {
    user::v1::FileInfo info;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(c.info), &info)) << c.name;
    const http::Reply reply = file_infos::json_file_info(info);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.content_type, c.content_type) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace vantor::server::v1
