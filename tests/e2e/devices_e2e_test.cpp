// Devices, facilities and tags through the real binary and the grpc++ fake user service: routes,
// list filters on the wire, the request documents as the user service receives them, the reply
// documents, validation before every write.
#include "resource_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantor::server::testing {
namespace {

using fakes::RecordedCall;
using fakes::ScriptedReply;
using namespace user::v1;

// Fixture for the tests below: it adds only a traced start, and every helper the tests call comes
// from ResourceFixture.
class DevicesE2e : public ResourceFixture {
 protected:
  // Each test starts the server through start_traced, so the trace checks below have records to
  // read.
  void SetUp() override { start_traced(); }
};

TEST_F(DevicesE2e, EveryRouteTracesThenNeedsAuthorization) {
  // Each row pairs a request with the resource and the trace text expected for it. In the PUT row
  // the body says id "other" and the trace says put(d-17), so the trace takes the id from the
  // path. The query on the list rows leaves get_many() bare.
  expect_traced_then_unauthorized({
      {"GET", "/v1/devices?filter[name]=x", "", "devices", "get_many()"},
      {"GET", "/v1/devices/d1", "", "devices", "get_single(d1)"},
      {"POST", "/v1/devices", R"({"device":{}})", "devices", "post()"},
      {"PUT", "/v1/devices/d-17", R"({"device":{"id":"other"}})", "devices", "put(d-17)"},
      {"DELETE", "/v1/devices/d2", "", "devices", "delete(d2)"},
      {"GET", "/v1/facilities", "", "facilities", "get_many()"},
      {"GET", "/v1/facilities/f1", "", "facilities", "get_single(f1)"},
      {"POST", "/v1/facilities", R"({"facility":{}})", "facilities", "post()"},
      {"PUT", "/v1/facilities/f2", R"({"facility":{}})", "facilities", "put(f2)"},
      {"DELETE", "/v1/facilities/f3", "", "facilities", "delete(f3)"},
      {"GET", "/v1/tags?filter[ids]=a", "", "tags", "get_many()"},
      {"GET", "/v1/tags/t1", "", "tags", "get_single(t1)"},
      {"POST", "/v1/tags", R"({"tag":{}})", "tags", "post()"},
      {"PUT", "/v1/tags/t2", R"({"tag":{}})", "tags", "put(t2)"},
      {"DELETE", "/v1/tags/t3", "", "tags", "delete(t3)"},
  });
  // A body that cannot be read is refused before the credential is looked at, and untraced.
  const Response unreadable = send("POST", "/v1/tags", kJson, R"({"tag":null})");
  // The deserializer's column points at the last byte it read: in {"tag":null}, null spans columns
  // 8 to 11.
  EXPECT_EQ(unreadable.result_int(), 400);
  EXPECT_EQ(unreadable.body(),
            "Json deserialize error: invalid type: unit value, expected struct SubmittedTag at line 1 column 11");
  // There are still exactly five tag traces, the five tag rows of the table, so the refused POST
  // added none.
  EXPECT_EQ(traces("tags", 5).size(), 5u);
  // No other method is routed on these paths.
  for (auto [method, target] : {std::pair{"PUT", "/v1/devices"}, std::pair{"DELETE", "/v1/tags"},
                                std::pair{"POST", "/v1/facilities/f"}}) {
    // Every one of these is sent with a tag body whatever its path. A 404 here shows that the
    // method is not routed, not that the body was refused.
    EXPECT_EQ(authorized(method, target, R"({"tag":{}})").result_int(), 404) << method << target;
  }
  // Nothing reached the user service: not the unauthorized rows, not the 400, not the 404s.
  EXPECT_TRUE(calls().empty());
}

// A text key given without a value is sent as the empty text, a key not given is not sent; a list
// key's value is split at every "," after decoding, empty elements kept. One "?" directly after
// the target's "?" is skipped.
TEST_F(DevicesE2e, ListFiltersOnTheWire) {
  expect_list_filters<DeviceFilter>("FindManyDevices", {
      {"/v1/devices", ""},
      {"/v1/devices?", ""},
      {"/v1/devices?filter[name]", R"(name: "")"},
      {"/v1/devices?filter[name]=", R"(name: "")"},
      {"/v1/devices?filter[name]=a&filter[name]=b", R"(name: "a")"},
      {"/v1/devices??filter[name]=a", R"(name: "a")"},
      {"/v1/devices???filter[name]=a", ""},
      {"/v1/devices?filter%5Bname%5D=a+b%20c", R"(name: "a+b c")"},
      {"/v1/devices?filter[Name]=a&filter[asset_tag]=b&page=2&filter[extraField]=c", ""},
      {"/v1/devices?filter[name]=%E9&filter[id]=50%", R"(id: "50%" name: "%E9")"},
      {"/v1/devices?filter[assetTag]=at&filter[createdBy]=c&filter[id]=i&filter[name]=n"
       "&filter[ownerTeam]=t&filter[ownerAccount]=o&filter[serialNumber]=s",
       R"(asset_tag: "at" created_by: "c" id: "i" name: "n" owner_team: "t" owner_account: "o")"
       R"( serial_number: "s")"},
      {"/v1/devices?filter[ids]=a,,b,&filter[tags]=",
       R"(ids: "a" ids: "" ids: "b" ids: "" tags: "")"},
      {"/v1/devices?filter[ids]&filter[tags]=x%2Cy,x", R"(ids: "" tags: "x" tags: "y" tags: "x")"},
      {"/v1/devices?filter[ids]=a%26b,%20c&filter[ids]=d", R"(ids: "a&b" ids: " c")"},
  });
  // Facilities read only createdBy, ownerTeam and ownerAccount. Lowercase createdby and name are
  // ignored, a key without "=" gives "", and a repeated key keeps its first value.
  expect_list_filters<FacilityFilter>("FindManyFacilities", {
      {"/v1/facilities", ""},
      {"/v1/facilities?filter[createdBy]=a&filter[createdBy]=b", R"(created_by: "a")"},
      {"/v1/facilities?filter[ownerTeam]&filter[ownerAccount]=o",
       R"(owner_team: "" owner_account: "o")"},
      {"/v1/facilities??filter[ownerTeam]=t", R"(owner_team: "t")"},
      {"/v1/facilities?filter[createdby]=a&filter[name]=b&page=2", ""},
  });
  // Tags read only ids. The key %5Bids%5D decodes, but the value a%41,%FF fails to decode and is
  // split as written, so %41 never becomes "A". A capital "Filter" is not recognised.
  expect_list_filters<TagFilter>("FindManyTags", {
      {"/v1/tags", ""},
      {"/v1/tags?filter[ids]", R"(ids: "")"},
      {"/v1/tags?filter[ids]=a,b&filter[ids]=c", R"(ids: "a" ids: "b")"},
      {"/v1/tags?filter%5Bids%5D=a%41,%FF", R"(ids: "a%41" ids: "%FF")"},
      {"/v1/tags??filter[ids]=a%2Cb", R"(ids: "a" ids: "b")"},
      {"/v1/tags?Filter[ids]=a&filter[name]=b", ""},
  });
}

TEST_F(DevicesE2e, DeviceDocumentsAsTheUserServiceReceivesThem) {
  // Eleven nulls, one short of the twelve positions a device array needs; the last error row uses
  // exactly this.
  const std::string nulls11 = "null,null,null,null,null,null,null,null,null,null,null";
  // Each row pairs a body with either the Device text the user service must receive or "400 " plus
  // the refusal. When both owners are given only the team is sent; "" counts as given, null does
  // not. tagIds keeps order and duplicates, and null or [] sends nothing. Unknown keys and extra
  // top-level keys are dropped. The array form runs id, assetTag, description, facilityId,
  // manufacturer, model, name, ownerAccountId, ownerTeamId, serialNumber, tagIds, uuid; its ninth
  // null leaves the account as owner. A duplicate key is refused even when its first value was
  // null: column 29 ends the second "name".
  check_bodies<Device>("/v1/devices", "Device", {"POST"}, {
      {R"({"device":{}})", ""},
      {R"({"device":[)" + nulls11 + ",null]}", ""},
      {R"([{"name":"n"}])", R"(name: "n")"},
      {R"({"device":{"ownerAccountId":"a","ownerTeamId":"t"}})", R"(owner_team_id: "t")"},
      {R"({"device":{"ownerTeamId":"","ownerAccountId":"a"}})", R"(owner_team_id: "")"},
      {R"({"device":{"ownerTeamId":null,"ownerAccountId":"a"}})", R"(owner_account_id: "a")"},
      {R"({"device":{"ownerAccountId":""}})", R"(owner_account_id: "")"},
      {R"({"device":{"id":"","name":"","description":"","uuid":null}})", R"(description: "")"},
      {R"({"device":{"tagIds":["b","a","b"]}})", R"(tag_ids: "b" tag_ids: "a" tag_ids: "b")"},
      {R"({"device":{"tagIds":null}})", ""},
      {R"({"device":{"tagIds":[]}})", ""},
      {R"({"device":{"asset_tag":"x","hostname":"h","agentId":"a","AssetTag":"y"},"other":[1,{}]})", ""},
      {R"({"device":{"uuid":"u","tagIds":["t"],"serialNumber":"s","ownerTeamId":"ot",)"
       R"("ownerAccountId":"oa","name":"n","model":"m","manufacturer":"mf","facilityId":"f",)"
       R"("description":"d","assetTag":"at","id":"i"}})",
       R"(id: "i" name: "n" description: "d" asset_tag: "at" manufacturer: "mf" model: "m")"
       R"( serial_number: "s" uuid: "u" tag_ids: "t" facility_id: "f" owner_team_id: "ot")"},
      {R"({"device":["i","at","d","f","mf","m","n","oa",null,"s",["t"],"u"]})",
       R"(id: "i" name: "n" description: "d" asset_tag: "at" manufacturer: "mf" model: "m")"
       R"( serial_number: "s" uuid: "u" tag_ids: "t" facility_id: "f" owner_account_id: "oa")"},
      {"{}", "400 missing field `device` at line 1 column 2"},
      {"", "400 EOF while parsing a value at line 1 column 0"},
      {R"({"device":null})", "400 invalid type: unit value, expected struct SubmittedDevice at line 1 column 14"},
      {R"({"device":{"name":5}})", "400 invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"device":{"tagIds":"a"}})", "400 invalid type: string \"a\", expected a sequence at line 1 column 23"},
      {R"({"device":{"tagIds":[null]}})", "400 invalid type: unit value, expected a string at line 1 column 25"},
      {R"({"device":{"name":null,"name":5}})", "400 duplicate field `name` at line 1 column 29"},
      {R"({"device":[)" + nulls11 + "]}",
       "400 invalid length 11, expected struct SubmittedDevice with 12 elements at line 1 column 66"},
      {R"([])", "400 invalid length 0, expected struct SubmittedDeviceWrapper with 1 element at line 1 column 2"},
  });
}

// A facility follows the same owner rule: ownerTeamId "" wins over the account, and null leaves
// the account. description null, oem and createdByAccountId send nothing. The seven-element array
// is id, childFacilityIds, description, name, ownerAccountId, ownerTeamId, parentFacilityId, so
// "oa" is dropped for "ot".
TEST_F(DevicesE2e, FacilityAndTagDocumentsAsTheUserServiceReceivesThem) {
  check_bodies<Facility>("/v1/facilities", "Facility", {"POST"}, {
      {R"({"facility":{}})", ""},
      {R"({"facility":{"ownerAccountId":"a","ownerTeamId":""}})", R"(owner_team_id: "")"},
      {R"({"facility":{"ownerAccountId":"a","ownerTeamId":null}})", R"(owner_account_id: "a")"},
      {R"({"facility":{"childFacilityIds":["c2","c1"],"parentFacilityId":"","description":null,)"
       R"("oem":{"a":1},"createdByAccountId":"x"}})",
       R"(parent_facility_id: "" child_facility_ids: "c2" child_facility_ids: "c1")"},
      {R"({"facility":["i",["c"],"d","n","oa","ot","p"]})",
       R"(id: "i" name: "n" description: "d" parent_facility_id: "p" child_facility_ids: "c")"
       R"( owner_team_id: "ot")"},
      {R"({"facility":["i"]})",
       "400 invalid length 1, expected struct SubmittedFacility with 7 elements at line 1 column 17"},
  });
  // A tag keeps id but drops ownerTeamId, ownerAccountId and snake_case html_color. htmlColor text
  // is not checked as a colour here. The four-element array is id, name, description, htmlColor. A
  // missing wrapper key is reported at the closing brace, column 11 of {"other":1}.
  check_bodies<Tag>("/v1/tags", "Tag", {"POST"}, {
      {R"({"tag":{}})", ""},
      {R"({"tag":{"id":"i","ownerTeamId":"t","ownerAccountId":"a","html_color":"c"}})", R"(id: "i")"},
      {R"({"tag":{"name":null,"description":"","htmlColor":"not a colour"}})",
       R"(description: "" html_color: "not a colour")"},
      {R"({"tag":["i","n",null,"c"]})", R"(id: "i" name: "n" html_color: "c")"},
      {R"({"tag":["i","n"]})", "400 invalid length 2, expected struct SubmittedTag with 4 elements at line 1 column 16"},
      {R"({"tag":{"name":"a","name":"b"}})", "400 duplicate field `name` at line 1 column 25"},
      {R"({"other":1})", "400 missing field `tag` at line 1 column 11"},
  });
}

// On PUT the path id replaces whatever id the body gave.
TEST_F(DevicesE2e, PutSendsThePathId) {
  // %2F in the path decodes to "/", so the id sent is "p/1"; an empty body still gets it.
  check_bodies<Device>("/v1/devices/p%2F1", "Device", {"PUT"}, {
      {R"({"device":{"id":"body","name":"n"}})", R"(id: "p/1" name: "n")"},
      {R"({"device":{}})", R"(id: "p/1")"},
  });
  check_bodies<Facility>("/v1/facilities/p", "Facility", {"PUT"}, {
      {R"({"facility":{"id":"body"}})", R"(id: "p")"},
  });
  check_bodies<Tag>("/v1/tags/p", "Tag", {"PUT"}, {
      {R"({"tag":{"id":null}})", R"(id: "p")"},
  });
  // The trace records the decoded id as well.
  expect_trace("devices", "put(p/1)");
}

// Each row names the validation call that must come before the write call it guards.
TEST_F(DevicesE2e, ValidationErrorsAndFailuresStopTheWrite) {
  expect_validation_stops_the_write({
      {"POST", "/v1/devices", R"({"device":{}})", "ValidateDevice", "CreateDevice"},
      {"PUT", "/v1/devices/d", R"({"device":{}})", "ValidateDevice", "UpdateDevice"},
      {"POST", "/v1/facilities", R"({"facility":{}})", "ValidateFacility", "CreateFacility"},
      {"PUT", "/v1/facilities/f", R"({"facility":{}})", "ValidateFacility", "UpdateFacility"},
      {"POST", "/v1/tags", R"({"tag":{}})", "ValidateTag", "CreateTag"},
      {"PUT", "/v1/tags/t", R"({"tag":{}})", "ValidateTag", "UpdateTag"},
  });
}

TEST_F(DevicesE2e, ReadsDeletesAndReplyDocuments) {
  // With no items, each list replies with its wrapper key holding an empty array.
  expect_empty_lists({
      {"/v1/devices", R"({"devices":[]})"},
      {"/v1/facilities", R"({"facilities":[]})"},
      {"/v1/tags", R"({"tags":[]})"},
  });

  // The items come back as the user service gave them, in the order of a list reply.
  service_.on("FindManyTags", [](const RecordedCall&) {
    // Both tags sit in one reply message as two field-1 entries, b before a.
    return ScriptedReply{.messages = {field1(encoded<Tag>(R"(id: "b" name: "n")")) +
                                      field1(encoded<Tag>(R"(id: "a" html_color: "")"))}};
  });
  // The order b, a survives. name and createdByAccountId are written even when unset, htmlColor
  // only when the item holds it (a), and description never here.
  EXPECT_EQ(authorized("GET", "/v1/tags").body(),
            R"({"tags":[{"id":"b","name":"n","createdByAccountId":""},)"
            R"({"id":"a","name":"","htmlColor":"","createdByAccountId":""}]})");
  // Drains the recorded calls so the helpers below see only their own.
  calls();

  // The facilities delete was traced with "a/b c", so the helper's encoded id reaches both the
  // trace and the service decoded.
  expect_reads_and_deletes_decode_the_id({{"devices", "Device"}, {"facilities", "Facility"}, {"tags", "Tag"}});
  expect_trace("facilities", "delete(a/b c)");

  // A NOT_FOUND status becomes a 404 whose body is the status message unchanged.
  service_.fail("DeleteDevice", ::grpc::StatusCode::NOT_FOUND, "no device d");
  const Response failed = authorized("DELETE", "/v1/devices/d");
  EXPECT_EQ(failed.result_int(), 404);
  EXPECT_EQ(failed.body(), "no device d");

  // A Find, Create or Update reply without its item is an internal error.
  service_.on("FindDevice", empty_reply);
  // In each error text the item is named by its document key: device, facility, tag.
  for (auto [method, target, body, text] :
       {std::tuple{"GET", "/v1/devices/d", "", "The user service's reply holds no device"},
        std::tuple{"PUT", "/v1/facilities/f", R"({"facility":{}})",
                   "The user service's reply holds no facility"},
        std::tuple{"POST", "/v1/tags", R"({"tag":{}})", "The user service's reply holds no tag"}}) {
    const Response response = authorized(method, target, body);
    EXPECT_EQ(response.result_int(), 500) << method << " " << target;
    EXPECT_EQ(response.body(), text);
  }
}

}  // namespace
}  // namespace vantor::server::testing
