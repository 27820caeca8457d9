// File groups, file group members and file infos through the real binary and the grpc++ fake user
// service: routes, the list's filter on the wire, the request documents as the user service
// receives them, the reply documents, validation before every write.
#include "resource_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vantor::server::testing {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;
using namespace user::v1;

// Fixture for the file resource tests: a traced start plus a helper that scripts a one-item reply.
class FileResourcesE2e : public ResourceFixture {
 protected:
  // Each test starts the server through start_traced, so the trace helpers have records to read.
  void SetUp() override { start_traced(); }

  // Answers `call` with one message: field 1 holding `item` (text format).
  template <class Item>
  void answer_with(const std::string& call, std::string_view item) {
    // The item is encoded once, when the handler is registered, and the lambda holds that string.
    // So the string_view argument need not outlive this call, and every later call gets the same
    // bytes.
    service_.on(call, [item = field1(encoded<Item>(item))](const RecordedCall&) {
      return ScriptedReply{.messages = {item}};
    });
  }
};

// File infos have only a single read. Its trace shows %20 decoded to a space and the query "?x=1"
// left out. Group members have no list row.
TEST_F(FileResourcesE2e, EveryRouteTracesThenNeedsAuthorization) {
  expect_traced_then_unauthorized({
      {"GET", "/v1/fileGroups?filter[name]=x", "", "file_groups", "get_many()"},
      {"GET", "/v1/fileGroups/g1", "", "file_groups", "get_single(g1)"},
      {"POST", "/v1/fileGroups", R"({"fileGroup":{}})", "file_groups", "post()"},
      {"PUT", "/v1/fileGroups/g2", R"({"fileGroup":{"id":"other"}})", "file_groups", "put(g2)"},
      {"DELETE", "/v1/fileGroups/g3", "", "file_groups", "delete(g3)"},
      {"GET", "/v1/fileGroupMembers/m1", "", "file_group_members", "get_single(m1)"},
      {"POST", "/v1/fileGroupMembers", R"({"fileGroupMember":{}})", "file_group_members", "post()"},
      {"PUT", "/v1/fileGroupMembers/m2", R"({"fileGroupMember":{}})", "file_group_members",
       "put(m2)"},
      {"DELETE", "/v1/fileGroupMembers/m3", "", "file_group_members", "delete(m3)"},
      {"GET", "/v1/fileInfos/f%201?x=1", "", "file_infos", "get_single(f 1)"},
  });
  // A body that cannot be read is refused before the credential is looked at, and untraced; so
  // is a readable one sent without a JSON content type.
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> refused[] = {
      {"POST", "/v1/fileGroups", R"({"fileGroup":{"fileInfoIds":"f"}})",
       "Json deserialize error: invalid type: string \"f\", expected a sequence at line 1 column 31"},
      {"PUT", "/v1/fileGroupMembers/m", R"({"fileGroupMember":{"relativePath":1}})",
       "Json deserialize error: invalid type: integer `1`, expected a string at line 1 column 36"},
  };
  // Columns count to the end of the offending value: in the first body, "f" spans columns 29 to
  // 31.
  for (const auto& [method, target, body, text] : refused) {
    const Response response = send(method, target, kJson, body);
    EXPECT_EQ(response.result_int(), 400) << method << " " << target;
    EXPECT_EQ(response.body(), text);
  }
  // The body is readable, but with no content type it is still refused with 400.
  EXPECT_EQ(send("POST", "/v1/fileGroupMembers", "", R"({"fileGroupMember":{}})").result_int(), 400);
  // The counts equal the traced rows in the table, 5 for groups and 4 for members, so none of the
  // refused requests was traced.
  EXPECT_EQ(traces("file_groups", 5).size(), 5u);
  EXPECT_EQ(traces("file_group_members", 4).size(), 4u);

  // Members have no list, file infos are only read: no other method or path is routed.
  for (auto [method, target] :
       {std::pair{"GET", "/v1/fileGroupMembers"}, std::pair{"PUT", "/v1/fileGroupMembers"},
        std::pair{"PUT", "/v1/fileGroups"}, std::pair{"POST", "/v1/fileGroups/g"},
        std::pair{"GET", "/v1/fileInfos"}, std::pair{"POST", "/v1/fileInfos"},
        std::pair{"DELETE", "/v1/fileInfos/f"}, std::pair{"PUT", "/v1/fileInfos/f"}}) {
    // A fileGroup body goes to every path, so a 404 here comes from routing, not from the body.
    const Response response = authorized(method, target, R"({"fileGroup":{}})");
    EXPECT_EQ(response.result_int(), 404) << method << " " << target;
    EXPECT_EQ(response.body(), "");
  }
  // Only the single file info read from the table left a trace; the unrouted fileInfos paths added
  // none.
  EXPECT_EQ(traces("file_infos", 1).size(), 1u);
  // No request in this test reached the user service.
  EXPECT_TRUE(calls().empty());
}

// Whatever the query holds, the list sends its filter present and empty.
TEST_F(FileResourcesE2e, FileGroupListSendsTheEmptyFilter) {
  // Every call gets an empty reply, so each list below comes back with no groups.
  service_.on_any(empty_reply);
  // Even a query holding filters, an extra "?" or the undecodable %ZZ is answered with 200.
  for (std::string_view target :
       {"/v1/fileGroups", "/v1/fileGroups?", "/v1/fileGroups?filter[name]=x&filter[ids]=a,b",
        "/v1/fileGroups??filter[ownerTeam]=t&page=2", "/v1/fileGroups?%ZZ"}) {
    const Response response = authorized("GET", target);
    EXPECT_EQ(response.result_int(), 200) << target;
    EXPECT_EQ(response.body(), R"({"fileGroups":[]})") << target;
    EXPECT_EQ(field(response, "Content-Type"), "application/json");
    const auto sent = calls();
    // calls() holds only this target's call, because each iteration drains what the previous one
    // recorded.
    ASSERT_EQ(names(sent), std::vector<std::string>{"FindManyFileGroups"}) << target;
    // On the wire this is field 1, length-delimited (0x0a), with length 0: an empty filter message
    // that is present rather than absent.
    EXPECT_EQ(sent[0].requests.at(0), std::string("\x0a\x00", 2)) << target;
    // The request's credential is forwarded to the service as authorization metadata.
    EXPECT_EQ(*sent[0].metadata_value("authorization"), kAuthorization);
  }

  // The groups come back as the user service gave them, in its order.
  service_.on("FindManyFileGroups", [](const RecordedCall&) {
    // Two groups in one reply message, b before a; a carries a creation time and an empty account
    // owner.
    return ScriptedReply{
        .messages = {field1(encoded<FileGroup>(R"(id: "b" name: "n" description: "")"
                                               R"( file_group_member_ids: "m2")"
                                               R"( file_group_member_ids: "" owner_team_id: "t")")) +
                     field1(encoded<FileGroup>(R"(id: "a" created_at { seconds: 1 nanos: 1000 })"
                                               R"( owner_account_id: "")"))}};
  });
  // The order b, a is kept. name, fileGroupMemberIds ([] for a) and createdByAccountId are always
  // written, while description and the owners appear only when set. seconds 1 with nanos 1000
  // prints six fraction digits, .000001.
  EXPECT_EQ(authorized("GET", "/v1/fileGroups").body(),
            R"({"fileGroups":[{"id":"b","name":"n","description":"","fileGroupMemberIds":["m2",""],)"
            R"("createdByAccountId":"","ownerTeamId":"t"},)"
            R"({"id":"a","name":"","fileGroupMemberIds":[],)"
            R"("createdAt":"1970-01-01T00:00:01.000001+00:00","createdByAccountId":"",)"
            R"("ownerAccountId":""}]})");
}

// The array form is id, name, description, fileInfoIds. [null,null,"d",[]] sends only the
// description, and three elements are refused at column 27.
TEST_F(FileResourcesE2e, FileGroupDocumentsAsTheUserServiceReceivesThem) {
  check_bodies<FileGroup>("/v1/fileGroups", "FileGroup", {"POST"}, {
      {R"({"fileGroup":{}})", ""},
      {R"({"fileGroup":{"id":"","name":"","description":null}})", ""},
      {R"({"fileGroup":{"id":"g","name":"n","description":""}})",
       R"(id: "g" name: "n" description: "")"},
      // File ids are read and dropped; owners, member ids and audit keys are not the client's.
      {R"({"fileGroup":{"fileInfoIds":["f1","f2"],"name":"n"}})", R"(name: "n")"},
      {R"({"fileGroup":{"ownerAccountId":"a","ownerTeamId":"t","fileGroupMemberIds":["m"],)"
       R"("createdByAccountId":"c","file_info_ids":"x"},"other":1})",
       ""},
      {R"([{"description":"d"}])", R"(description: "d")"},
      {R"({"fileGroup":["g","n",null,null]})", R"(id: "g" name: "n")"},
      {R"({"fileGroup":[null,null,"d",[]]})", R"(description: "d")"},
      {"{}", "400 missing field `fileGroup` at line 1 column 2"},
      {R"({"fileGroup":null})",
       "400 invalid type: unit value, expected struct SubmittedFileGroup at line 1 column 17"},
      {R"({"fileGroup":{"name":"a","name":"b"}})", "400 duplicate field `name` at line 1 column 31"},
      {R"({"fileGroup":{"fileInfoIds":[null]}})",
       "400 invalid type: unit value, expected a string at line 1 column 33"},
      {R"({"fileGroup":["g","n",null]})",
       "400 invalid length 3, expected struct SubmittedFileGroup with 4 elements at line 1 column 27"},
  });
}

// A null fileGroupId and the snake_case key both send nothing. The array form is id, fileGroupId,
// fileInfoId, relativePath, also accepted inside a one-element wrapper array. A bare string is
// refused like null.
TEST_F(FileResourcesE2e, FileGroupMemberDocumentsAsTheUserServiceReceivesThem) {
  check_bodies<FileGroupMember>("/v1/fileGroupMembers", "FileGroupMember", {"POST"}, {
      {R"({"fileGroupMember":{}})", ""},
      {R"({"fileGroupMember":{"fileGroupId":null,"file_group_id":"g"}})", ""},
      {R"({"fileGroupMember":{"id":"m","fileGroupId":"g","fileInfoId":"f","relativePath":"a/b.txt"}})",
       R"(id: "m" file_group_id: "g" file_info_id: "f" relative_path: "a/b.txt")"},
      {R"({"fileGroupMember":{"relativePath":""}})", R"(relative_path: "")"},
      {R"({"fileGroupMember":["m1","g1","f1",null]})",
       R"(id: "m1" file_group_id: "g1" file_info_id: "f1")"},
      {R"([["m1",null,"f1","p"]])", R"(id: "m1" file_info_id: "f1" relative_path: "p")"},
      {R"({"fileGroupMember":null})",
       "400 invalid type: unit value, expected struct SubmittedFileGroupMember at line 1 column 23"},
      {R"({"fileGroupMember":"m"})",
       "400 invalid type: string \"m\", expected struct SubmittedFileGroupMember at line 1 column 22"},
      {R"({"fileGroupMember":["m1","g1","f1"]})",
       "400 invalid length 3, expected struct SubmittedFileGroupMember with 4 elements at line 1 "
       "column 35"},
      {R"({"other":{}})", "400 missing field `fileGroupMember` at line 1 column 12"},
  });
}

// On PUT the path id replaces whatever id the body gave.
TEST_F(FileResourcesE2e, PutSendsThePathId) {
  // The path's %2F decodes to "p/1", and that id replaces the body's "body".
  check_bodies<FileGroup>("/v1/fileGroups/p%2F1", "FileGroup", {"PUT"}, {
      {R"({"fileGroup":{"id":"body","name":"n"}})", R"(id: "p/1" name: "n")"},
      {R"({"fileGroup":{}})", R"(id: "p/1")"},
  });
  // The path id m1 overrides both a body id m2 and a null id.
  check_bodies<FileGroupMember>("/v1/fileGroupMembers/m1", "FileGroupMember", {"PUT"}, {
      {R"({"fileGroupMember":{"id":"m2","fileInfoId":"f"}})", R"(id: "m1" file_info_id: "f")"},
      {R"({"fileGroupMember":{"id":null}})", R"(id: "m1")"},
  });
  // The traces carry the decoded ids too.
  expect_trace("file_groups", "put(p/1)");
  expect_trace("file_group_members", "put(m1)");
}

// Each row names the validation call that must come before the write call it guards.
TEST_F(FileResourcesE2e, ValidationErrorsAndFailuresStopTheWrite) {
  expect_validation_stops_the_write({
      {"POST", "/v1/fileGroups", R"({"fileGroup":{}})", "ValidateFileGroup", "CreateFileGroup"},
      {"PUT", "/v1/fileGroups/g", R"({"fileGroup":{}})", "ValidateFileGroup", "UpdateFileGroup"},
      {"POST", "/v1/fileGroupMembers", R"({"fileGroupMember":{}})", "ValidateFileGroupMember",
       "CreateFileGroupMember"},
      {"PUT", "/v1/fileGroupMembers/m", R"({"fileGroupMember":{}})", "ValidateFileGroupMember",
       "UpdateFileGroupMember"},
  });
}

TEST_F(FileResourcesE2e, ReadsDeletesAndReplyDocuments) {
  // The member delete was traced as "a/b c", so the helper's encoded id arrives decoded.
  expect_reads_and_deletes_decode_the_id({{"fileGroups", "FileGroup"}, {"fileGroupMembers", "FileGroupMember"}});
  expect_trace("file_group_members", "delete(a/b c)");

  // nanos 5000000 is 5 ms, which the document below writes as .005 with three digits.
  answer_with<FileGroupMember>("FindFileGroupMember",
                               R"(id: "m" file_group_id: "g" file_info_id: "f" relative_path: "")"
                               R"( updated_by_account_id: "u" updated_at { seconds: 2 nanos: 5000000 })");
  const Response member = authorized("GET", "/v1/fileGroupMembers/m");
  EXPECT_EQ(member.result_int(), 200);
  EXPECT_EQ(field(member, "Content-Type"), "application/json");
  // relativePath "" is written because the item sets it. createdByAccountId is written as ""
  // though the item never sets it.
  EXPECT_EQ(member.body(),
            R"({"fileGroupMember":{"id":"m","fileGroupId":"g","fileInfoId":"f","relativePath":"",)"
            R"("createdByAccountId":"","updatedAt":"1970-01-01T00:00:02.005+00:00",)"
            R"("updatedByAccountId":"u"}})");
  // Drains the Find call so later checks see only their own calls.
  calls();

  service_.fail("DeleteFileGroup", ::grpc::StatusCode::NOT_FOUND, "no group g");
  // NOT_FOUND becomes a 404 carrying the status message as its body.
  const Response failed = authorized("DELETE", "/v1/fileGroups/g");
  EXPECT_EQ(failed.result_int(), 404);
  EXPECT_EQ(failed.body(), "no group g");

  // A Find, Create or Update reply without its item is an internal error.
  service_.on("FindFileGroup", empty_reply);
  service_.on("FindFileGroupMember", empty_reply);
  // In each error text the item is named by its document key, fileGroup or fileGroupMember,
  // whether the call was a read or a write.
  for (auto [method, target, body, text] :
       {std::tuple{"GET", "/v1/fileGroups/g", "", "The user service's reply holds no fileGroup"},
        std::tuple{"POST", "/v1/fileGroups", R"({"fileGroup":{}})",
                   "The user service's reply holds no fileGroup"},
        std::tuple{"GET", "/v1/fileGroupMembers/m", "",
                   "The user service's reply holds no fileGroupMember"},
        std::tuple{"PUT", "/v1/fileGroupMembers/m", R"({"fileGroupMember":{}})",
                   "The user service's reply holds no fileGroupMember"}}) {
    const Response response = authorized(method, target, body);
    EXPECT_EQ(response.result_int(), 500) << method << " " << target;
    EXPECT_EQ(response.body(), text);
  }
}

// The path id travels in the request's oneof member `id`, decoded once; the query is ignored.
TEST_F(FileResourcesE2e, FileInfoIsFoundByItsId) {
  // One FileInfo read: the target, the id the service must receive, the scripted item and the
  // document expected back.
  struct Case {
    std::string_view target;
    std::string_view id;    // as the user service receives it
    std::string_view info;  // the reply's FileInfo in text format
    std::string_view document;
  };
  // 4294967295, the largest 32-bit unsigned value, passes through as a JSON number. A half second
  // (nanos 500000000) is written as .500. The percent-encoded id arrives as "a/b c" while the
  // query is ignored.
  const Case cases[] = {
      {"/v1/fileInfos/f1", "f1", R"(id: "f1" length: 0 filename: "a.txt")",
       R"({"fileInfo":{"id":"f1","length":0,"filename":"a.txt"}})"},
      {"/v1/fileInfos/a%2Fb%20c?filter[id]=x&length=3", "a/b c",
       R"(id: "a/b c" length: 4294967295 filename: "" created_at { seconds: 1714557600 nanos: 500000000 })",
       R"({"fileInfo":{"id":"a/b c","length":4294967295,"filename":"",)"
       R"("createdAt":"2024-05-01T10:00:00.500+00:00"}})"},
  };
  for (const auto& c : cases) {
    answer_with<FileInfo>("FindFileInfo", c.info);
    const Response response = authorized("GET", c.target);
    EXPECT_EQ(response.result_int(), 200) << c.target;
    EXPECT_EQ(field(response, "Content-Type"), "application/json");
    EXPECT_EQ(response.body(), c.document);
    const auto sent = calls();
    ASSERT_EQ(names(sent), std::vector<std::string>{"FindFileInfo"});
    // The id is sent as field 1 of the request, the same bytes as field1(id).
    EXPECT_EQ(sent[0].requests.at(0), field1(c.id)) << c.target;
    // The oneof's case confirms that field 1 is the id member.
    EXPECT_EQ(request_of<FindFileInfoRequest>(sent[0]).type_case(), FindFileInfoRequest::kId);
    EXPECT_EQ(*sent[0].metadata_value("authorization"), kAuthorization);
  }
  // "a%2Fb%20c" is decoded once to "a/b c" and not decoded again.
  expect_trace("file_infos", "get_single(a/b c)");

  service_.fail("FindFileInfo", ::grpc::StatusCode::NOT_FOUND, "no file f");
  const Response missing = authorized("GET", "/v1/fileInfos/f");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(), "no file f");
  // An error reply carries no Content-Type, unlike the JSON replies above.
  EXPECT_EQ(field(missing, "Content-Type"), "<none>");

  service_.on("FindFileInfo", empty_reply);
  const Response empty = authorized("GET", "/v1/fileInfos/f");
  // A reply with no item is a 500 that names fileInfo.
  EXPECT_EQ(empty.result_int(), 500);
  EXPECT_EQ(empty.body(), "The user service's reply holds no fileInfo");

  // A creation time that JSON cannot express.
  answer_with<FileInfo>("FindFileInfo", R"(id: "f" created_at { seconds: -9223372036854775808 })");
  // The lowest int64 second cannot be written as a datetime, so serialising fails with a
  // plain-text 500.
  const Response unwritable = authorized("GET", "/v1/fileInfos/f");
  EXPECT_EQ(unwritable.result_int(), 500);
  EXPECT_EQ(field(unwritable, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(unwritable.body(), "Json serialize error: invalid or out-of-range datetime");
}

}  // namespace
}  // namespace vantor::server::testing
