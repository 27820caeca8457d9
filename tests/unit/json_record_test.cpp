// Request documents read through record tables, and the Role and LinkedAccount readers.
#include "codec/json_record.h"
#include "codec/json_time.h"
#include "json_text.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>

namespace vantor::codec::json {
namespace {

namespace v1 = vantor::user::v1;

// A submitted record shaped like the device, facility and tag records.
struct SubmittedThing {
  // Every member is optional, so an absent member or a null one leaves nullopt instead of failing.
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::string> owner_team_id;
};
// Table order is also the position order for the array form, so [[id, name, tagIds, ownerTeamId]]
// fills the members in turn. The quoted names are the only keys matched, exactly as written:
// "tag_ids" in the values test is passed over as unknown.
inline constexpr auto kSubmittedThing = record<SubmittedThing>(
    "SubmittedThing", member<&SubmittedThing::id>("id"), member<&SubmittedThing::name>("name"),
    member<&SubmittedThing::tag_ids>("tagIds"),
    member<&SubmittedThing::owner_team_id>("ownerTeamId"));

struct SubmittedThingWrapper {
  SubmittedThing thing;
};
// record_member reads "thing" with kSubmittedThing's rules, which is why nested faults name struct
// SubmittedThing and not the wrapper.
inline constexpr auto kSubmittedThingWrapper = record<SubmittedThingWrapper>(
    "SubmittedThingWrapper", record_member<&SubmittedThingWrapper::thing, kSubmittedThing>("thing"));

// read_document gives an empty optional on success. The document is assigned to out even after a
// fault, so a caller sees whatever was filled before it.
std::string read_thing(std::string_view body, SubmittedThingWrapper* out = nullptr) {
  SubmittedThingWrapper document;
  const auto error = read_document(body, kSubmittedThingWrapper, document);
  if (out) *out = document;
  return error ? error->text() : "ok";
}

// Keys match case-sensitively, so "Thing" counts as missing. A null record is a type fault, and a
// repeated key is a fault even when one value was null. In the array form, too few elements fail
// at the closing bracket, while an extra element or value is reported as trailing characters.
// Unknown members are still syntax-checked, as the final case fails inside "other".
TEST(JsonRecord, SubmittedRecordFaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `thing` at line 1 column 2"},
      {R"({"Thing":{}})", "missing field `thing` at line 1 column 12"},
      {R"({"thing":null})", "invalid type: unit value, expected struct SubmittedThing at line 1 column 13"},
      {R"({"thing":"x"})", R"(invalid type: string "x", expected struct SubmittedThing at line 1 column 12)"},
      {"5", "invalid type: integer `5`, expected struct SubmittedThingWrapper at line 1 column 1"},
      {R"({"thing":{},"thing":{}})", "duplicate field `thing` at line 1 column 19"},
      {R"({"thing":{"name":5}})", "invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"thing":{"name":null,"name":"a"}})", "duplicate field `name` at line 1 column 28"},
      {R"({"thing":{"tagIds":"a"}})", R"(invalid type: string "a", expected a sequence at line 1 column 22)"},
      {R"({"thing":{"tagIds":[null]}})", "invalid type: unit value, expected a string at line 1 column 24"},
      {R"({"thing":{"tagIds":[1,"a"]}})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {"[]", "invalid length 0, expected struct SubmittedThingWrapper with 1 element at line 1 column 2"},
      {"[[null,null,null]]", "invalid length 3, expected struct SubmittedThing with 4 elements at line 1 column 17"},
      {"[[null,null,null,null,null]]", "trailing characters at line 1 column 23"},
      {"[[null,null,null,null,]]", "trailing comma at line 1 column 23"},
      {"[[null,null,null,null] x]", "trailing characters at line 1 column 24"},
      {"[{},{}]", "trailing characters at line 1 column 5"},
      {R"({"thing":{}} {})", "trailing characters at line 1 column 14"},
      {R"({"thing":{},"other":[1,{"x":tru]})", "expected ident at line 1 column 32"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read_thing(body), expected) << body;
}

TEST(JsonRecord, SubmittedRecordValues) {
  SubmittedThingWrapper document;
  // Unknown members at any depth are skipped, and an empty id is a value and not an absence. A
  // null name leaves nullopt, list entries keep their order and repeats, and the misnamed
  // "tag_ids" holding 5 is skipped without complaint.
  ASSERT_EQ(read_thing(R"({"other":{"deep":[[[]]]},"thing":{"id":"","name":null,"tag_ids":5,)"
                       R"("tagIds":["b","a","b"],"ownerTeamId":"t"},"x":null})",
                       &document),
            "ok");
  EXPECT_EQ(document.thing.id, "");
  EXPECT_EQ(document.thing.name, std::nullopt);
  EXPECT_EQ(document.thing.tag_ids, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(document.thing.owner_team_id, "t");

  ASSERT_EQ(read_thing(R"([["i", null, [], "\u0074"]])", &document), "ok");
  EXPECT_EQ(document.thing.id, "i");
  EXPECT_EQ(document.thing.name, std::nullopt);
  EXPECT_EQ(document.thing.tag_ids, std::vector<std::string>{});
  EXPECT_EQ(document.thing.owner_team_id, "t");

  // Whitespace around tokens is allowed. read_thing starts from a fresh document, so id is nullopt
  // here and not the "i" left over from the previous read.
  ASSERT_EQ(read_thing(R"( [ { } ] )", &document), "ok");
  EXPECT_EQ(document.thing.id, std::nullopt);
}

// Required members, null refused, the first missing member in table order named.
struct Token {
  std::string token;
  std::string refresh_token;
};
// Length faults name the record "JsonToken", the name given in the table, not the C++ type.
inline constexpr auto kToken =
    record<Token>("JsonToken", member<&Token::token>("token"),
                  member<&Token::refresh_token>("refresh_token"));

// Any value but null marks presence.
struct RunAt {
  // all_devices becomes true even for the value false; the value itself is skipped.
  bool all_devices = false;
  std::optional<std::string> device_id;
};
inline constexpr auto kRunAt = record<RunAt>("SubmittedRunAt",
                                             presence_member<&RunAt::all_devices>("allDevices"),
                                             member<&RunAt::device_id>("deviceId"));

TEST(JsonRecord, RequiredAndPresenceMembers) {
  Token token;
  // A missing field is reported at the column after the object's closing brace.
  EXPECT_EQ(read_document("{}", kToken, token)->text(), "missing field `token` at line 1 column 2");
  EXPECT_EQ(read_document(R"({"token":"a"})", kToken, token)->text(),
            "missing field `refresh_token` at line 1 column 13");
  EXPECT_EQ(read_document(R"({"token":null})", kToken, token)->text(),
            "invalid type: unit value, expected a string at line 1 column 13");
  // One positional element for two required members fails at the closing bracket; two elements
  // fill them in table order.
  EXPECT_EQ(read_document(R"(["a"])", kToken, token)->text(),
            "invalid length 1, expected struct JsonToken with 2 elements at line 1 column 5");
  ASSERT_FALSE(read_document(R"(["a","b"])", kToken, token));
  EXPECT_EQ(token.refresh_token, "b");

  // Every one of these, from false and 0 to a nested object, sets all_devices, and each value is
  // consumed whole.
  for (const char* present : {"false", "0", "\"\"", "[]", "{}", "{\"a\":[1]}"}) {
    RunAt run_at;
    ASSERT_FALSE(read_document(std::string(R"({"allDevices":)") + present + "}", kRunAt, run_at));
    EXPECT_TRUE(run_at.all_devices) << present;
  }
  RunAt run_at;
  ASSERT_FALSE(read_document(R"({"allDevices":null,"deviceId":"d"})", kRunAt, run_at));
  EXPECT_FALSE(run_at.all_devices);
  EXPECT_EQ(run_at.device_id, "d");
  // A value that only marks presence is still syntax-checked: "[}" fails at the brace.
  EXPECT_EQ(read_document(R"({"allDevices":[})", kRunAt, run_at)->text(),
            "expected value at line 1 column 16");
}

// "ok" or the reader's text; the message read goes to `out`.
template <class M>
std::string read_message(std::string_view body, M* out = nullptr) {
  M message;
  // Without a table, read_document picks the generated message's own reader by the message type.
  const auto error = read_document(body, message);
  if (out) *out = message;
  return error ? error->text() : "ok";
}

std::string read_role(std::string_view body, v1::Role* out = nullptr) {
  return read_message(body, out);
}

TEST(JsonRecord, RoleReader) {
  // A field is accepted under its JSON name and its proto name, and a repeat under either is a
  // duplicate named by the JSON name. ownerAccountId and ownerTeamId clash with each other, and
  // the later one is named. A value followed by null is still a duplicate, and a bad month in
  // createdAt gives the time parser's own message.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"display_name":"a","displayName":"b"})", "duplicate field `displayName` at line 1 column 33"},
      {R"({"ownerAccountId":"a","ownerTeamId":"b"})", "duplicate field `ownerTeamId` at line 1 column 35"},
      {R"({"ownerTeamId":"b","owner_account_id":"a"})", "duplicate field `ownerAccountId` at line 1 column 37"},
      {R"({"ownerAccountId":"a","ownerAccountId":null})", "duplicate field `ownerAccountId` at line 1 column 38"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"createdAt":5})", "invalid type: integer `5`, expected a date string at line 1 column 14"},
      {R"({"createdAt":"2024-13-01T00:00:00Z"})", "input is out of range at line 1 column 35"},
      {R"([])", "invalid type: sequence, expected struct vantor.user.v1.Role at line 1 column 0"},
      {R"(null)", "invalid type: null, expected struct vantor.user.v1.Role at line 1 column 4"},
      {R"({"unknown":{"a":[1,]}})", "trailing comma at line 1 column 20"},
      {R"({"unknown":{"a":[1,}]}})", "expected value at line 1 column 20"},
  };
  for (const auto& [body, expected] : faults) EXPECT_EQ(read_role(body), expected) << body;

  v1::Role role;
  ASSERT_EQ(read_role("{}", &role), "ok");
  // An empty object sets nothing, so the message serializes to no bytes at all.
  EXPECT_EQ(role.SerializeAsString(), "");

  // A null deletedAt followed by a dated one is accepted. A null ownerAccountId before ownerTeamId
  // causes no clash. "Name" differs in case, so its integer is skipped as unknown, and a null
  // deleted_by_account_id leaves that field unset.
  ASSERT_EQ(read_role(R"({"deletedAt":null,"deletedAt":"2024-01-01T00:00:00Z","Name":1,)"
                      R"("ownerAccountId":null,"ownerTeamId":"b","display_name":"D",)"
                      R"("createdAt":"2024-05-01T12:00:00.5+02:00","deleted_by_account_id":null})",
                      &role),
            "ok");
  // 2024-01-01T00:00:00Z is 1,704,067,200 seconds after the epoch.
  EXPECT_EQ(role.deleted_at().seconds(), 1'704'067'200);
  EXPECT_EQ(role.owner_team_id(), "b");
  EXPECT_EQ(role.display_name(), "D");
  EXPECT_FALSE(role.has_deleted_by_account_id());
  std::string written;
  // write_json returns a false value on success. Its output writes non-optional strings even when
  // empty and leaves out unset optional fields. Times are written in UTC with milliseconds, so
  // 12:00:00.5+02:00 becomes 10:00:00.500+00:00.
  ASSERT_FALSE(write_json(role, written));
  EXPECT_EQ(written,
            R"({"id":"","name":"","displayName":"D","createdAt":"2024-05-01T10:00:00.500+00:00",)"
            R"("createdByAccountId":"","deletedAt":"2024-01-01T00:00:00+00:00","ownerTeamId":"b"})");
}

std::string read_linked_account(std::string_view body, v1::LinkedAccount* out = nullptr) {
  return read_message(body, out);
}

TEST(JsonRecord, LinkedAccountReaderAndEnums) {
  // Enum fields take a variant's exact name or its number. A number outside the enum, null, or a
  // float fails with the list of names, and a wrong-case name is an unknown variant. Integers in
  // metadata must stay below 2^53 in magnitude, so 9007199254740992 is refused in either sign.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"type":2})",
       R"(invalid value: integer `2`, expected expected one of: ["IdentityProvider", "PaymentProvider"] at line 1 column 9)"},
      {R"({"type":-1})",
       R"(invalid value: integer `-1`, expected expected one of: ["IdentityProvider", "PaymentProvider"] at line 1 column 10)"},
      {R"({"type":null})",
       R"(invalid type: null, expected expected one of: ["IdentityProvider", "PaymentProvider"] at line 1 column 12)"},
      {R"({"type":1.0})",
       R"(invalid type: floating point `1.0`, expected expected one of: ["IdentityProvider", "PaymentProvider"] at line 1 column 11)"},
      {R"({"type":"identityProvider"})",
       "unknown variant `identityProvider`, expected `IdentityProvider` or `PaymentProvider` at line 1 column 26"},
      {R"({"provider":"github"})",
       "unknown variant `github`, expected one of `GitHub`, `GitLab`, `Stripe` at line 1 column 20"},
      {R"({"provider":true})",
       R"(invalid type: boolean `true`, expected expected one of: ["GitHub", "GitLab", "Stripe"] at line 1 column 16)"},
      {R"({"metadata":{"n":9007199254740992}})",
       "out of range integral type conversion attempted at line 1 column 33"},
      {R"({"metadata":{"n":-9007199254740992}})",
       "out of range integral type conversion attempted at line 1 column 34"},
      {R"({"metadata":[]})", "invalid type: sequence, expected google.protobuf.Struct at line 1 column 12"},
      {R"({"provider_uid":"a","providerUid":"b"})", "duplicate field `providerUid` at line 1 column 33"},
  };
  for (const auto& [body, expected] : faults) EXPECT_EQ(read_linked_account(body), expected) << body;

  v1::LinkedAccount account;
  // Inside metadata a repeated key keeps its last value without a duplicate fault, 1e300 is
  // accepted as a number, and list items may be of any kind, down to an object holding a list.
  ASSERT_EQ(read_linked_account(R"({"type":1,"provider":"Stripe","ownerTeamId":"x",)"
                                R"("metadata":{"n":1,"n":2,"big":9007199254740991,"f":1e300,)"
                                R"("l":[null,true,"s",{"k":[]}]},"owner_account_id":"o"})",
                                &account),
            "ok");
  EXPECT_EQ(account.type(), v1::LinkedAccount::PaymentProvider);
  EXPECT_EQ(account.provider(), v1::LinkedAccount::Stripe);
  EXPECT_EQ(account.owner_account_id(), "o");
  const auto& fields = account.metadata().fields();
  EXPECT_EQ(fields.at("n").number_value(), 2);
  EXPECT_EQ(fields.at("big").number_value(), 9007199254740991.0);
  EXPECT_EQ(fields.at("l").list_value().values(3).struct_value().fields().at("k").kind_case(),
            google::protobuf::Value::kListValue);
  // Null metadata leaves the field unset, and the type may also be given by name.
  ASSERT_EQ(read_linked_account(R"({"type":"PaymentProvider","metadata":null})", &account), "ok");
  EXPECT_EQ(account.type(), v1::LinkedAccount::PaymentProvider);
  EXPECT_FALSE(account.has_metadata());

  // Depth counts from the body's outermost value: the account is level 1, metadata level 2.
  const auto deep = [](std::size_t levels) {
    std::string body = R"({"metadata":)";
    for (std::size_t i = 0; i < levels; ++i) body += R"({"a":)";
    body += "1";
    body += std::string(levels + 1, '}');
    return body;
  };
  // The first of the nested objects is metadata itself, at level 2, so deep(126) puts the
  // innermost at level 127, the most allowed; deep(127) reaches 128 and is refused.
  EXPECT_EQ(read_linked_account(deep(126)), "ok");
  EXPECT_EQ(read_linked_account(deep(127)).substr(0, 24), "recursion limit exceeded");
}

TEST(JsonRecord, LambdaScriptContentTypeReader) {
  // This enum accepts a name or a number within its range. The string "1" is an unknown name, not
  // a number. The expected numbers are the enum values printed through to_string.
  const std::pair<const char*, const char*> cases[] = {
      {R"("Lua")", "1"},
      {"1", "1"},
      {"2", "2"},
      {R"("None")", "0"},
      {R"("lua")", "unknown variant `lua`, expected one of `None`, `Lua`, `JavaScript` at line 1 column 5"},
      {R"("1")", "unknown variant `1`, expected one of `None`, `Lua`, `JavaScript` at line 1 column 3"},
      {"3", R"(invalid value: integer `3`, expected expected one of: ["None", "Lua", "JavaScript"] at line 1 column 1)"},
      {"true", R"(invalid type: boolean `true`, expected expected one of: ["None", "Lua", "JavaScript"] at line 1 column 4)"},
  };
  for (const auto& [text, expected] : cases) {
    Reader reader(text);
    v1::Lambda_ScriptContentType value{};
    // finish requires that nothing but whitespace follows the single value.
    const bool ok = v1::read_json(reader, value) && reader.finish();
    EXPECT_EQ(ok ? std::to_string(value) : reader.error()->text(), expected) << text;
  }
}

// A request document whose record is a message read with its own rules.
struct JsonRole {
  v1::Role role;
};
// The role member is a generated message, so it is read by the message's own rules, and its faults
// name struct vantor.user.v1.Role.
inline constexpr auto kJsonRole = record<JsonRole>("JsonRole", member<&JsonRole::role>("role"));

TEST(JsonRecord, MessageInsideARequestDocument) {
  JsonRole document;
  // In the positional form the role is the single element, itself written as an object.
  ASSERT_FALSE(read_document(R"([{"name":"x"}])", kJsonRole, document));
  EXPECT_EQ(document.role.name(), "x");
  EXPECT_EQ(read_document(R"({"role":null})", kJsonRole, document)->text(),
            "invalid type: null, expected struct vantor.user.v1.Role at line 1 column 12");
  EXPECT_EQ(read_document("[]", kJsonRole, document)->text(),
            "invalid length 0, expected struct JsonRole with 1 element at line 1 column 2");
  EXPECT_EQ(read_document(R"({"Role":{}})", kJsonRole, document)->text(),
            "missing field `role` at line 1 column 11");
  // The wrapper keeps its own words once the message is read.
  EXPECT_EQ(read_document(R"({"role":{},"role":null})", kJsonRole, document)->text(),
            "duplicate field `role` at line 1 column 17");
}

// ---- The memory of documents, charged as they are built ----

// Grants up to a cap and remembers the most it granted.
class CappedAccount final : public MemoryAccount {
 public:
  // The default cap is the largest size_t, so this account never refuses and only records what it
  // grants.
  explicit CappedAccount(std::size_t cap = std::numeric_limits<std::size_t>::max()) : cap_(cap) {}
  // Each argument is treated as a running total, so the largest total granted is the document's
  // whole charge.
  bool grant(std::size_t total) override {
    // A refused total is not recorded, so granted stays at the last total accepted.
    if (total > cap_) return false;
    granted_ = std::max(granted_, total);
    return true;
  }
  std::size_t granted() const { return granted_; }

 private:
  std::size_t cap_;
  std::size_t granted_ = 0;
};

// The bytes the C library's allocator has handed out and not taken back (glibc counts every
// arena, and blocks mapped of their own apart).
std::size_t heap_in_use() {
  // mallinfo2's fields are size_t, so large heaps do not wrap as the int fields of mallinfo can.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

using server::testing::json_list;

// Builds an object with count distinct long keys, alternating empty lists and empty strings, so
// the map's keys hold most of the heap. numbered_members(2) is
// {"member-0-of-the-struct":[],"member-1-of-the-struct":""}.
std::string numbered_members(std::size_t count) {
  std::string members = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) members += ',';
    members += "\"member-" + std::to_string(i) + "-of-the-struct\":" + (i % 2 == 0 ? "[]" : "\"\"");
  }
  return members + "}";
}

// The read is type-erased so that one loop can drive documents of different types and keep each
// alive while the heap is measured.
struct MemoryCase {
  const char* name;
  std::string body;
  // Reads the body and keeps the document alive in the returned holder.
  std::function<std::shared_ptr<void>(std::string_view, MemoryAccount&, std::optional<ReadError>&)> read;
};

template <class T, class Read>
MemoryCase memory_case(const char* name, std::string body, Read read) {
  // shared_ptr<void> keeps the deleter for T, so dropping the holder still runs T's destructor.
  return {name, std::move(body), [read](std::string_view text, MemoryAccount& account, std::optional<ReadError>& error) {
            auto document = std::make_shared<T>();
            error = read(text, *document, account);
            return std::shared_ptr<void>(document);
          }};
}

std::vector<MemoryCase> memory_cases() {
  // The two lambdas bring the table-driven and message overloads of read_document to one signature
  // that takes the account.
  const auto thing = [](std::string_view text, SubmittedThingWrapper& document, MemoryAccount& account) {
    return read_document(text, kSubmittedThingWrapper, document, &account);
  };
  const auto account = [](std::string_view text, v1::LinkedAccount& document, MemoryAccount& memory) {
    return read_document(text, document, &memory);
  };
  // With 40,000 elements per list, every body goes past the 256 KiB and 64 KiB caps in the tests
  // below.
  constexpr std::size_t kCount = 40'000;
  // Forty characters is longer than std::string keeps inline in common libraries, so each element
  // needs a heap block of its own.
  const std::string long_text = "\"" + std::string(40, 'x') + "\"";
  return {
      memory_case<SubmittedThingWrapper>("empty strings",
                                         R"({"thing":{"tagIds":)" + json_list(R"("")", kCount) + "}}", thing),
      memory_case<SubmittedThingWrapper>("long strings",
                                         R"({"thing":{"tagIds":)" + json_list(long_text, kCount) + "}}", thing),
      memory_case<v1::LinkedAccount>("struct lists",
                                     R"({"metadata":{"l":)" + json_list("[]", kCount) + "}}", account),
      memory_case<v1::LinkedAccount>("struct objects and texts",
                                     R"({"metadata":{"l":)" + json_list(R"({"k":"v"})", kCount) + "}}", account),
      memory_case<v1::LinkedAccount>("struct members", R"({"metadata":)" + numbered_members(kCount) + "}", account),
  };
}

// What a reader charges follows the heap that the document it built holds, within a factor that
// allows for the allocators' rounding: neither a kind of value that goes uncounted nor one
// counted far beyond its size. The server allocates with jemalloc, whose blocks carry no header;
// glibc's here carry one, so its small blocks weigh more than they are charged.
TEST(JsonDocumentMemory, ChargesFollowTheHeapTheDocumentHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no glibc figures";
#else
  for (const MemoryCase& test : memory_cases()) {
    CappedAccount account;
    std::optional<ReadError> error;
    const std::size_t before = heap_in_use();
    // The document stays held until after the second heap reading, so held counts everything it
    // keeps.
    const std::shared_ptr<void> document = test.read(test.body, account, error);
    const std::size_t held = heap_in_use() - before;
    ASSERT_FALSE(error) << test.name << ": " << error->text();
    // The charge must be at least two thirds of the held heap: with 3,000,000 bytes held, at least
    // 2,000,000 must have been granted.
    EXPECT_GE(account.granted() * 3, held * 2) << test.name << ": " << held << " bytes held";
    // The charge may exceed the held heap by half, plus one MemoryAccount::kStep.
    EXPECT_LE(account.granted(), held * 3 / 2 + MemoryAccount::kStep) << test.name << ": " << held << " bytes held";
  }
#endif
}

// An account without room stops the read where the room ends, with its own fault, and the
// document never holds much more than was granted.
TEST(JsonDocumentMemory, ReadStopsWhereTheAccountHasNoRoom) {
  // A cap of 256 KiB.
  constexpr std::size_t kCap = 256 * 1024;
  for (const MemoryCase& test : memory_cases()) {
    CappedAccount account(kCap);
    std::optional<ReadError> error;
#if !defined(__SANITIZE_ADDRESS__)
    const std::size_t before = heap_in_use();
#endif
    const std::shared_ptr<void> document = test.read(test.body, account, error);
    ASSERT_TRUE(error) << test.name;
    EXPECT_EQ(error->message, kNoMemoryForDocument) << test.name;
    // A fault column in the first half of the body shows the read stopped early and did not run on
    // to the end.
    EXPECT_LT(error->column, test.body.size() / 2) << test.name;
    EXPECT_LE(account.granted(), kCap) << test.name;
#if !defined(__SANITIZE_ADDRESS__)
    // Heap growth under twice the cap bounds what was built before the refusal.
    EXPECT_LT(heap_in_use() - before, 2 * kCap) << test.name;
#endif
  }
}

// An account that refuses for a reason of its own (a bound on any one document) names it: the read
// stops with the account's text.
TEST(JsonDocumentMemory, ARefusalCarriesTheAccountsText) {
  class LimitedAccount final : public MemoryAccount {
   public:
    // This refuses any total above 64 KiB. CappedAccount, which keeps the base refusal_text, gives
    // kNoMemoryForDocument instead, so this text can only come from the override.
    bool grant(std::size_t total) override { return total <= 64 * 1024; }
    std::string_view refusal_text() const override { return kDocumentMemoryLimitExceeded; }
  };
  for (const MemoryCase& test : memory_cases()) {
    LimitedAccount account;
    std::optional<ReadError> error;
    const std::shared_ptr<void> document = test.read(test.body, account, error);
    ASSERT_TRUE(error) << test.name;
    EXPECT_EQ(error->message, kDocumentMemoryLimitExceeded) << test.name;
  }
}

// A list is allocated once, at the size its text holds: strings and nested values with commas,
// brackets and escaped quotes do not change the count, and an unclear count (a comma after no
// value) falls back to doubling, leaving the faults as they were.
TEST(JsonDocumentMemory, ListsAreAllocatedAtTheCountTheirTextHolds) {
  const std::pair<const char*, std::size_t> lists[] = {
      {R"(["a"])", 1},
      {R"(["a","b","c"])", 3},
      {R"([ "]" , "[,{" , "\"," , "\\" ])", 4},
      {R"(["\u005d","x"])", 2},
  };
  for (const auto& [text, count] : lists) {
    Reader reader(text);
    std::vector<std::string> values;
    ASSERT_TRUE(read_json(reader, values) && reader.finish()) << text << ": " << reader.error()->text();
    EXPECT_EQ(values.size(), count) << text;
    EXPECT_EQ(values.capacity(), count) << text;
  }
  std::vector<std::vector<std::string>> lists_of_lists;
  // The outer list reserves 3 even though "c,]" holds a comma and a bracket, and each inner list
  // gets its own exact count.
  Reader nested_lists(R"([["a","b"],[],["c,]"]])");
  ASSERT_TRUE(read_json(nested_lists, lists_of_lists)) << nested_lists.error()->text();
  EXPECT_EQ(lists_of_lists.capacity(), 3u);
  EXPECT_EQ(lists_of_lists[0].capacity(), 2u);

  // A comma after no value, a trailing comma and cut-off text each keep the fault and position the
  // reader gives on its own.
  const std::pair<const char*, const char*> faults[] = {
      {R"(["a",,"b"])", "expected value at line 1 column 6"},
      {R"(["a","b",])", "trailing comma at line 1 column 10"},
      {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
      {R"(["a","b)", "EOF while parsing a string at line 1 column 7"},
  };
  for (const auto& [text, expected] : faults) {
    Reader reader(text);
    std::vector<std::string> values;
    EXPECT_FALSE(read_json(reader, values)) << text;
    EXPECT_EQ(reader.error()->text(), expected) << text;
  }
}

TEST(JsonTime, Rfc3339Reader) {
  struct Case {
    const char* text;
    const char* expected;  // "seconds.nanos" or the parser's message
  };
  // Lowercase t and z and a space separator are accepted, and fraction digits past nine are
  // truncated. The offset is subtracted: 23:00 at -01:30 is 00:30 UTC, or 1800 seconds. A second
  // of 60 reads as 59 seconds plus 1,000,000,000 nanos, and year 0000 gives negative seconds.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "0.0"},
      {"1970-01-01t00:00:01.5z", "1.500000000"},
      {"1970-01-01 00:00:00.123456789123+00:00", "0.123456789"},
      {"2024-05-01T12:00:00.5+02:00", "1714557600.500000000"},
      {"1969-12-31T23:00:00-01:30", "1800.0"},
      {"1970-01-01T00:00:60Z", "59.1000000000"},
      {"0000-01-01T00:00:00Z", "-62167219200.0"},
      {"2024-02-29T00:00:00Z", "1709164800.0"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-32T00:00:00Z", "input is out of range"},
      {"2024-01-01T24:00:00Z", "input is out of range"},
      {"2024-01-01T00:00:00+24:00", "input is out of range"},
      {"2024-01-01", "premature end of input"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00+01", "premature end of input"},
      {"2024-01-01T00:00:00.", "premature end of input"},
      {"2024-01-01T00:00:00Zx", "trailing input"},
      {"2024-01-01X00:00:00Z", "input contains invalid characters"},
      {"24-01-01T00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00+0100", "input contains invalid characters"},
      {"", "premature end of input"},
  };
  for (const auto& c : cases) {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    const auto error = parse_rfc3339(c.text, seconds, nanos);
    std::string got;
    if (error) {
      got = *error;
    } else {
      // nanos is printed as a plain integer, so half a second shows as .500000000 and zero as .0,
      // which is how the expected texts are written.
      got = std::to_string(seconds) + "." + std::to_string(nanos);
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vantor::codec::json
