// Replies written straight from their encoding (write_reply_json) against the message path:
// decoding the reply and writing its item or items. Either both give the same text, or the direct
// writer refuses and leaves its output as it was (the caller then takes the message path).
// Encodings as the user service writes them (fields in declared order) must not be refused.
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"
#include "vantor/user/v1/user.wire.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantor::user::v1 {
namespace {

// ---- Encodings built field by field, so that order, repetition and damage are the test's ----

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

std::string key(std::uint32_t number, int wire_type) { return varint(std::uint64_t{number} << 3 | wire_type); }

// A length-delimited field: a text, a nested message or an item.
std::string field(std::uint32_t number, std::string_view bytes) {
  return key(number, 2) + varint(bytes.size()) + std::string(bytes);
}

std::string number_field(std::uint32_t number, std::uint64_t value) { return key(number, 0) + varint(value); }

std::string timestamp(std::int64_t seconds, std::int32_t nanos) {
  std::string out;
  if (seconds != 0) out += number_field(1, static_cast<std::uint64_t>(seconds));
  if (nanos != 0) out += number_field(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(nanos)));
  return out;
}

// A team with every field, in declared order.
std::string full_team(std::string_view id) {
  return field(1, id) + field(2, "Cold \"store\"\\ \x01 caf\xC3\xA9") + field(3, "") + field(5, "d1") +
         field(5, "d2") + field(6, "f1") + field(7, "m1") + field(7, "m2") + field(7, "m3") + field(8, "l1") +
         field(9, "lt1") + field(1000, timestamp(1'700'000'000, 120'000'000)) + field(1001, "creator") +
         field(1002, timestamp(0, 0)) + field(1003, "") + field(1004, timestamp(-62'135'596'800, 1)) +
         field(1005, "updater") + field(1006, "owner");
}

struct Case {
  std::string_view name;
  std::string bytes;  // the encoded reply
  bool direct;        // written straight from the encoding (otherwise refused)
};

// Both paths on one encoding: same text when the direct writer writes; a refusal leaves `out`.
// `write(reply, out)` is the message path's writer: nullopt when written.
template <class Reply, class Write>
void expect_same_as_messages(const Case& c, Write write) {
  const std::string before = "{\"x\":";
  std::string out = before;
  const bool direct = write_reply_json(std::type_identity<Reply>{}, c.bytes, out);
  EXPECT_EQ(direct, c.direct) << c.name;

  Reply reply;
  const bool decoded = !decode(c.bytes, reply).has_value();
  std::string expected = before;
  const bool written = decoded && !write(reply, expected).has_value();
  if (direct) {
    EXPECT_TRUE(decoded && written) << c.name;
    EXPECT_EQ(out, expected) << c.name;
  } else {
    EXPECT_EQ(out, before) << c.name;
  }
}

TEST(ReplyJson, TeamsAsTheMessagesWriteThem) {
  const std::string team = full_team("t1");
  std::string hundreds;  // far longer than the writer's first room
  for (int i = 0; i < 300; ++i) hundreds += field(1, full_team("5e8a1c3f-2b7d-4f6e-8a9c-" + std::to_string(i)));
  std::string long_unicode;
  for (int i = 0; i < 12; ++i) long_unicode += "caf\xC3\xA9 \xE2\x82\xAC";
  const Case cases[] = {
      {"hundreds of teams", hundreds, true},
      {"long texts with escapes in their first, middle and last bytes",
       field(1, field(1, std::string(40, 'a') + "\"") + field(2, "\n" + std::string(16, 'b')) +
                    field(3, std::string(20, 'c') + "\\" + std::string(20, 'c')) + field(5, long_unicode) +
                    field(5, std::string(16, '\x1f'))),
       true},
      {"a long text that is not UTF-8", field(1, field(2, std::string(30, 'a') + "\xC3\x28")), false},
      {"no items", "", true},
      {"one team with every field", field(1, team), true},
      {"an empty team: every member that is always written", field(1, ""), true},
      {"only a later list: the members before and after it", field(1, field(8, "l1") + field(8, "l2")), true},
      {"a team with one member of each list",
       field(1, field(5, "d") + field(6, "f") + field(7, "m") + field(8, "l") + field(9, "t")), true},
      {"optional texts given empty", field(1, field(3, "") + field(1003, "") + field(1006, "")), true},
      {"lists ending before a later field", field(1, field(5, "a") + field(5, "b") + field(1001, "c")), true},
      {"many teams", field(1, team) + field(1, full_team("t2")) + field(1, "") + field(1, full_team("t3")), true},
      {"unknown fields are skipped",
       field(1, number_field(4, 7) + field(1, "id") + field(1100, "x") + key(1101, 5) + "abcd") +
           number_field(2, 1) + field(3, "ignored"),
       true},
      {"a timestamp whose fields repeat: the last wins",
       field(1, field(1000, number_field(1, 5) + number_field(1, 6) + number_field(2, 7) + field(9, "u"))), true},
      {"a timestamp with its fields reversed", field(1, field(1000, number_field(2, 1000) + number_field(1, 1))), true},
      // Encodings that only the message path reads.
      {"fields out of declared order", field(1, field(2, "n") + field(1, "i")), false},
      {"a text given twice", field(1, field(1, "a") + field(1, "b")), false},
      {"a list broken by another field", field(1, field(5, "a") + field(6, "f") + field(5, "b")), false},
      {"a timestamp given twice", field(1, field(1000, timestamp(1, 0)) + field(1000, timestamp(0, 5))), false},
      {"a oneof given twice", field(1, field(1006, "a") + field(1006, "b")), false},
      {"a text that is not UTF-8", field(1, field(2, "\xC3\x28")), false},
      {"a text of the wrong wire type", field(1, number_field(1, 3)), false},
      {"an item of the wrong wire type", number_field(1, 3), false},
      {"a timestamp field of the wrong wire type", field(1, field(1000, field(1, "x"))), false},
      {"an item cut short", field(1, team).substr(0, 20), false},
      {"an item longer than the reply", key(1, 2) + varint(50) + "abc", false},
      {"a nested length past its item", field(1, key(1, 2) + varint(10) + "ab") + field(1, "cdefgh"), false},
      {"a timestamp out of range", field(1, field(1000, timestamp(9'000'000'000'000'000'000, 0))), false},
      {"negative nanos", field(1, field(1004, timestamp(1, -1))), false},
  };
  for (const Case& c : cases) {
    expect_same_as_messages<FindManyTeamsResponse>(c, [](const FindManyTeamsResponse& r, std::string& out) {
      return codec::json::write_json_array(r.teams(), out);
    });
  }
}

// A oneof of two texts is one member: either text once, never both.
TEST(ReplyJson, TagOwnersAreOneMember) {
  const Case cases[] = {
      {"an account owner", field(1, field(1, "g") + field(1006, "acc")), true},
      {"a team owner", field(1, field(1, "g") + field(1007, "team")), true},
      {"both owners: the last wins on the message path", field(1, field(1006, "acc") + field(1007, "team")), false},
      {"no owner", field(1, field(1, "g")), true},
  };
  for (const Case& c : cases) {
    expect_same_as_messages<FindManyTagsResponse>(c, [](const FindManyTagsResponse& r, std::string& out) {
      return codec::json::write_json_array(r.tags(), out);
    });
  }
}

// A single-item reply is written directly only when it holds its item once; without one the
// message path answers (the handler's missing item), and an item given twice is merged there.
TEST(ReplyJson, SingleItems) {
  const std::string team = full_team("t1");
  const Case cases[] = {
      {"the item", field(1, team), true},
      {"an empty item", field(1, ""), true},
      {"the item among unknown fields", number_field(2, 1) + field(1, team) + field(3, "x"), true},
      {"no item", "", false},
      {"the item twice", field(1, field(1, "a")) + field(1, field(2, "b")), false},
      {"an item that does not decode", field(1, field(2, "\xFF")), false},
  };
  for (const Case& c : cases) {
    expect_same_as_messages<CreateTeamResponse>(c, [](const CreateTeamResponse& r, std::string& out) {
      return r.has_team() ? write_json(r.team(), out) : codec::json::WriteResult(codec::json::WriteError{});
    });
  }
}

// ---- Enums, numbers and nested messages ----

// A varint field holding `value` as the service encodes a negative int32: ten bytes.
std::string negative_field(std::uint32_t number, std::int64_t value) {
  return number_field(number, static_cast<std::uint64_t>(value));
}

// A lambda with every field, in declared order: an enum, a nested message of a oneof, a list of
// nested messages.
std::string full_lambda() {
  const std::string run_at = field(3, field(1, "dev1") + field(1, "dev2"));
  const std::string modules = field(9, field(1, "lua-cjson") + field(2, "2.1.0-1")) + field(9, field(1, "luasocket"));
  return field(1, "l1") + field(2, "Defrost") + field(3, "d") + field(4, "trig") + field(5, "print('x')") +
         field(7, run_at) + field(8, "f1") + field(8, "f2") + modules + number_field(10, 2) + field(11, "next") +
         field(1000, timestamp(1'700'000'000, 0)) + field(1001, "creator") + field(1007, "team");
}

// The message writer refuses an enum number without a name; the direct writer must refuse it too,
// leaving nothing, so that the reply fails on the message path as it always has.
template <class Reply, class Write>
void expect_invalid_variant(std::string_view name, const std::string& bytes, std::string_view error, Write write) {
  std::string out = "{\"x\":";
  EXPECT_FALSE(write_reply_json(std::type_identity<Reply>{}, bytes, out)) << name;
  EXPECT_EQ(out, "{\"x\":") << name;
  Reply reply;
  ASSERT_FALSE(decode(bytes, reply).has_value()) << name;
  std::string expected;
  const auto failure = write(reply, expected);
  ASSERT_TRUE(failure.has_value()) << name;
  EXPECT_EQ(failure->text, error) << name;
}

TEST(ReplyJson, LambdasAsTheMessagesWriteThem) {
  const Case cases[] = {
      {"a lambda with every field", field(1, full_lambda()), true},
      {"an empty lambda: the enum written as its zero, the lists empty", field(1, ""), true},
      {"the enum's zero given", field(1, number_field(10, 0)), true},
      {"the enum's first name", field(1, number_field(10, 1)), true},
      {"the enum's number beyond 32 bits: its low bits name it", field(1, number_field(10, (1ull << 32) | 2)), true},
      {"a present oneof without a variant", field(1, field(7, "")), true},
      {"an empty variant", field(1, field(7, field(1, ""))), true},
      {"a variant with a text", field(1, field(7, field(2, field(1, "dev")))), true},
      {"a variant with an empty list", field(1, field(7, field(3, ""))), true},
      {"a variant with a list", field(1, field(7, field(4, field(1, "t1") + field(1, "t2") + field(1, "t3")))), true},
      {"the last variant", field(1, field(7, field(5, ""))), true},
      {"one empty module", field(1, field(9, "")), true},
      {"several modules", field(1, field(9, field(1, "a")) + field(9, field(2, "v")) + field(9, field(1, "c") + field(2, "w"))), true},
      {"modules after the lists before them", field(1, field(8, "f") + field(9, field(1, "m")) + number_field(10, 1)), true},
      {"unknown fields inside nested messages",
       field(1, field(7, number_field(9, 1) + field(2, field(7, "x") + field(1, "dev"))) + field(9, number_field(3, 1))), true},
      {"many lambdas", field(1, full_lambda()) + field(1, "") + field(1, full_lambda()), true},
      // Encodings that only the message path reads.
      {"the enum given twice", field(1, number_field(10, 1) + number_field(10, 2)), false},
      {"the enum of the wrong wire type", field(1, field(10, "x")), false},
      {"two variants: the last wins on the message path", field(1, field(7, field(1, "") + field(5, ""))), false},
      {"the oneof's message given twice: merged on the message path", field(1, field(7, "") + field(7, "")), false},
      {"the same variant twice", field(1, field(7, field(2, field(1, "a")) + field(2, field(1, "b")))), false},
      {"a module's fields reversed", field(1, field(9, field(2, "v") + field(1, "m"))), false},
      {"modules broken by another field", field(1, field(9, "") + number_field(10, 1) + field(9, "")), false},
      {"a module's text not UTF-8", field(1, field(9, field(1, "\xC3\x28"))), false},
      {"a nested message of the wrong wire type", field(1, number_field(7, 1)), false},
      {"a module of the wrong wire type", field(1, number_field(9, 1)), false},
      {"a nested length past its message", field(1, field(7, key(2, 2) + varint(9) + "ab")), false},
  };
  for (const Case& c : cases) {
    expect_same_as_messages<FindManyLambdasResponse>(c, [](const FindManyLambdasResponse& r, std::string& out) {
      return codec::json::write_json_array(r.lambdas(), out);
    });
  }
  const auto write = [](const FindManyLambdasResponse& r, std::string& out) {
    return codec::json::write_json_array(r.lambdas(), out);
  };
  expect_invalid_variant<FindManyLambdasResponse>("a number past the names", field(1, number_field(10, 3)),
                                                  "Invalid variant 3", write);
  expect_invalid_variant<FindManyLambdasResponse>("a negative number", field(1, negative_field(10, -1)),
                                                  "Invalid variant -1", write);
  expect_invalid_variant<FindManyLambdasResponse>(
      "a later item's number past the names: nothing of the earlier items",
      field(1, full_lambda()) + field(1, number_field(10, 7)), "Invalid variant 7", write);
}

// The templates spell their list of modules differently, and their enums have other names.
TEST(ReplyJson, TemplatesAndTriggersAsTheMessagesWriteThem) {
  const std::string module = field(6, field(1, "m") + field(2, "1"));
  const Case templates[] = {
      {"a template with every field",
       field(1, field(1, "t") + field(2, "n") + field(3, "d") + field(4, "s") + number_field(5, 1) + module + module +
                    field(7, "fa-fire") + field(1000, timestamp(1, 0)) + field(1006, "acc")),
       true},
      {"an empty template", field(1, ""), true},
  };
  for (const Case& c : templates) {
    expect_same_as_messages<FindManyLambdaTemplatesResponse>(
        c, [](const FindManyLambdaTemplatesResponse& r, std::string& out) {
          return codec::json::write_json_array(r.lambda_templates(), out);
        });
  }
  const Case triggers[] = {
      {"a trigger's only name", field(1, field(1, "t") + number_field(6, 0) + field(1001, "c")), true},
      {"an empty trigger", field(1, ""), true},
  };
  for (const Case& c : triggers) {
    expect_same_as_messages<FindManyLambdaTriggersResponse>(
        c, [](const FindManyLambdaTriggersResponse& r, std::string& out) {
          return codec::json::write_json_array(r.lambda_triggers(), out);
        });
  }
  expect_invalid_variant<FindManyLambdaTriggersResponse>(
      "a trigger's number past its one name", field(1, number_field(6, 1)), "Invalid variant 1",
      [](const FindManyLambdaTriggersResponse& r, std::string& out) {
        return codec::json::write_json_array(r.lambda_triggers(), out);
      });
}

// An enum that is always written, in a single-item reply.
TEST(ReplyJson, InviteTypes) {
  const auto write = [](const FindInviteResponse& r, std::string& out) {
    return r.has_invite() ? write_json(r.invite(), out) : codec::json::WriteResult(codec::json::WriteError{});
  };
  const Case cases[] = {
      {"absent: the zero's name", field(1, field(1, "i")), true},
      {"named", field(1, field(1, "i") + number_field(2, 1) + field(5, "team")), true},
      {"the zero given", field(1, number_field(2, 0)), true},
  };
  for (const Case& c : cases) expect_same_as_messages<FindInviteResponse>(c, write);
  expect_invalid_variant<FindInviteResponse>("unnamed", field(1, field(1, "i") + number_field(2, 2)),
                                             "Invalid variant 2", write);
  expect_invalid_variant<FindInviteResponse>("the lowest int32", field(1, negative_field(2, INT32_MIN)),
                                             "Invalid variant -2147483648", write);
}

// A uint32 is written as a JSON number, always (0 when absent); the decoder keeps its low 32 bits.
TEST(ReplyJson, FileInfoLengths) {
  const Case cases[] = {
      {"absent", field(1, field(1, "f") + field(3, "a.bin")), true},
      {"zero given", field(1, number_field(2, 0)), true},
      {"one", field(1, field(1, "f") + number_field(2, 1) + field(3, "a.bin") + field(4, timestamp(5, 0))), true},
      {"the largest", field(1, number_field(2, UINT32_MAX)), true},
      {"beyond 32 bits", field(1, number_field(2, (1ull << 32) + 5)), true},
      {"a negative varint", field(1, negative_field(2, -2)), true},
      {"given twice", field(1, number_field(2, 1) + number_field(2, 2)), false},
      {"of the wrong wire type", field(1, field(2, "1")), false},
      {"a varint longer than ten bytes", field(1, key(2, 0) + std::string(10, '\x80') + "\x01"), false},
  };
  for (const Case& c : cases) {
    expect_same_as_messages<FindFileInfoResponse>(c, [](const FindFileInfoResponse& r, std::string& out) {
      return r.has_file_info() ? write_json(r.file_info(), out) : codec::json::WriteResult(codec::json::WriteError{});
    });
  }
}

}  // namespace
}  // namespace vantor::user::v1
