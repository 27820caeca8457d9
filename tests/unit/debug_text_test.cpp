#include "text/debug_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vantor::text {
namespace {

// Test names show every byte outside printable ASCII as \xhh.
void print_bytes(const std::string& bytes, std::ostream* os) {
  static constexpr char kHex[] = "0123456789abcdef";
  *os << '"';
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      *os << c;
    } else {
      *os << "\\x" << kHex[b >> 4] << kHex[b & 0xF];
    }
  }
  *os << '"';
}

struct QuoteCase {
  std::string input;
  std::string expected;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { print_bytes(c.input, os); }

class DebugQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, EscapesWhatCannotBeShownAsItIs) {
  EXPECT_EQ(debug_quote(GetParam().input), GetParam().expected);
  // Valid UTF-8 reads the same through the byte form.
  EXPECT_EQ(debug_quote_bytes(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugQuote,
    testing::Values(
        QuoteCase{"", R"("")"},
        QuoteCase{"plain text 123", R"("plain text 123")"},
        QuoteCase{R"(say "hi")", R"("say \"hi\"")"},
        QuoteCase{R"(C:\dir\)", R"("C:\\dir\\")"},
        QuoteCase{"it's", R"("it's")"},
        QuoteCase{std::string("a\tb\rc\nd\0e", 9), R"("a\tb\rc\nd\0e")"},
        QuoteCase{"\x1b[31m", R"("\u{1b}[31m")"},
        QuoteCase{"\x7f", R"("\u{7f}")"},
        QuoteCase{"\xC2\x85", R"("\u{85}")"},                // NEL: Cc
        QuoteCase{"a\xE2\x80\x8B" "b", R"("a\u{200b}b")"},   // ZERO WIDTH SPACE: Cf
        QuoteCase{"\xEF\xBB\xBF", R"("\u{feff}")"},          // BOM: Cf
        QuoteCase{"a\xC2\xA0" "b", R"("a\u{a0}b")"},         // NO-BREAK SPACE: Zs
        QuoteCase{"\xE3\x80\x80", R"("\u{3000}")"},          // IDEOGRAPHIC SPACE: Zs
        QuoteCase{"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
        QuoteCase{"\xEE\x80\x80", R"("\u{e000}")"},          // private use: Co
        QuoteCase{"\xF3\xB0\x80\x80", R"("\u{f0000}")"},     // supplementary private use: Co
        QuoteCase{"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},    // noncharacter: Cn
        QuoteCase{"\xCD\xB8", R"("\u{378}")"},               // unassigned: Cn
        QuoteCase{"e\xCC\x81", R"("e\u{301}")"},             // COMBINING ACUTE ACCENT
        QuoteCase{"\xE0\xA4\x95\xE0\xA5\x8D", R"("क\u{94d}")"},  // DEVANAGARI SIGN VIRAMA
        QuoteCase{"\xE2\x80\x8C", R"("\u{200c}")"},          // ZWNJ: Cf and Grapheme_Extend
        QuoteCase{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\""},  // emoji + skin tone
        QuoteCase{"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},                  // é, precomposed
        QuoteCase{"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\""},  // CJK
        QuoteCase{"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                    // emoji
        QuoteCase{"\xE2\x82\xAC \xC2\xA7", "\"\xE2\x82\xAC \xC2\xA7\""}));      // symbols

class DebugQuoteBytes : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuoteBytes, EscapesEachByteOfAnIllFormedSequence) {
  EXPECT_EQ(debug_quote_bytes(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugQuoteBytes,
    testing::Values(
        QuoteCase{"\xFF", R"("\xff")"},
        QuoteCase{"http://h\x80/", R"("http://h\x80/")"},
        QuoteCase{"a\xC3", R"("a\xc3")"},                    // truncated at the end
        QuoteCase{"\xE2\x82" "A", R"("\xe2\x82A")"},          // truncated before ASCII
        QuoteCase{"\xC0\xAF", R"("\xc0\xaf")"},              // overlong '/'
        QuoteCase{"\xED\xA0\x80", R"("\xed\xa0\x80")"},      // encoded surrogate
        QuoteCase{"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        QuoteCase{"\xFE\"\xC3\xA9\x01", R"("\xfe\")" "\xC3\xA9" R"(\u{1}")"}));

}  // namespace
}  // namespace vantor::text
