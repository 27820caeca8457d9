// The compact JSON writers: generated message writers and the runtime they use.
#include "codec/json_writer.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vantor::user::v1 {
namespace {

namespace json = vantor::codec::json;

// Writes a message into a fresh string and fails the test, printing the error text, if the writer
// reports an error. The output is returned either way, so the caller's comparison still shows what
// was produced.
template <class M>
std::string json_of(const M& message) {
  std::string out;
  const auto error = write_json(message, out);
  EXPECT_FALSE(error) << error->text;
  return out;
}

// Runs a writer that is expected to fail and returns its error text. The buffer starts as
// "prefix", so the check below shows that a failing writer puts the buffer back as it was. A
// writer that succeeds yields "(written)", which matches no error text and so makes the caller's
// comparison fail.
template <class M>
std::string error_of(const M& message) {
  std::string out = "prefix";
  const auto error = write_json(message, out);
  EXPECT_EQ(out, "prefix") << "a failed writer must leave the buffer as it was";
  return error ? error->text : "(written)";
}

// One row of the empty-message table. The name is printed when a row fails, and write is deferred
// so each message is built only inside the loop.
struct EmptyCase {
  const char* name;
  std::function<std::string()> write;
  const char* expected;
};

// Builds a default-constructed M and writes it, so every message type fits a row with the same
// signature.
template <class M>
std::function<std::string()> empty() {
  return [] { return json_of(M{}); };
}

// Default messages show how absent data is written: plain strings as "", repeated fields as [],
// maps as {}, and enums as the name of their zero value. 64-bit counts are written as the quoted
// string "0". Fields with explicit presence, such as timestamps and owner ids, are left out, so
// messages with only such fields come out as "{}".
TEST(JsonWriter, EmptyMessageOfEveryWriter) {
  const EmptyCase cases[] = {
      {"Account", empty<Account>(),
       R"({"id":"","linkedAccountIds":[],"roleIds":[],"createdByAccountId":""})"},
      {"ApiKey", empty<ApiKey>(), R"({"id":"","createdByAccountId":""})"},
      {"Device", empty<Device>(),
       R"({"id":"","name":"","ancestorFacilityIds":[],"macAddrByInterface":{},)"
       R"("ipv4AddrByInterface":{},"ipv6AddrByInterface":{},"tagIds":[],"createdByAccountId":""})"},
      {"ErrorObject", empty<ErrorObject>(),
       R"({"id":"","title":"","detail":"","status":"","code":"","meta":{}})"},
      {"Facility", empty<Facility>(),
       R"({"id":"","name":"","childFacilityIds":[],"createdByAccountId":""})"},
      {"FileGroup", empty<FileGroup>(),
       R"({"id":"","name":"","fileGroupMemberIds":[],"createdByAccountId":""})"},
      {"FileGroupMember", empty<FileGroupMember>(),
       R"({"id":"","fileGroupId":"","fileInfoId":"","createdByAccountId":""})"},
      {"FileInfo", empty<FileInfo>(), R"({"id":"","length":0,"filename":""})"},
      {"Invite", empty<Invite>(), R"({"id":"","type":"Unknown","createdByAccountId":""})"},
      {"Lambda", empty<Lambda>(),
       R"({"id":"","name":"","script":"","fileInfoIds":[],"luarocksModules":[],)"
       R"("scriptContentType":"None","createdByAccountId":""})"},
      {"LambdaRunAt", empty<LambdaRunAt>(), "{}"},
      {"LambdaRunAt.AllDevices", empty<LambdaRunAt_AllDevices>(), "{}"},
      {"LambdaRunAt.Device", empty<LambdaRunAt_Device>(), R"({"deviceId":""})"},
      {"LambdaRunAt.Devices", empty<LambdaRunAt_Devices>(), R"({"deviceIds":[]})"},
      {"LambdaRunAt.TaggedDevices", empty<LambdaRunAt_TaggedDevices>(), R"({"tagIds":[]})"},
      {"LambdaRunAt.Nowhere", empty<LambdaRunAt_Nowhere>(), "{}"},
      {"LambdaTemplate", empty<LambdaTemplate>(),
       R"({"id":"","name":"","script":"","scriptContentType":"Lua","luaRocksModules":[],)"
       R"("faIcon":"","createdByAccountId":""})"},
      {"LambdaTrigger", empty<LambdaTrigger>(),
       R"({"id":"","name":"","scriptContentType":"Lua","createdByAccountId":""})"},
      {"LambdaTriggerTemplate", empty<LambdaTriggerTemplate>(),
       R"({"id":"","name":"","scriptContentType":"Lua","luaRocksModules":[],"faIcon":"",)"
       R"("createdByAccountId":""})"},
      {"LinkedAccount", empty<LinkedAccount>(),
       R"({"id":"","type":"IdentityProvider","provider":"GitHub","providerUid":"",)"
       R"("createdByAccountId":""})"},
      {"LuaRocksModule", empty<LuaRocksModule>(), R"({"module":"","version":""})"},
      {"Role", empty<Role>(), R"({"id":"","name":"","displayName":"","createdByAccountId":""})"},
      {"Tag", empty<Tag>(), R"({"id":"","name":"","createdByAccountId":""})"},
      {"Team", empty<Team>(),
       R"({"id":"","name":"","deviceIds":[],"facilityIds":[],"memberAccountIds":[],)"
       R"("lambdaIds":[],"lambdaTriggerIds":[],"createdByAccountId":""})"},
      {"StreamDeviceMetricsResponse", empty<StreamDeviceMetricsResponse>(),
       R"({"oem":{},"currentConfigId":"","desiredConfigId":"","online":false})"},
      {"StreamTeamMetricsResponse", empty<StreamTeamMetricsResponse>(),
       R"({"deviceCount":"0","onlineDeviceCount":"0"})"},
      {"StreamFacilityMetricsResponse", empty<StreamFacilityMetricsResponse>(),
       R"({"deviceCount":"0","onlineDeviceCount":"0"})"},
      {"StreamAccountMetricsResponse", empty<StreamAccountMetricsResponse>(),
       R"({"deviceCount":"0","onlineDeviceCount":"0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.expected) << c.name;
}

// A field with explicit presence appears once it is set, even to "" or 0. Members keep declaration
// order, not the order of the setter calls: agentId lands between id and name, coreCount after
// tagIds, and the owner id last.
TEST(JsonWriter, PresenceOrderAndOwners) {
  Device device;
  device.set_agent_id("");
  device.set_core_count(0);
  // Calling mutable_oem alone marks the sub-message present, so it is written as {} though nothing
  // in it was set.
  device.mutable_oem();
  device.set_owner_team_id("t");
  EXPECT_EQ(json_of(device),
            R"({"id":"","agentId":"","name":"","oem":{},"ancestorFacilityIds":[],)"
            R"("macAddrByInterface":{},"ipv4AddrByInterface":{},"ipv6AddrByInterface":{},)"
            R"("tagIds":[],"coreCount":0,"createdByAccountId":"","ownerTeamId":"t"})");

  Role role;
  role.set_id("r");
  // Setting seconds to 0 still makes createdAt present, and it is written as the epoch with an
  // explicit +00:00 offset.
  role.mutable_created_at()->set_seconds(0);
  role.set_deleted_by_account_id("");
  role.set_owner_account_id("a");
  EXPECT_EQ(json_of(role),
            R"({"id":"r","name":"","displayName":"","createdAt":"1970-01-01T00:00:00+00:00",)"
            R"("createdByAccountId":"","deletedByAccountId":"","ownerAccountId":"a"})");

  // The first member may be one that is written only when set.
  StreamDeviceMetricsResponse metrics;
  // deviceTempC is the first member here, so no comma may come before it, and the integral value
  // 40 is written as 40.0.
  metrics.set_device_temp_c(40);
  (*metrics.mutable_oem())["fan"] = std::numeric_limits<double>::quiet_NaN();
  metrics.set_online(true);
  // A NaN inside the oem map becomes null rather than an error, unlike a NaN held in a
  // google.protobuf.Value.
  EXPECT_EQ(json_of(metrics),
            R"({"deviceTempC":40.0,"oem":{"fan":null},"currentConfigId":"",)"
            R"("desiredConfigId":"","online":true})");

  StreamTeamMetricsResponse counts;
  // 64-bit counts are written as quoted decimal strings. The largest uint64 shows that all twenty
  // digits survive, with no sign and no rounding.
  counts.set_device_count(std::numeric_limits<std::uint64_t>::max());
  counts.set_online_device_count(5);
  EXPECT_EQ(json_of(counts),
            R"({"deviceCount":"18446744073709551615","onlineDeviceCount":"5"})");
}

TEST(JsonWriter, LambdaRunAtVariantsAndModules) {
  Lambda lambda;
  // Adding a tag id selects the tagged_devices variant, so runAt holds only that one key.
  lambda.mutable_run_at()->mutable_tagged_devices()->add_tag_ids("a");
  auto* module = lambda.add_luarocks_modules();
  module->set_module("m");
  module->set_version("1");
  lambda.set_script_content_type(Lambda::JavaScript);
  EXPECT_EQ(json_of(lambda),
            R"({"id":"","name":"","script":"","runAt":{"taggedDevices":{"tagIds":["a"]}},)"
            R"("fileInfoIds":[],"luarocksModules":[{"module":"m","version":"1"}],)"
            R"("scriptContentType":"JavaScript","createdByAccountId":""})");

  LambdaRunAt run_at;
  // Each mutable_ call on another variant replaces the one before, so each expectation shows only
  // the latest. Empty variants are written as {}, while device still writes its plain string
  // field.
  run_at.mutable_all_devices();
  EXPECT_EQ(json_of(run_at), R"({"allDevices":{}})");
  run_at.mutable_nowhere();
  EXPECT_EQ(json_of(run_at), R"({"nowhere":{}})");
  run_at.mutable_device();
  EXPECT_EQ(json_of(run_at), R"({"device":{"deviceId":""}})");
}

// An enum holding a number with no named value fails the whole message with "Invalid variant N", N
// being the raw number, negatives included. error_of also checks that nothing was appended.
TEST(JsonWriter, InvalidVariantsFailWithoutLeavingBytes) {
  LinkedAccount account;
  account.set_provider(static_cast<LinkedAccount_Provider>(3));
  EXPECT_EQ(error_of(account), "Invalid variant 3");
  // The provider is reset to a valid value first, so the failure below can only come from the type
  // field.
  account.set_provider(LinkedAccount::GitHub);
  account.set_type(static_cast<LinkedAccount_Type>(-1));
  EXPECT_EQ(error_of(account), "Invalid variant -1");

  Invite invite;
  invite.set_type(static_cast<Invite_Type>(2));
  EXPECT_EQ(error_of(invite), "Invalid variant 2");
  LambdaTemplate lambda_template;
  // Valid numbers differ per enum: Lambda accepts JavaScript, while the template and trigger enums
  // reject 2 or 1.
  lambda_template.set_script_content_type(static_cast<LambdaTemplate_ScriptContentType>(2));
  EXPECT_EQ(error_of(lambda_template), "Invalid variant 2");
  LambdaTriggerTemplate trigger_template;
  trigger_template.set_script_content_type(
      static_cast<LambdaTriggerTemplate_ScriptContentType>(1));
  EXPECT_EQ(error_of(trigger_template), "Invalid variant 1");
  LambdaTrigger trigger;
  trigger.set_script_content_type(static_cast<LambdaTrigger_ScriptContentType>(1));
  EXPECT_EQ(error_of(trigger), "Invalid variant 1");
}

// Doubles are written as the shortest text that reads back to the same value, always with a
// fraction or an exponent. Exponent form is used below 1e-5 and from 1e16 up, so 0.00001 stays
// plain, 0.000001 becomes 1e-6, and 9999999999999998 keeps ".0". Exponents have no plus sign or
// leading zeros, negative zero keeps its sign, and NaN and both infinities become null.
TEST(JsonWriter, Doubles) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {42.0, "42.0"},
      {21.0, "21.0"},
      {41.5, "41.5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345.6, "123456789012345.6"},
      {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, expected] : cases) {
    std::string out;
    json::write_double(out, value);
    EXPECT_EQ(out, expected) << value;
  }
}

// Timestamps become quoted RFC 3339 strings in UTC. The fraction is written in as few groups of
// three digits as needed (500 ms gives .500, 1000 ns gives .000001, 1 ns gives .000000001) and
// left out when zero. Years outside 0..9999 get a sign and at least four digits. The accepted
// range runs from -262143-01-01 to +262142-12-31T23:59:59, and one second beyond either end fails.
TEST(JsonWriter, Timestamps) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    const char* expected;  // the JSON string, or the error text
  };
  // Nanos of a full second or more are accepted only at second 59, shown as leap second 60, up to
  // 1'999'999'999. At second 0, or with 2'000'000'000, they fail. A negative nanos value fails
  // with a different text, a conversion error.
  const Case cases[] = {
      {0, 0, R"("1970-01-01T00:00:00+00:00")"},
      {1, 500'000'000, R"("1970-01-01T00:00:01.500+00:00")"},
      {1, 1000, R"("1970-01-01T00:00:01.000001+00:00")"},
      {1, 1, R"("1970-01-01T00:00:01.000000001+00:00")"},
      {-1, 0, R"("1969-12-31T23:59:59+00:00")"},
      {59, 1'000'000'000, R"("1970-01-01T00:00:60+00:00")"},
      {59, 1'999'999'999, R"("1970-01-01T00:00:60.999999999+00:00")"},
      {253'402'300'800, 0, R"("+10000-01-01T00:00:00+00:00")"},
      {-62'167'219'200, 0, R"("0000-01-01T00:00:00+00:00")"},
      {-62'198'755'200, 0, R"("-0001-01-01T00:00:00+00:00")"},
      {1'714'557'600, 500'000'000, R"("2024-05-01T10:00:00.500+00:00")"},
      {8'210'266'876'799, 0, R"("+262142-12-31T23:59:59+00:00")"},
      {-8'334'601'228'800, 0, R"("-262143-01-01T00:00:00+00:00")"},
      {8'210'266'876'800, 0, "invalid or out-of-range datetime"},
      {-8'334'601'228'801, 0, "invalid or out-of-range datetime"},
      {std::numeric_limits<std::int64_t>::max(), 0, "invalid or out-of-range datetime"},
      {std::numeric_limits<std::int64_t>::min(), 0, "invalid or out-of-range datetime"},
      {0, 1'000'000'000, "invalid or out-of-range datetime"},
      {59, 2'000'000'000, "invalid or out-of-range datetime"},
      {0, -1, "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    std::string out;
    // On failure nothing may be appended, as the check below requires.
    const auto error = json::write_timestamp(out, c.seconds, c.nanos);
    EXPECT_EQ(error ? error->text : out, c.expected) << c.seconds << "s " << c.nanos << "ns";
    if (error) {
      EXPECT_EQ(out, "");
    }
    // The same case goes through the Appender overload, which must return the same error and leave
    // exactly the same bytes.
    std::string appended;
    {
      // The appender is scoped so it has finished with the string before appended is compared.
      json::Appender appender(appended);
      EXPECT_EQ(json::write_timestamp(appender, c.seconds, c.nanos), error);
    }
    EXPECT_EQ(appended, out);
  }
  Role role;
  // A negative nanos fails the whole message with the same conversion error, though the timestamp
  // is otherwise empty.
  role.mutable_updated_at()->set_nanos(-1);
  EXPECT_EQ(error_of(role), "out of range integral type conversion attempted");
}

// A text written onto a string as it is, or through an appender as replies written from their
// encoding write it, which also refuses (appending nothing) a text that is not UTF-8.
std::string written(std::string_view before, std::string_view text, bool appended) {
  std::string out(before);
  if (!appended) {
    // The plain path does no UTF-8 check and escapes whatever bytes it gets.
    json::write_string(out, text);
    return out;
  }
  // The appender lives in its own scope so it has finished with out before out is inspected.
  bool utf8 = false;
  {
    json::Appender appender(out);
    utf8 = json::write_utf8_string(appender, text);
  }
  // On refusal the bytes in front must be untouched, and the sentinel "refused" is returned, which
  // no JSON expectation equals.
  if (!utf8) {
    EXPECT_EQ(out, before);
    return "refused";
  }
  return out;
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"quote\"", R"("quote\"")"},
      {"back\\slash/solidus", R"("back\\slash/solidus")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f)" "\x7f\""},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe2\x82\xac and a \"quote\" after it", "\"\xe2\x82\xac and a \\\"quote\\\" after it\""},
  };
  for (const auto& [text, expected] : cases) {
    for (const bool appended : {false, true}) {
      EXPECT_EQ(written("", text, appended), expected) << appended;
    }
  }
}

// Long strings are scanned in blocks, the last one overlapping the one before: a byte that needs an
// escape is found at any place in or after a block, and bytes above 0x7F never count as control
// characters.
TEST(JsonWriter, StringEscapesAtEveryPlaceOfALongString) {
  // Each byte with the text it must become. The space sits just past the control range and must
  // stay as it is, and 0x7F, 0x80 and 0xFF must pass through unescaped.
  const std::pair<char, std::string> bytes[] = {
      {'\0', "\\u0000"}, {'\x1f', "\\u001f"}, {'\n', "\\n"}, {'"', "\\\""}, {'\\', "\\\\"},
      {' ', " "},       {'\x7f', "\x7f"},     {'\x80', "\x80"}, {'\xff', "\xff"},
  };
  // Shorter than a block, whole blocks, blocks and a tail.
  for (const std::size_t length : {15, 16, 17, 32, 36, 41}) {
    for (const auto& [byte, escaped] : bytes) {
      // Putting the byte at every position covers the first and last byte of each block and of the
      // overlapping tail.
      for (std::size_t place = 0; place < length; ++place) {
        std::string text(length, 'a');
        text[place] = byte;
        // Expected output for place 0 of length 15: "x", the opening quote, the escaped byte,
        // fourteen 'a' bytes and the closing quote.
        const std::string expected =
            "x\"" + std::string(place, 'a') + escaped + std::string(length - place - 1, 'a') + "\"";
        // A lone byte above 0x7F is no UTF-8.
        const bool utf8 = static_cast<unsigned char>(byte) < 0x80;
        for (const bool appended : {false, true}) {
          // The plain path writes every byte. The appender path refuses 0x80 and 0xFF, each
          // standing alone.
          EXPECT_EQ(written("x", text, appended), appended && !utf8 ? "refused" : expected)
              << "byte " << static_cast<int>(static_cast<unsigned char>(byte)) << " at " << place << " of "
              << length << (appended ? " appended" : "");
        }
      }
    }
  }
  // Every byte needs an escape here, so 40 bytes become 80 plus two quotes, testing escapes in
  // consecutive positions across block boundaries.
  std::string all_quotes(40, '"');
  std::string expected = "\"";
  for (int i = 0; i < 40; ++i) expected += "\\\"";
  for (const bool appended : {false, true}) {
    EXPECT_EQ(written("", all_quotes, appended), expected + "\"") << appended;
  }
}

// An appender grows its string in steps and leaves it holding exactly what was appended, after
// what it held before; a truncated tail is gone.
TEST(JsonWriter, AppenderLeavesExactlyWhatWasAppended) {
  // The size passed to the appender is 0, small, or far beyond what is written. Each must give the
  // same result.
  for (const std::size_t expected : {std::size_t{0}, std::size_t{10}, std::size_t{100'000}}) {
    std::string out = "head";
    std::string reference = "head";
    {
      json::Appender appender(out, expected);
      for (int i = 0; i < 5000; ++i) {
        // Pieces carry 0 to 39 'p' bytes plus the index, so appends of many sizes cross the
        // appender's growth steps.
        const std::string piece = std::string(static_cast<std::size_t>(i % 40), 'p') + std::to_string(i);
        appender += piece;
        appender.push_back(',');
        reference += piece + ",";
        // Every thousandth iteration cuts the last three bytes, just as the reference is resized,
        // so size and back must still match.
        if (i % 1000 == 999) {
          appender.truncate(appender.size() - 3);
          reference.resize(reference.size() - 3);
        }
        EXPECT_EQ(appender.size(), reference.size());
        EXPECT_EQ(appender.back(), reference.back());
      }
    }
    // Checked after the scope ends: out holds "head" followed by exactly the appended bytes.
    EXPECT_EQ(out, reference) << expected;
  }
  std::string empty;
  {
    json::Appender appender(empty);
    // On an empty buffer back returns '\0' and write_separator adds nothing, so the buffer stays
    // empty.
    EXPECT_EQ(appender.back(), '\0');
    json::write_separator(appender);
  }
  EXPECT_EQ(empty, "");
}

// An Any is written as an object with typeUrl and value, each only when non-empty, with the value
// in padded Base64. The first expected text contains '+' and '/', so the standard alphabet is
// used. A default Any becomes {}.
TEST(JsonWriter, AnyInErrorObjectMeta) {
  ErrorObject error;
  google::protobuf::Any value;
  value.set_value(std::string("\xfb\xff", 2));
  (*error.mutable_meta())["k"] = value;
  EXPECT_EQ(json_of(error),
            R"({"id":"","title":"","detail":"","status":"","code":"","meta":{"k":{"value":"+/8="}}})");
  value.set_type_url("t");
  value.set_value("a");
  (*error.mutable_meta())["k"] = value;
  EXPECT_EQ(json_of(error),
            R"({"id":"","title":"","detail":"","status":"","code":"","meta":{"k":{"typeUrl":"t","value":"YQ=="}}})");
  (*error.mutable_meta())["k"] = google::protobuf::Any();
  EXPECT_EQ(json_of(error),
            R"({"id":"","title":"","detail":"","status":"","code":"","meta":{"k":{}}})");

  // append_base64 appends without resetting the string. "" adds nothing, and "abc" adds four
  // characters with no padding. For "abcd", the leftover byte adds two characters and "==", giving
  // YWJj, YWJj and ZA== in a row.
  std::string base64;
  json::append_base64(base64, "");
  json::append_base64(base64, "abc");
  json::append_base64(base64, "abcd");
  EXPECT_EQ(base64, "YWJjYWJjZA==");
}

// A google.protobuf.Value is written by its kind: numbers, strings, booleans, nulls, lists and
// nested structs. A Value with no kind set is written as null.
TEST(JsonWriter, StructValues) {
  LinkedAccount account;
  auto& fields = *account.mutable_metadata()->mutable_fields();
  fields["list"].mutable_list_value()->add_values()->set_number_value(1e16);
  fields["list"].mutable_list_value()->add_values()->set_string_value("s");
  fields["list"].mutable_list_value()->add_values()->set_bool_value(false);
  fields["list"].mutable_list_value()->add_values()->set_null_value(google::protobuf::NULL_VALUE);
  fields["list"].mutable_list_value()->add_values();  // no kind: null
  (*fields["nested"].mutable_struct_value()->mutable_fields())["n"].set_number_value(2);
  // Only pieces are searched for, so the test does not rely on the order of map entries.
  const std::string written = json_of(account);
  // Numbers follow write_double: 1e16 stays in exponent form and 2 gains .0.
  EXPECT_NE(written.find(R"("list":[1e16,"s",false,null,null])"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("nested":{"n":2.0})"), std::string::npos) << written;

  // After Clear the metadata is still present and is written as {}.
  account.mutable_metadata()->Clear();
  EXPECT_NE(json_of(account).find(R"("metadata":{})"), std::string::npos);

  // The NaN sits inside a list inside the struct, yet it still fails the whole account. A NaN or
  // infinite Value number is an error here, not null.
  auto* deep = (*account.mutable_metadata()->mutable_fields())["a"].mutable_list_value()->add_values();
  deep->set_number_value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(error_of(account), "Cannot serialize NaN as google.protobuf.Value.number_value");
  deep->set_number_value(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(error_of(account), "Cannot serialize infinity as google.protobuf.Value.number_value");
}

// write_document puts one message or a repeated field under a single key in an outer object. It
// returns an empty error on success and puts the buffer back on failure.
TEST(JsonWriter, DocumentsAndTheirFailures) {
  std::string out;
  Team team;
  team.set_id("t");
  ASSERT_FALSE(json::write_document(out, "team", team));
  EXPECT_EQ(out, R"({"team":{"id":"t","name":"","deviceIds":[],"facilityIds":[],)"
                 R"("memberAccountIds":[],"lambdaIds":[],"lambdaTriggerIds":[],"createdByAccountId":""}})");

  FindManyRolesResponse roles;
  out.clear();
  // An empty repeated field still gives the key, with [].
  ASSERT_FALSE(json::write_document(out, "roles", roles.roles()));
  EXPECT_EQ(out, R"({"roles":[]})");
  roles.add_roles()->set_id("a");
  roles.add_roles()->set_id("b");
  out.clear();
  ASSERT_FALSE(json::write_document(out, "roles", roles.roles()));
  EXPECT_EQ(out, R"({"roles":[{"id":"a","name":"","displayName":"","createdByAccountId":""},)"
                 R"({"id":"b","name":"","displayName":"","createdByAccountId":""}]})");

  // One item that cannot be written fails the whole list, and nothing of it stays behind.
  FindManyLinkedAccountsResponse accounts;
  accounts.add_linked_accounts();
  // The first item is valid, so failing on the second shows that earlier list items are removed
  // too.
  accounts.add_linked_accounts()->set_provider(static_cast<LinkedAccount_Provider>(7));
  // The buffer is not empty, so the check below shows that only the document's own bytes are
  // removed.
  out = "kept";
  const auto error = json::write_document(out, "linkedAccounts", accounts.linked_accounts());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "Invalid variant 7");
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace vantor::user::v1
