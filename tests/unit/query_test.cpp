/*
 * Checks the query-string helpers and the codecs under them. parse_query splits a query into
 * decoded name/value pairs, and first_value looks up the first pair with a given name. query_of
 * cuts the query out of a target, and split_list splits a comma list. percent_decode and the UTF-8
 * checks are also tested on their own. The lookup cases run as a parameterized suite, each named
 * after its case.
 */
#include "server/http/extract/query.h"
#include "codec/percent.h"
#include "codec/utf8.h"

#include <gtest/gtest.h>

#include <optional>

namespace vantor::server::http::extract {
namespace {

// name becomes the gtest name of the case, so each must be unique and made of letters, digits and
// underscores.
struct LookupCase {
  const char* name;
  const char* query;
  const char* key;
  std::optional<std::string> value;  // nullopt: the key is absent
};

// gtest uses this overload to print a failing parameter, so a failure shows the case name instead
// of raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class QueryLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(QueryLookup, FirstPairWithTheDecodedNameWins) {
  const auto& c = GetParam();
  const auto pairs = parse_query(c.query);
  // found points into pairs, which stays alive for the whole test body.
  const std::string* found = first_value(pairs, c.key);
  // nullopt means the name must be absent; an empty string means present with an empty value, as
  // with "filter[id]" and no '='.
  if (!c.value) {
    EXPECT_EQ(found, nullptr);
  } else {
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, *c.value);
  }
}

// Note "NotUtf8Stays": once the decoded value is not UTF-8, the whole value is kept as written,
// even the valid "%41". Also, '+' is never turned into a space.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryLookup,
    testing::Values(
        LookupCase{"EmptyQuery", "", "filter[id]", std::nullopt},
        LookupCase{"EmptyValue", "filter[name]=", "filter[name]", ""},
        LookupCase{"NameWithoutEquals", "filter[id]", "filter[id]", ""},
        LookupCase{"FirstOfTwoWins", "filter[name]=a&filter[name]=b", "filter[name]", "a"},
        LookupCase{"PercentEncodedName", "filter%5BownerAccount%5D=x", "filter[ownerAccount]", "x"},
        LookupCase{"PercentEncodedSpace", "filter[name]=a%20b", "filter[name]", "a b"},
        LookupCase{"PlusStaysAPlus", "filter[name]=a+b", "filter[name]", "a+b"},
        LookupCase{"AmongOtherPairs", "other=1&filter[id]=7&more", "filter[id]", "7"},
        LookupCase{"NamesAreCaseSensitive", "Filter[id]=7", "filter[id]", std::nullopt},
        LookupCase{"ValueHoldsAnEquals", "filter[id]=a=b", "filter[id]", "a=b"},
        // A piece with an empty name gives no pair; the text after its '=' is the next piece.
        LookupCase{"EmptyNameThenAPair", "=filter[id]=5", "filter[id]", "5"},
        LookupCase{"TwoEqualsThenAName", "==filter[id]", "filter[id]", ""},
        LookupCase{"EmptyPieces", "&&filter[id]=1&&", "filter[id]", "1"},
        // A '%' without two hex digits stays as written; so does text that is not UTF-8 once decoded.
        LookupCase{"BadPercentStays", "k=%zz%4", "k", "%zz%4"},
        LookupCase{"NotUtf8Stays", "k=%FF%41", "k", "%FF%41"},
        LookupCase{"Utf8Decoded", "k=%C3%A9", "k", "\xC3\xA9"},
        LookupCase{"LowerCaseHex", "k=%2c", "k", ","}),
    [](const testing::TestParamInfo<LookupCase>& param) { return std::string(param.param.name); });

TEST(QueryOf, TakesTheTextAfterTheFirstQuestionMark) {
  EXPECT_EQ(query_of("/v1/teams", false), "");
  EXPECT_EQ(query_of("/v1/teams?a=1?b", false), "a=1?b");
  EXPECT_EQ(query_of("/v1/teams??a=1", false), "?a=1");
  EXPECT_EQ(query_of("/v1/teams??a=1", true), "a=1");
  EXPECT_EQ(query_of("/v1/teams???a=1", true), "?a=1");
}

TEST(SplitList, KeepsEmptyElementsAndOrder) {
  using V = std::vector<std::string>;
  // Empty input yields one empty element, not none, and "," yields two; spaces are kept, as in "b
  // ".
  EXPECT_EQ(split_list(""), V{""});
  EXPECT_EQ(split_list("a"), V{"a"});
  EXPECT_EQ(split_list("b,a,,b "), (V{"b", "a", "", "b "}));
  EXPECT_EQ(split_list(","), (V{"", ""}));
}

TEST(PercentDecode, KeepsTheEscapesItIsTold) {
  // The second argument lists characters whose escapes stay encoded. Here %2F, %2f, %25 and %2B
  // are kept as written, while %20 becomes a space.
  EXPECT_EQ(codec::percent_decode("a%2Fb%2fc%25d%2Be%20", "/%+"), "a%2Fb%2fc%25d%2Be ");
  EXPECT_EQ(codec::percent_decode("a%2Fb%25", ""), "a/b%");
  EXPECT_EQ(codec::percent_decode("%", ""), "%");
  EXPECT_EQ(codec::percent_decode("%4", ""), "%4");
  // The first '%' is followed by "%4", not two hex digits, so it stays; "%41" then decodes to 'A'.
  EXPECT_EQ(codec::percent_decode("%%41", ""), "%A");
  EXPECT_EQ(codec::percent_decode("", ""), "");
  EXPECT_EQ(codec::percent_decode("no escapes at all", ""), "no escapes at all");
  EXPECT_EQ(codec::percent_decode("%41%42x%43", ""), "ABxC");
  // "%2F" stays because '/' is kept, and the trailing "%2" lacks a second digit.
  EXPECT_EQ(codec::percent_decode("run%20of%2Ftext%2", "/"), "run of%2Ftext%2");
  EXPECT_EQ(codec::percent_decode("%zz%4g%%", ""), "%zz%4g%%");
}

// "\xE2\x82" is one cut-short prefix and becomes one U+FFFD. "\xE0\x80" becomes two, because 0x80
// cannot follow 0xE0, so each byte is its own maximal invalid part.
TEST(Utf8, LossyReplacesEachMaximalInvalidSubsequence) {
  EXPECT_TRUE(codec::is_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(codec::is_utf8("\xED\xA0\x80"));      // a surrogate
  EXPECT_FALSE(codec::is_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(codec::is_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(codec::is_utf8("\xE2\x82"));          // cut short
  EXPECT_EQ(codec::to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(codec::to_utf8_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(codec::to_utf8_lossy("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(codec::to_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

// Texts are checked in blocks of ASCII (16 bytes, the last block overlapping the one before, then
// eight): a sequence is judged the same at any place in or after such a block.
TEST(Utf8, SequencesAtEveryPlaceOfALongText) {
  // 0x7F is the highest ASCII byte and must pass; a lone 0x80 is a continuation byte with no lead.
  const std::pair<std::string, bool> sequences[] = {
      {"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\x7F", true},        {"\xFF", false},
      {"\xC0\xAF", false}, {"\xE2\x82", false},         {"\x80", false},        {"\xED\xA0\x80", false},
  };
  // Blocks of 16 whole, with a tail, and the five blocks of eight with a tail.
  for (const std::size_t length : {16, 17, 32, 36, 41}) {
    for (const auto& [sequence, valid] : sequences) {
      // Every place where the whole sequence fits, with 'a' padding around it; for length 16 and a
      // four-byte sequence, that is places 0 through 12.
      for (std::size_t place = 0; place + sequence.size() <= length; ++place) {
        std::string text(length, 'a');
        text.replace(place, sequence.size(), sequence);
        EXPECT_EQ(codec::is_utf8(text), valid) << "sequence of " << sequence.size() << " at " << place << " of "
                                              << length;
      }
    }
    // The all-ASCII text of each length is valid, so each failure above comes from the inserted
    // sequence.
    EXPECT_TRUE(codec::is_utf8(std::string(length, 'a'))) << length;
  }
}

}  // namespace
}  // namespace vantor::server::http::extract
