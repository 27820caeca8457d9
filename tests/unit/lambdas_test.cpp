// The submitted lambda and lambda trigger documents: what the readers accept and refuse (with
// their texts), and the messages the conversions make of what was read.
#include "server/v1/lambda_triggers.h"
#include "server/v1/lambdas.h"
#include "vantor/user/v1/user.pb.h"
#include "read_text.h"

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::server::v1 {
namespace {

// A body and what becomes of it: the reader's text when it is refused, else the converted
// message in text format.
struct Case {
  // The JSON text handed to read_text as it stands; it may be the wrapper object or the wrapper's
  // one-element array form.
  std::string body;
  // Compared as a string with read_text's result when that result is not "ok"; otherwise parsed as
  // text format into the expected message, so an empty outcome stands for a message with no field
  // set, as for scriptContentType "None".
  std::string outcome;
};

// Reads each body as `Wrapper`, converts the record and compares the encodings, so that an empty
// optional text set and one left unset differ.
template <class Wrapper, class Message, class Convert>
void check(const std::vector<Case>& cases, Convert convert) {
  // Each case reads into a fresh Wrapper, so a field one body sets cannot carry over into the next
  // case.
  for (const auto& c : cases) {
    Wrapper document;
    // read_text yields "ok" when the body is read, else the refusal text; a body that reads when a
    // refusal was expected goes on to the text-format parse and comparison below.
    if (const std::string read = vantor::testing::read_text(c.body, &document); read != "ok") {
      EXPECT_EQ(read, c.outcome) << c.body;
      // A refused body leaves no record to convert.
      continue;
    }
    // The converters move the record out of `document`, which is not touched again afterwards.
    const Message converted = convert(document);
    // Starts empty, so an empty outcome parses to a message with nothing set.
    Message expected;
    if (!google::protobuf::TextFormat::ParseFromString(c.outcome, &expected)) {
      // Reached when the body was read but the outcome does not parse as the message, as when it
      // holds a refusal text.
      ADD_FAILURE() << c.body << " was read, expected: " << c.outcome;
      continue;
    }
    // On a mismatch the message shows the body and the converted message on one line, in text
    // form.
    EXPECT_EQ(converted.SerializeAsString(), expected.SerializeAsString())
        << c.body << ": " << converted.ShortDebugString();
  }
}

// The lambda document sits under the "lambda" key, or is the single element of an array, and its
// record goes through to_lambda.
void check_lambdas(const std::vector<Case>& cases) {
  // Wrapper and Message are named explicitly because no argument lets them be deduced; only
  // Convert is deduced from the lambda.
  check<lambdas::SubmittedLambdaWrapper, user::v1::Lambda>(
      cases, [](lambdas::SubmittedLambdaWrapper& d) { return lambdas::to_lambda(std::move(d.lambda)); });
}

void check_triggers(const std::vector<Case>& cases) {
  check<lambda_triggers::SubmittedLambdaTriggerWrapper, user::v1::LambdaTrigger>(
      cases, [](lambda_triggers::SubmittedLambdaTriggerWrapper& d) {
        // Moves the record out of the "lambdaTrigger" key and converts it with to_lambda_trigger.
        return lambda_triggers::to_lambda_trigger(std::move(d.lambda_trigger));
      });
}

// The shared middle of the texts that refuse an integer, floating point, boolean or sequence type;
// each case adds its own prefix and its position.
const std::string kExpectedTypes = R"(expected expected one of: ["None", "Lua", "JavaScript"])";

TEST(SubmittedLambda, ScriptContentTypeByNameOrNumber) {
  // From these cases: a missing or null type becomes Lua; "None" or 0 leaves the type unset; names
  // must match case exactly; only the integers 0 to 2 are taken; a number as a string is refused;
  // and any float is refused, even 1e0, which the text shows as 1.0.
  check_lambdas({
      {R"({"lambda":{}})", "script_content_type: Lua"},
      {R"({"lambda":{"scriptContentType":null}})", "script_content_type: Lua"},
      {R"({"lambda":{"scriptContentType":"None"}})", ""},
      {R"({"lambda":{"scriptContentType":0}})", ""},
      {R"({"lambda":{"scriptContentType":"Lua"}})", "script_content_type: Lua"},
      {R"({"lambda":{"scriptContentType":1}})", "script_content_type: Lua"},
      {R"({"lambda":{"scriptContentType":"JavaScript"}})", "script_content_type: JavaScript"},
      {R"({"lambda":{"scriptContentType":2}})", "script_content_type: JavaScript"},
      {R"({"lambda":{"scriptContentType":"lua"}})",
       "unknown variant `lua`, expected one of `None`, `Lua`, `JavaScript` at line 1 column 36"},
      {R"({"lambda":{"scriptContentType":"1"}})",
       "unknown variant `1`, expected one of `None`, `Lua`, `JavaScript` at line 1 column 34"},
      {R"({"lambda":{"scriptContentType":""}})",
       "unknown variant ``, expected one of `None`, `Lua`, `JavaScript` at line 1 column 33"},
      {R"({"lambda":{"scriptContentType":3}})",
       "invalid value: integer `3`, " + kExpectedTypes + " at line 1 column 32"},
      {R"({"lambda":{"scriptContentType":-1}})",
       "invalid value: integer `-1`, " + kExpectedTypes + " at line 1 column 33"},
      {R"({"lambda":{"scriptContentType":1.0}})",
       "invalid type: floating point `1.0`, " + kExpectedTypes + " at line 1 column 34"},
      {R"({"lambda":{"scriptContentType":1e0}})",
       "invalid type: floating point `1.0`, " + kExpectedTypes + " at line 1 column 34"},
      {R"({"lambda":{"scriptContentType":true}})",
       "invalid type: boolean `true`, " + kExpectedTypes + " at line 1 column 35"},
      {R"({"lambda":{"scriptContentType":["Lua"]}})",
       "invalid type: sequence, " + kExpectedTypes + " at line 1 column 31"},
  });
}

// All devices beat one device, which beats the tagged devices; a "runAt" that names none of
// them runs nowhere, and "devicesWithTagIds" decides nothing.
TEST(SubmittedLambda, RunAtPriority) {
  // The default type that every case without one gets; the trailing space separates it from the
  // next field in text format.
  const std::string lua = "script_content_type: Lua ";
  // "allDevices" counts when present with any value, even false, 0 or {}, but null counts as
  // absent. "deviceId" counts even when empty. Tag ids keep their order and duplicates. Keys in
  // other spellings are skipped. The four-element array form reads, in order, allDevices, the
  // ignored devicesWithTagIds slot, deviceId and tagIds: [[],null,"d",null] gives all devices.
  check_lambdas({
      {R"({"lambda":{"runAt":null}})", lua},
      {R"({"lambda":{"runAt":{}}})", lua + "run_at { nowhere {} }"},
      {R"({"lambda":{"runAt":[null,null,null,null]}})", lua + "run_at { nowhere {} }"},
      {R"({"lambda":{"runAt":{"devicesWithTagIds":true}}})", lua + "run_at { nowhere {} }"},
      {R"({"lambda":{"runAt":{"allDevices":false}}})", lua + "run_at { all_devices {} }"},
      {R"({"lambda":{"runAt":{"allDevices":{}}}})", lua + "run_at { all_devices {} }"},
      {R"({"lambda":{"runAt":{"allDevices":0,"deviceId":"d","tagIds":["t"]}}})",
       lua + "run_at { all_devices {} }"},
      {R"({"lambda":{"runAt":{"allDevices":null,"deviceId":"d","tagIds":["t"]}}})",
       lua + R"(run_at { device { device_id: "d" } })"},
      {R"({"lambda":{"runAt":{"tagIds":["t"],"deviceId":""}}})",
       lua + R"(run_at { device { device_id: "" } })"},
      {R"({"lambda":{"runAt":{"tagIds":["b","a","b"],"deviceId":null}}})",
       lua + R"(run_at { tagged_devices { tag_ids: "b" tag_ids: "a" tag_ids: "b" } })"},
      {R"({"lambda":{"runAt":{"tagIds":[]}}})", lua + "run_at { tagged_devices {} }"},
      {R"({"lambda":{"runAt":[[],null,"d",null]}})", lua + "run_at { all_devices {} }"},
      {R"({"lambda":{"runAt":[null,{},null,["t"]]}})",
       lua + R"(run_at { tagged_devices { tag_ids: "t" } })"},
      {R"({"lambda":{"runAt":{"deviceIds":["d"],"device_id":"d","AllDevices":1}}})",
       lua + "run_at { nowhere {} }"},
      {R"({"lambda":{"runAt":"all"}})",
       R"(invalid type: string "all", expected struct SubmittedLambdaRunAt at line 1 column 24)"},
      {R"({"lambda":{"runAt":true}})",
       "invalid type: boolean `true`, expected struct SubmittedLambdaRunAt at line 1 column 23"},
      {R"({"lambda":{"runAt":{"deviceId":5}}})",
       "invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"lambda":{"runAt":{"allDevices":null,"allDevices":1}}})",
       "duplicate field `allDevices` at line 1 column 50"},
      {R"({"lambda":{"runAt":[null,null,null]}})",
       "invalid length 3, expected struct SubmittedLambdaRunAt with 4 elements at line 1 column 35"},
      {R"({"lambda":{"runAt":[null,null,null,null,null]}})",
       "trailing characters at line 1 column 41"},
  });
}

// The team beats the account, whether or not its text is empty; "owner" is read and dropped.
TEST(SubmittedLambda, OwnerPriority) {
  const std::string lua = "script_content_type: Lua ";
  // A null ownerTeamId counts as absent, so the account is kept. "owner" must still be a string or
  // null. Snake-case and capitalised spellings are skipped.
  check_lambdas({
      {R"({"lambda":{"ownerAccountId":"a","ownerTeamId":"t"}})", lua + R"(owner_team_id: "t")"},
      {R"({"lambda":{"ownerAccountId":"a","ownerTeamId":""}})", lua + R"(owner_team_id: "")"},
      {R"({"lambda":{"ownerTeamId":null,"ownerAccountId":"a"}})", lua + R"(owner_account_id: "a")"},
      {R"({"lambda":{"ownerAccountId":""}})", lua + R"(owner_account_id: "")"},
      {R"({"lambda":{"owner":"o"}})", lua},
      {R"({"lambda":{"owner":null,"owner_team_id":"t","OwnerTeamId":"t"}})", lua},
      {R"({"lambda":{"owner":5}})", "invalid type: integer `5`, expected a string at line 1 column 20"},
  });
}

TEST(SubmittedLambda, RecordsAndTheirArrayForms) {
  const std::string lua = "script_content_type: Lua ";
  // Ten nulls. With "i" and one more null, the lambda array form has its twelve elements; without
  // that null there are 11 and the body is refused; with two there are 13, and the text is
  // "trailing characters".
  const std::string nulls10 = "null,null,null,null,null,null,null,null,null,null";
  // Empty id, name and script vanish from the message, while empty description, trigger_id and
  // chained_lambda_id stay set. In the twelve-element form, the slots run id, name, trigger,
  // chained lambda, script, type, description, account, team, runAt, file ids and owner; the
  // owner, "o", is dropped, and a null team leaves the account.
  check_lambdas({
      {R"({"lambda":{"id":"","name":"","script":"","description":"","triggerId":"",)"
       R"("chainedLambdaId":"","fileInfoIds":[]}})",
       lua + R"(description: "" trigger_id: "" chained_lambda_id: "")"},
      {R"({"lambda":{"fileInfoIds":["f2","f1","f2",""]}})",
       lua + R"(file_info_ids: "f2" file_info_ids: "f1" file_info_ids: "f2" file_info_ids: "")"},
      // Keys of no table are skipped with their values, the module list among them.
      {R"({"lambda":{"luarocksModules":[{"module":"m","version":"1"}],"trigger_id":"t",)"
       R"("Name":1,"createdByAccountId":"x"},"other":{"a":[1]}})",
       lua},
      {R"({"lambda":{"chainedLambdaId":"c","fileInfoIds":["f"],"runAt":{"deviceId":"d"},)"
       R"("ownerTeamId":"t","ownerAccountId":"a","description":"d","scriptContentType":"JavaScript",)"
       R"("script":"s","triggerId":"tr","name":"n","id":"i"}})",
       R"(id: "i" name: "n" description: "d" trigger_id: "tr" script: "s")"
       R"( run_at { device { device_id: "d" } } file_info_ids: "f" script_content_type: JavaScript)"
       R"( chained_lambda_id: "c" owner_team_id: "t")"},
      {R"({"lambda":["i","n","tr","c","s",2,"d","a",null,{"allDevices":1},["f"],"o"]})",
       R"(id: "i" name: "n" description: "d" trigger_id: "tr" script: "s")"
       R"( run_at { all_devices {} } file_info_ids: "f" script_content_type: JavaScript)"
       R"( chained_lambda_id: "c" owner_account_id: "a")"},
      {R"({"lambda":["i","n",null,null,"s","Lua",null,null,null,null,null,null]})",
       R"(id: "i" name: "n" script: "s" script_content_type: Lua)"},
      {R"([["i",)" + nulls10 + ",null]]", lua + R"(id: "i")"},
      {R"([["i",)" + nulls10 + "]]",
       "invalid length 11, expected struct SubmittedLambda with 12 elements at line 1 column 56"},
      {R"([["i",)" + nulls10 + ",null,null]]", "trailing characters at line 1 column 62"},
      {"[]", "invalid length 0, expected struct SubmittedLambdaWrapper with 1 element at line 1 column 2"},
      {R"([{},{}])", "trailing characters at line 1 column 5"},
      {"{}", "missing field `lambda` at line 1 column 2"},
      {R"({"Lambda":{}})", "missing field `lambda` at line 1 column 13"},
      {R"({"lambda":null})", "invalid type: unit value, expected struct SubmittedLambda at line 1 column 14"},
      {R"({"lambda":[]})", "invalid length 0, expected struct SubmittedLambda with 12 elements at line 1 column 12"},
      {R"({"lambda":{},"lambda":{}})", "duplicate field `lambda` at line 1 column 21"},
      {R"({"lambda":{"name":null,"name":"n"}})", "duplicate field `name` at line 1 column 29"},
      {R"({"lambda":{"name":5}})", "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"lambda":{"fileInfoIds":["a",1]}})", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"lambda":{"fileInfoIds":"a"}})",
       R"(invalid type: string "a", expected a sequence at line 1 column 28)"},
  });
}

// Triggers are Lua scripts: whatever type is submitted, none is refused and Lua is sent. They
// have no owner keys.
TEST(SubmittedLambdaTrigger, ReadAndConverted) {
  // Any string or null is taken as the type and dropped, but an integer is refused. Unlike a
  // lambda's, an empty script stays set. The five-element array form reads id, name, description,
  // script and the type, so "x" in the last slot is taken.
  check_triggers({
      {R"({"lambdaTrigger":{}})", ""},
      {R"({"lambdaTrigger":{"scriptContentType":"Lua"}})", ""},
      {R"({"lambdaTrigger":{"scriptContentType":"JavaScript"}})", ""},
      {R"({"lambdaTrigger":{"scriptContentType":"lua"}})", ""},
      {R"({"lambdaTrigger":{"scriptContentType":""}})", ""},
      {R"({"lambdaTrigger":{"scriptContentType":null}})", ""},
      {R"({"lambdaTrigger":{"id":"","name":"","description":"","script":""}})",
       R"(description: "" script: "")"},
      {R"({"lambdaTrigger":{"id":"i","name":"n","description":"d","script":"s",)"
       R"("ownerAccountId":"a","ownerTeamId":"t","owner":"o","script_content_type":1}})",
       R"(id: "i" name: "n" description: "d" script: "s")"},
      {R"({"lambdaTrigger":["i","n",null,"s","x"]})", R"(id: "i" name: "n" script: "s")"},
      {R"([["i",null,null,null,null]])", R"(id: "i")"},
      {R"({"lambdaTrigger":{"scriptContentType":0}})",
       "invalid type: integer `0`, expected a string at line 1 column 39"},
      {R"({"lambdaTrigger":{"script":null,"script":"s"}})",
       "duplicate field `script` at line 1 column 40"},
      {R"({"lambdaTrigger":["i","n",null,"s"]})",
       "invalid length 4, expected struct SubmittedLambdaTrigger with 5 elements at line 1 column 35"},
      {R"({"lambdaTrigger":["i","n",null,"s",null,null]})", "trailing characters at line 1 column 41"},
      {"[]", "invalid length 0, expected struct SubmittedLambdaTriggerWrapper with 1 element at line 1 column 2"},
      {"{}", "missing field `lambdaTrigger` at line 1 column 2"},
      {R"({"lambda_trigger":{}})", "missing field `lambdaTrigger` at line 1 column 21"},
      {R"({"lambdaTrigger":null})",
       "invalid type: unit value, expected struct SubmittedLambdaTrigger at line 1 column 21"},
  });
}

}  // namespace
}  // namespace vantor::server::v1
