// Lambdas, lambda triggers and their templates through the real binary and the grpc++ fake user
// service: routes, list filters on the wire, the request documents as the user service receives
// them, the reply documents and the ones that cannot be written, validation before every write.
#include "resource_fixture.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vantor::server::testing {
namespace {

using namespace user::v1;

// Each test starts the server through start_traced in SetUp, and then reads the traces its routes
// leave by group, such as "lambdas" or "lambda_triggers".
class LambdasE2e : public ResourceFixture {
 protected:
  // gtest calls SetUp before each TEST_F body, so no test here sends a request before start_traced
  // has run.
  void SetUp() override { start_traced(); }
};

TEST_F(LambdasE2e, EveryRouteTracesThenNeedsAuthorization) {
  // Each row is a method, a target, a body, the trace group the route writes to and the entry it
  // writes. The PUT on /v1/lambdas/l-2 with a body id of "other" expects put(l-2), so the trace
  // names the path id, not the body's.
  expect_traced_then_unauthorized({
      {"GET", "/v1/lambdas?filter[name]=x", "", "lambdas", "get_many()"},
      {"GET", "/v1/lambdas/l1", "", "lambdas", "get_single(l1)"},
      {"POST", "/v1/lambdas", R"({"lambda":{}})", "lambdas", "post()"},
      {"PUT", "/v1/lambdas/l-2", R"({"lambda":{"id":"other"}})", "lambdas", "put(l-2)"},
      {"DELETE", "/v1/lambdas/l3", "", "lambdas", "delete(l3)"},
      {"GET", "/v1/lambdaTriggers", "", "lambda_triggers", "get_many()"},
      {"GET", "/v1/lambdaTriggers/t1", "", "lambda_triggers", "get_single(t1)"},
      {"POST", "/v1/lambdaTriggers", R"({"lambdaTrigger":{}})", "lambda_triggers", "post()"},
      // The update of a trigger names no id in its trace.
      {"PUT", "/v1/lambdaTriggers/t2", R"({"lambdaTrigger":{}})", "lambda_triggers", "put()"},
      {"DELETE", "/v1/lambdaTriggers/t3", "", "lambda_triggers", "delete(t3)"},
      {"GET", "/v1/lambdaTemplates?filter[name]=x", "", "lambda_templates", "get_many()"},
      {"GET", "/v1/lambdaTemplates/lt", "", "lambda_templates", "get_single(lt)"},
      {"GET", "/v1/lambdaTriggerTemplates", "", "lambda_trigger_templates", "get_many()"},
      {"GET", "/v1/lambdaTriggerTemplates/tt", "", "lambda_trigger_templates", "get_single(tt)"},
  });
  // A body that cannot be read is refused before the credential is looked at, and untraced.
  for (auto [method, target, body, text] :
       {std::tuple{"POST", "/v1/lambdas", R"({"lambda":{"scriptContentType":"lua"}})",
                   "unknown variant `lua`, expected one of `None`, `Lua`, `JavaScript` at line 1 column 36"},
        std::tuple{"PUT", "/v1/lambdaTriggers/t", "{}", "missing field `lambdaTrigger` at line 1 column 2"}}) {
    // send carries no credential, unlike authorized, so a 400 here shows that the body is read
    // before authorization is checked.
    const Response unreadable = send(method, target, kJson, body);
    EXPECT_EQ(unreadable.result_int(), 400) << target;
    // Variant names are matched case for case: "lua" is refused even though "Lua" is among the
    // listed names.
    EXPECT_EQ(unreadable.body(), std::string("Json deserialize error: ") + text);
  }
  // Five entries per group match the five table rows of that group above.
  EXPECT_EQ(traces("lambdas", 5).size(), 5u);
  EXPECT_EQ(traces("lambda_triggers", 5).size(), 5u);
  // The templates are read-only, and no other method is routed on these paths.
  for (auto [method, target] :
       {std::pair{"POST", "/v1/lambdaTemplates"}, std::pair{"PUT", "/v1/lambdaTemplates/x"},
        std::pair{"DELETE", "/v1/lambdaTriggerTemplates/x"}, std::pair{"PUT", "/v1/lambdas"},
        std::pair{"DELETE", "/v1/lambdaTriggers"}, std::pair{"POST", "/v1/lambdas/l"}}) {
    // authorized carries a credential, so each 404 comes from routing and not from authorization.
    // The same lambda body goes with every row, because none of these requests reaches the point
    // where it is read.
    EXPECT_EQ(authorized(method, target, R"({"lambda":{}})").result_int(), 404) << method << target;
  }
  // No request above reached the user service: the unreadable bodies stop at 400, the unrouted
  // ones at 404, and the rest at authorization.
  EXPECT_TRUE(calls().empty());
}

// A key given without a value is sent as the empty text, a key not given is not sent, the first
// of two wins; a trigger's list reads its owner keys only. One "?" directly after the target's
// "?" is skipped.
TEST_F(LambdasE2e, ListFiltersOnTheWire) {
  // Each row is a target and the filter text the user service receives. Worked cases: "a+b%20c"
  // arrives as "a+b c", so "+" stays as it is; "%FF" and a lone "%" are passed on undecoded; keys
  // are matched exactly, so filter[Name] and filter[owner_team] give nothing, and page and sort
  // are ignored. The expected text follows the message's field order, not the query's.
  expect_list_filters<LambdaFilter>("FindManyLambdas", {
      {"/v1/lambdas", ""},
      {"/v1/lambdas?filter[trigger]", R"(trigger: "")"},
      {"/v1/lambdas?filter[name]=&filter[ownerTeam]", R"(name: "" owner_team: "")"},
      {"/v1/lambdas?filter[name]=a&filter[name]=b", R"(name: "a")"},
      {"/v1/lambdas?=filter[name]", R"(name: "")"},
      {"/v1/lambdas??filter[ownerAccount]=o", R"(owner_account: "o")"},
      {"/v1/lambdas?filter%5Bname%5D=a+b%20c,d%26e%3Df", R"(name: "a+b c,d&e=f")"},
      {"/v1/lambdas?filter[name]=%FF&filter[trigger]=50%", R"(name: "%FF" trigger: "50%")"},
      {"/v1/lambdas?filter[Name]=a&filter[owner_team]=b&page=2&sort=name", ""},
      {"/v1/lambdas?filter[ownerAccount]=o&filter[ownerTeam]=t&filter[trigger]=tr&filter[name]=n",
       R"(name: "n" trigger: "tr" owner_team: "t" owner_account: "o")"},
  });
  // A trigger list reads only ownerTeam and ownerAccount, so name and trigger filters give an
  // empty filter.
  expect_list_filters<LambdaTriggerFilter>("FindManyLambdaTriggers", {
      {"/v1/lambdaTriggers", ""},
      {"/v1/lambdaTriggers?filter[ownerTeam]=a&filter[ownerTeam]=b", R"(owner_team: "a")"},
      {"/v1/lambdaTriggers?filter[ownerAccount]&filter%5BownerTeam%5D=t",
       R"(owner_team: "t" owner_account: "")"},
      {"/v1/lambdaTriggers?filter[name]=n&filter[trigger]=t", ""},
  });
  // The lowercase "ownerteam", trigger and ids keys are not read for templates, so that row sends
  // no filter at all.
  expect_list_filters<LambdaTemplateFilter>("FindManyLambdaTemplates", {
      {"/v1/lambdaTemplates", ""},
      {"/v1/lambdaTemplates?filter[name]", R"(name: "")"},
      {"/v1/lambdaTemplates?filter[name]=a%20b&filter[ownerAccount]=u1&filter[ownerTeam]=t1",
       R"(name: "a b" owner_account: "u1" owner_team: "t1")"},
      {"/v1/lambdaTemplates?filter[ownerteam]=t1&filter[trigger]=x&filter[ids]=a,b", ""},
  });
  // After the skipped second "?", "a+b" keeps its "+", and the first of the two name values is the
  // one sent.
  expect_list_filters<LambdaTriggerTemplateFilter>("FindManyLambdaTriggerTemplates", {
      {"/v1/lambdaTriggerTemplates", ""},
      {"/v1/lambdaTriggerTemplates??filter[name]=a+b&filter[name]=c", R"(name: "a+b")"},
      {"/v1/lambdaTriggerTemplates?filter[ownerTeam]=", R"(owner_team: "")"},
  });
}

TEST_F(LambdasE2e, LambdaDocumentsAsTheUserServiceReceivesThem) {
  // A lambda whose body names no scriptContentType reaches the user service as Lua, while an
  // explicit "None" sends nothing for that field. The number 2 reads as JavaScript, and the
  // luarocksModules given beside it are not sent.
  const std::string lua = "script_content_type: Lua ";
  // Each row is a submitted body and either the text the user service receives or "400 " followed
  // by the error. The runAt rows show which variant is chosen by the keys present and not by their
  // values: allDevices false with a deviceId still gives all_devices, an empty deviceId with
  // tagIds gives device, and an empty tagIds gives tagged_devices.
  check_bodies<Lambda>("/v1/lambdas", "Lambda", {"POST"}, {
      {R"({"lambda":{}})", lua},
      {R"({"lambda":{"scriptContentType":"None"}})", ""},
      {R"({"lambda":{"scriptContentType":2,"luarocksModules":[{"module":"m","version":"1"}]}})",
       "script_content_type: JavaScript"},
      {R"({"lambda":{"runAt":{}}})", lua + "run_at { nowhere {} }"},
      {R"({"lambda":{"runAt":{"allDevices":false,"deviceId":"d"}}})", lua + "run_at { all_devices {} }"},
      {R"({"lambda":{"runAt":{"deviceId":"","tagIds":["t"]}}})", lua + R"(run_at { device {} })"},
      {R"({"lambda":{"runAt":{"tagIds":[]}}})", lua + "run_at { tagged_devices {} }"},
      {R"({"lambda":{"ownerAccountId":"a","ownerTeamId":""}})", lua + R"(owner_team_id: "")"},
      {R"({"lambda":["i","n","tr","c","s","JavaScript","d",null,"t",{"tagIds":["a","b"]},["f"],"o"]})",
       R"(id: "i" name: "n" description: "d" trigger_id: "tr" script: "s")"
       R"( run_at { tagged_devices { tag_ids: "a" tag_ids: "b" } } file_info_ids: "f")"
       R"( script_content_type: JavaScript chained_lambda_id: "c" owner_team_id: "t")"},
      {R"({"lambda":{"scriptContentType":-1}})",
       R"(400 invalid value: integer `-1`, expected expected one of: ["None", "Lua", "JavaScript"])"
       " at line 1 column 33"},
      {R"({"lambda":{"runAt":1}})",
       "400 invalid type: integer `1`, expected struct SubmittedLambdaRunAt at line 1 column 20"},
      {R"({"lambda":null})", "400 invalid type: unit value, expected struct SubmittedLambda at line 1 column 14"},
  });
  // On PUT the path id replaces whatever id the body gave.
  check_bodies<Lambda>("/v1/lambdas/p%2F1", "Lambda", {"PUT"}, {
      {R"({"lambda":{"id":"body","name":"n"}})", lua + R"(id: "p/1" name: "n")"},
      {R"({"lambda":{"luarocksModules":[{"module":"m"}]}})", lua + R"(id: "p/1")"},
  });
  // The trace carries the decoded path id, so "p%2F1" appears as "p/1".
  expect_trace("lambdas", "put(p/1)");
}

TEST_F(LambdasE2e, TriggerDocumentsAsTheUserServiceReceivesThem) {
  // A trigger's scriptContentType and ownerTeamId are not sent, and neither is an empty name,
  // while an empty script is. In the array form a fifth element of "lua" is accepted, but in the
  // object form the number 1 is refused because a string is expected there.
  check_bodies<LambdaTrigger>("/v1/lambdaTriggers", "LambdaTrigger", {"POST"}, {
      {R"({"lambdaTrigger":{}})", ""},
      {R"({"lambdaTrigger":{"id":"i","scriptContentType":"JavaScript","ownerTeamId":"t"}})", R"(id: "i")"},
      {R"({"lambdaTrigger":{"name":"","description":null,"script":""}})", R"(script: "")"},
      {R"({"lambdaTrigger":["i","n","d","s","lua"]})", R"(id: "i" name: "n" description: "d" script: "s")"},
      {R"({"lambdaTrigger":{"name":null,"name":"n"}})", "400 duplicate field `name` at line 1 column 36"},
      {R"({"lambdaTrigger":{"scriptContentType":1}})",
       "400 invalid type: integer `1`, expected a string at line 1 column 39"},
  });
  // The path id t1 replaces the body's t2, as it does for lambdas.
  check_bodies<LambdaTrigger>("/v1/lambdaTriggers/t1", "LambdaTrigger", {"PUT"}, {
      {R"({"lambdaTrigger":{"id":"t2","name":"n"}})", R"(id: "t1" name: "n")"},
      {R"({"lambdaTrigger":{}})", R"(id: "t1")"},
  });
  // Six POST bodies leave four post() entries, because the two refused with a 400 leave none; the
  // PUTs trace without their id.
  EXPECT_EQ(traces("lambda_triggers", 6), (std::vector<std::string>{
                                           "post()", "post()", "post()", "post()", "put()", "put()"}));
}

TEST_F(LambdasE2e, ValidationErrorsAndFailuresStopTheWrite) {
  // Each row is the request, the validation call it makes first and the write call that must not
  // follow once validation fails.
  expect_validation_stops_the_write({
      {"POST", "/v1/lambdas", R"({"lambda":{}})", "ValidateLambda", "CreateLambda"},
      {"PUT", "/v1/lambdas/l", R"({"lambda":{}})", "ValidateLambda", "UpdateLambda"},
      {"POST", "/v1/lambdaTriggers", R"({"lambdaTrigger":{}})", "ValidateLambdaTrigger",
       "CreateLambdaTrigger"},
      {"PUT", "/v1/lambdaTriggers/t", R"({"lambdaTrigger":{}})", "ValidateLambdaTrigger",
       "UpdateLambdaTrigger"},
  });
}

TEST_F(LambdasE2e, ReadsDeletesAndReplyDocuments) {
  // Each row is a list target and its body when the user service returns no items: an empty array
  // under the plural key.
  expect_empty_lists({
      {"/v1/lambdas", R"({"lambdas":[]})"},
      {"/v1/lambdaTriggers", R"({"lambdaTriggers":[]})"},
      {"/v1/lambdaTemplates", R"({"lambdaTemplates":[]})"},
      {"/v1/lambdaTriggerTemplates", R"({"lambdaTriggerTemplates":[]})"},
  });

  // The items come back as the user service gave them, in the order of a list reply.
  service_.on("FindManyLambdas",
              answer(field1(encoded<Lambda>(
                         R"(id: "l" name: "n" description: "d" trigger_id: "t" script: "s")"
                         R"( run_at { tagged_devices { tag_ids: "a" } } file_info_ids: "f")"
                         R"( luarocks_modules { module: "m" version: "1" } script_content_type: JavaScript)"
                         R"( chained_lambda_id: "c" created_at { seconds: 1704067200 } owner_team_id: "ot")")) +
                     field1(encoded<Lambda>(R"(run_at {} luarocks_modules {})"))));
  // The second item shows the defaults: unset strings, arrays and createdByAccountId are written
  // as empty, an unset enum is written as "None", and description, triggerId, chainedLambdaId,
  // createdAt and ownerTeamId are left out. created_at in seconds is written as an RFC 3339 text
  // with an explicit offset.
  EXPECT_EQ(authorized("GET", "/v1/lambdas").body(),
            R"({"lambdas":[{"id":"l","name":"n","description":"d","triggerId":"t","script":"s",)"
            R"("runAt":{"taggedDevices":{"tagIds":["a"]}},"fileInfoIds":["f"],)"
            R"("luarocksModules":[{"module":"m","version":"1"}],"scriptContentType":"JavaScript",)"
            R"("chainedLambdaId":"c","createdAt":"2024-01-01T00:00:00+00:00","createdByAccountId":"",)"
            R"("ownerTeamId":"ot"},)"
            R"({"id":"","name":"","script":"","runAt":{},"fileInfoIds":[],)"
            R"("luarocksModules":[{"module":"","version":""}],"scriptContentType":"None",)"
            R"("createdByAccountId":""}]})");
  // The templates spell their module list "luaRocksModules"; a trigger template's script is
  // written only when it is set.
  service_.on("FindLambdaTemplate",
              answer(field1(encoded<LambdaTemplate>(
                  R"(id: "lt" script_content_type: JavaScript lua_rocks_modules { module: "m" })"))));
  // name, script, faIcon and createdByAccountId are written even when unset, and a module without
  // a version gets "".
  EXPECT_EQ(authorized("GET", "/v1/lambdaTemplates/lt?filter[name]=x").body(),
            R"({"lambdaTemplate":{"id":"lt","name":"","script":"","scriptContentType":"JavaScript",)"
            R"("luaRocksModules":[{"module":"m","version":""}],"faIcon":"","createdByAccountId":""}})");
  service_.on("FindManyLambdaTriggerTemplates",
              answer(field1(encoded<LambdaTriggerTemplate>(R"(id: "a" owner_account_id: "o")")) +
                     field1(encoded<LambdaTriggerTemplate>(R"(id: "b" script: "" fa_icon: "i")"))));
  // Item "a" has no script, so its reply has no "script" key, while "b" sets an empty one and gets
  // "script":"". An unset type reads as "Lua" here, not "None" as for lambdas, and ownerAccountId
  // appears only when it is set.
  EXPECT_EQ(authorized("GET", "/v1/lambdaTriggerTemplates").body(),
            R"({"lambdaTriggerTemplates":[{"id":"a","name":"","scriptContentType":"Lua",)"
            R"("luaRocksModules":[],"faIcon":"","createdByAccountId":"","ownerAccountId":"o"},)"
            R"({"id":"b","name":"","script":"","scriptContentType":"Lua","luaRocksModules":[],)"
            R"("faIcon":"i","createdByAccountId":""}]})");
  service_.on("FindLambdaTrigger", answer(field1(encoded<LambdaTrigger>(R"(id: "t" script: "")"))));
  // An empty script that is set is written, and with no type in the reply the type is written as
  // "Lua".
  EXPECT_EQ(authorized("GET", "/v1/lambdaTriggers/t").body(),
            R"({"lambdaTrigger":{"id":"t","name":"","script":"","scriptContentType":"Lua",)"
            R"("createdByAccountId":""}})");
  const auto reads = calls();
  // names gives the call names in the order the user service received them: one for each GET
  // above.
  ASSERT_EQ(names(reads), (std::vector<std::string>{"FindManyLambdas", "FindLambdaTemplate",
                                                    "FindManyLambdaTriggerTemplates", "FindLambdaTrigger"}));
  // A single read sends only its id, in field 1.
  EXPECT_EQ(reads[1].requests.at(0), field1("lt"));  // the query of a read is ignored

  expect_reads_and_deletes_decode_the_id({{"lambdas", "Lambda"}, {"lambdaTriggers", "LambdaTrigger"}});
  // The trigger delete traced with "a%2Fb%20c" decoded as "a/b c".
  expect_trace("lambda_triggers", "delete(a/b c)");
  for (auto [target, call] : {std::pair{"/v1/lambdaTemplates/a%2Fb%20c", "FindLambdaTemplate"},
                              std::pair{"/v1/lambdaTriggerTemplates/a%2Fb%20c", "FindLambdaTriggerTemplate"}}) {
    // A reply whose item field holds empty bytes counts as an item, which is enough for a 200.
    service_.on(call, answer(field1("")));
    EXPECT_EQ(authorized("GET", target).result_int(), 200) << target;
    const auto sent = calls();
    // Only this one call appears, because the calls before it were already taken by the earlier
    // calls().
    ASSERT_EQ(names(sent), std::vector<std::string>{call});
    EXPECT_EQ(sent[0].requests.at(0), field1("a/b c"));
  }

  service_.fail("FindLambdaTemplate", ::grpc::StatusCode::NOT_FOUND, "no template lt");
  const Response missing = authorized("GET", "/v1/lambdaTemplates/lt");
  EXPECT_EQ(missing.result_int(), 404);
  // A NOT_FOUND status from the user service becomes a 404 whose body is the status message, as it
  // was given.
  EXPECT_EQ(missing.body(), "no template lt");
}

// An enum number without a name cannot be written: the whole reply is a 500 naming the number,
// with nothing of the document in it. A reply without its item is a 500 too.
TEST_F(LambdasE2e, UnwritableAndMissingItems) {
  // One scripted reply: the call it answers, the encoded reply, the target that reads it, and the
  // number the error names.
  struct Case {
    std::string_view call;
    std::string reply;
    std::string_view target;
    std::string_view variant;
  };
  // In the first case the valid JavaScript item comes first, yet the whole list fails on the 3
  // that follows it.
  const Case cases[] = {
      {"FindManyLambdas",
       field1(encoded<Lambda>("script_content_type: JavaScript")) +
           field1(encoded<Lambda>("script_content_type: 3")),
       "/v1/lambdas", "3"},
      {"FindLambdaTrigger", field1(encoded<LambdaTrigger>("script_content_type: 1")),
       "/v1/lambdaTriggers/t", "1"},
      {"FindManyLambdaTemplates", field1(encoded<LambdaTemplate>("script_content_type: -1")),
       "/v1/lambdaTemplates", "-1"},
      {"FindLambdaTriggerTemplate", field1(encoded<LambdaTriggerTemplate>("script_content_type: 1")),
       "/v1/lambdaTriggerTemplates/t", "1"},
  };
  for (const auto& c : cases) {
    service_.on(std::string(c.call), answer(c.reply));
    const Response response = authorized("GET", c.target);
    EXPECT_EQ(response.result_int(), 500) << c.target;
    // The error goes out as plain text, not as JSON.
    EXPECT_EQ(field(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body(), "Json serialize error: Invalid variant " + std::string(c.variant));
  }
  // The result is not checked; this takes the calls made by the loop above before the empty
  // replies are scripted.
  calls();

  service_.on_any(empty_reply);
  // FindLambdaTriggerTemplate still holds the reply scripted for it in the loop above, so it is
  // set to the empty reply on its own.
  service_.on("FindLambdaTriggerTemplate", empty_reply);
  // Each row is a request and the document key that its empty reply lacks; the POST and PUT rows
  // get the empty reply for their write as well.
  for (auto [method, target, body, key] :
       {std::tuple{"GET", "/v1/lambdas/l", "", "lambda"},
        std::tuple{"POST", "/v1/lambdas", R"({"lambda":{}})", "lambda"},
        std::tuple{"PUT", "/v1/lambdaTriggers/t", R"({"lambdaTrigger":{}})", "lambdaTrigger"},
        std::tuple{"GET", "/v1/lambdaTemplates/t", "", "lambdaTemplate"},
        std::tuple{"GET", "/v1/lambdaTriggerTemplates/t", "", "lambdaTriggerTemplate"}}) {
    const Response response = authorized(method, target, body);
    EXPECT_EQ(response.result_int(), 500) << method << " " << target;
    EXPECT_EQ(response.body(), std::string("The user service's reply holds no ") + key);
  }
}

}  // namespace
}  // namespace vantor::server::testing
