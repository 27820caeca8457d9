/*
 * Recovers the brotli static dictionary, applies the format's word transforms, and builds the
 * literal context tables a decoder reads. every_word writes a stream that copies every dictionary
 * word once, in order, and read_dictionary decodes it with the brotli library. dictionary() runs
 * that once and caches the result. word_offset finds where a length's words start in that result,
 * and transform_word turns a word and a transform id into output bytes. kLiteralContexts is built
 * at initialization from two UTF-8 tables and a signed-range class.
 */
#include "server/http/body/brotli/dictionary.h"

#include "server/http/body/brotli/format.h"
#include "server/http/body/brotli/writer.h"

#include <brotli/decode.h>

#include <cstring>
#include <string>

namespace vantor::server::http::body::brotli {
namespace {

// A stream that decodes to the whole dictionary: one command for each word, in the dictionary's
// order, that copies it untransformed. A distance past every byte decoded so far refers to the
// dictionary, its first word one byte past them; the window (2^17) is wider than the dictionary,
// so that every byte decoded so far is in it.
std::string every_word() {
  constexpr int kCommandWidth = 9;   // command codes below 512 suffice
  constexpr int kDistanceWidth = 6;  // the 64 distance codes of a meta-block without direct codes
  // 2^17 minus the 16-byte gap is 131056, more than 122784, so the farthest backward distance
  // always equals the bytes decoded so far.
  Writer stream(17);
  // The loops below emit 4<<10 + 5<<10 + 6<<11 + ... + 24<<5 = 122784 bytes, exactly
  // kDictionarySize.
  stream.compressed(kDictionarySize, true);
  stream.uniform_code(8);
  stream.uniform_code(kCommandWidth);
  stream.uniform_code(kDistanceWidth);
  std::uint32_t decoded = 0;
  for (int length = kShortestWord; length <= kLongestWord; ++length) {
    const std::uint32_t words = std::uint32_t{1} << kWordIndexBits[static_cast<std::size_t>(length)];
    const auto copy = static_cast<std::uint32_t>(length);
    for (std::uint32_t word = 0; word < words; ++word) {
      // Insert length 0, copy length equal to the word's length: with no literals, every output
      // byte comes from a dictionary reference.
      stream.uniform_symbol(Writer::command_code(0, Writer::copy_code(copy), false), kCommandWidth);
      stream.length_extra(0, copy);
      // For example, the first 4-byte word has decoded 0 and word 0, so distance 1, one past
      // nothing, which is dictionary word 0. The next has decoded 4 and distance 6, word 1. Since
      // word stays below 2^bits, the transform part is 0, the identity.
      const std::uint32_t distance = decoded + 1 + word;
      stream.uniform_symbol(Writer::distance_code(distance), kDistanceWidth);
      stream.distance_extra(distance);
      decoded += copy;
    }
  }
  stream.align();
  return stream.bytes();
}

std::string read_dictionary() {
  const std::string coded = every_word();
  std::string words(kDictionarySize, '\0');
  std::size_t size = words.size();
  // The buffer holds exactly kDictionarySize bytes, so a stream that decodes to more fails here,
  // and the size check catches one that decodes to less.
  const BrotliDecoderResult result =
      BrotliDecoderDecompress(coded.size(), reinterpret_cast<const std::uint8_t*>(coded.data()), &size,
                              reinterpret_cast<std::uint8_t*>(words.data()));
  // An empty string is what dictionary() then keeps for good.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != kDictionarySize) return {};
  return words;
}

enum class Change : std::uint8_t { kNone, kOmitFirst, kOmitLast, kUppercaseFirst, kUppercaseAll };

struct Transform {
  const char* prefix;
  Change change;
  // Used only by kOmitFirst and kOmitLast; zero in every other row.
  std::uint8_t count;  // bytes omitted
  const char* suffix;
};

// Short aliases keep each row of the table below within its column.
constexpr Change kNone = Change::kNone;
constexpr Change kFirst = Change::kOmitFirst;
constexpr Change kLast = Change::kOmitLast;
constexpr Change kUpper = Change::kUppercaseFirst;
constexpr Change kAll = Change::kUppercaseAll;

// The format's transforms, by id.
constexpr std::array<Transform, kTransforms> kTransformList = {{
    {"", kNone, 0, ""},          {"", kNone, 0, " "},          {" ", kNone, 0, " "},        {"", kFirst, 1, ""},
    {"", kUpper, 0, " "},        {"", kNone, 0, " the "},      {" ", kNone, 0, ""},         {"s ", kNone, 0, " "},
    {"", kNone, 0, " of "},      {"", kUpper, 0, ""},          {"", kNone, 0, " and "},     {"", kFirst, 2, ""},
    {"", kLast, 1, ""},          {", ", kNone, 0, " "},        {"", kNone, 0, ", "},        {" ", kUpper, 0, " "},
    {"", kNone, 0, " in "},      {"", kNone, 0, " to "},       {"e ", kNone, 0, " "},       {"", kNone, 0, "\""},
    {"", kNone, 0, "."},         {"", kNone, 0, "\">"},        {"", kNone, 0, "\n"},        {"", kLast, 3, ""},
    {"", kNone, 0, "]"},         {"", kNone, 0, " for "},      {"", kFirst, 3, ""},         {"", kLast, 2, ""},
    {"", kNone, 0, " a "},       {"", kNone, 0, " that "},     {" ", kUpper, 0, ""},        {"", kNone, 0, ". "},
    {".", kNone, 0, ""},         {" ", kNone, 0, ", "},        {"", kFirst, 4, ""},         {"", kNone, 0, " with "},
    {"", kNone, 0, "'"},         {"", kNone, 0, " from "},     {"", kNone, 0, " by "},      {"", kFirst, 5, ""},
    {"", kFirst, 6, ""},         {" the ", kNone, 0, ""},      {"", kLast, 4, ""},          {"", kNone, 0, ". The "},
    {"", kAll, 0, ""},           {"", kNone, 0, " on "},       {"", kNone, 0, " as "},      {"", kNone, 0, " is "},
    {"", kLast, 7, ""},          {"", kLast, 1, "ing "},       {"", kNone, 0, "\n\t"},      {"", kNone, 0, ":"},
    {" ", kNone, 0, ". "},       {"", kNone, 0, "ed "},        {"", kFirst, 9, ""},         {"", kFirst, 7, ""},
    {"", kLast, 6, ""},          {"", kNone, 0, "("},          {"", kUpper, 0, ", "},       {"", kLast, 8, ""},
    {"", kNone, 0, " at "},      {"", kNone, 0, "ly "},        {" the ", kNone, 0, " of "}, {"", kLast, 5, ""},
    {"", kLast, 9, ""},          {" ", kUpper, 0, ", "},       {"", kUpper, 0, "\""},       {".", kNone, 0, "("},
    {"", kAll, 0, " "},          {"", kUpper, 0, "\">"},       {"", kNone, 0, "=\""},       {" ", kNone, 0, "."},
    {".com/", kNone, 0, ""},     {" the ", kNone, 0, " of the "}, {"", kUpper, 0, "'"},     {"", kNone, 0, ". This "},
    {"", kNone, 0, ","},         {".", kNone, 0, " "},         {"", kUpper, 0, "("},        {"", kUpper, 0, "."},
    {"", kNone, 0, " not "},     {" ", kNone, 0, "=\""},       {"", kNone, 0, "er "},       {" ", kAll, 0, " "},
    {"", kNone, 0, "al "},       {" ", kAll, 0, ""},           {"", kNone, 0, "='"},        {"", kAll, 0, "\""},
    {"", kUpper, 0, ". "},       {" ", kNone, 0, "("},         {"", kNone, 0, "ful "},      {" ", kUpper, 0, ". "},
    {"", kNone, 0, "ive "},      {"", kNone, 0, "less "},      {"", kAll, 0, "'"},          {"", kNone, 0, "est "},
    {" ", kUpper, 0, "."},       {"", kAll, 0, "\">"},         {" ", kNone, 0, "='"},       {"", kUpper, 0, ","},
    {"", kNone, 0, "ize "},      {"", kAll, 0, "."},           {"\xc2\xa0", kNone, 0, ""},  {" ", kNone, 0, ","},
    {"", kUpper, 0, "=\""},      {"", kAll, 0, "=\""},         {"", kNone, 0, "ous "},      {"", kAll, 0, ", "},
    {"", kUpper, 0, "='"},       {" ", kUpper, 0, ","},        {" ", kAll, 0, "=\""},       {" ", kAll, 0, ", "},
    {"", kAll, 0, ","},          {"", kAll, 0, "("},           {"", kAll, 0, ". "},         {" ", kAll, 0, "."},
    {"", kAll, 0, "='"},         {" ", kAll, 0, ". "},         {" ", kUpper, 0, "=\""},     {" ", kAll, 0, "='"},
    {" ", kUpper, 0, "='"},
}};

// Uppercases the character at the start of `at` (of `left` bytes) as the format does: an ASCII
// lowercase letter, or the second or third byte of a longer UTF-8 sequence flipped as a rough
// case change. The bytes the character takes.
std::size_t uppercase_one(std::uint8_t* at, std::size_t left) {
  // Below 0xC0 means ASCII or a stray continuation byte, counted as one byte. For example, 'a'
  // (0x61) ^ 0x20 gives 'A' (0x41).
  if (at[0] < 0xC0) {
    if (at[0] >= 'a' && at[0] <= 'z') at[0] ^= 0x20;
    return 1;
  }
  // Two-byte lead: flipping bit 5 of the second byte turns C3 A9 (é) into C3 89 (É).
  if (at[0] < 0xE0) {
    if (left > 1) at[1] ^= 0x20;
    return 2;
  }
  // Any lead from 0xE0 up is taken as three bytes. The count returned may exceed `left`, which
  // ends the caller's loop.
  if (left > 2) at[2] ^= 0x05;
  return 3;
}

// Last-byte bits for UTF-8 mode. ASCII classes get multiples of 4, leaving the low two bits to the
// byte before. Bytes from 128 up get only those low bits: continuation bytes 0 or 1, lead bytes 2
// or 3, by their lowest bit. Unlisted control bytes and 127 stay 0.
constexpr std::array<std::uint8_t, 256> utf8_last() {
  std::array<std::uint8_t, 256> table{};
  table['\t'] = table['\n'] = table['\r'] = 4;
  constexpr std::string_view kPunctuation = " !\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~";
  // Paired by position with kPunctuation, 43 each: space gets 8, every digit 44, ':' 32.
  constexpr std::array<std::uint8_t, 43> kPunctuationContexts = {
      8,  12, 16, 12, 12, 20, 12, 16, 24, 28, 12, 12, 32, 12, 36, 12, 44, 44, 44, 44, 44, 44, 44,
      44, 44, 44, 32, 32, 24, 40, 28, 12, 12, 24, 12, 28, 12, 12, 12, 24, 12, 28, 12};
  for (std::size_t i = 0; i < kPunctuation.size(); ++i) {
    table[static_cast<std::uint8_t>(kPunctuation[i])] = kPunctuationContexts[i];
  }
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = 52;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = 60;
  // Written after the letter loops so vowels overwrite 52 and 60.
  for (const char vowel : std::string_view("AEIOU")) table[static_cast<std::uint8_t>(vowel)] = 48;
  for (const char vowel : std::string_view("aeiou")) table[static_cast<std::uint8_t>(vowel)] = 56;
  for (int c = 128; c < 256; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((c >= 192 ? 2 : 0) + (c & 1));
  return table;
}

// Values 0 to 3, filling the low two bits. Space, control bytes, 127 and 128 to 223 give 0. For
// example, 'e' (56) after 'h' (3) makes context 59.
constexpr std::array<std::uint8_t, 256> utf8_before_last() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 33; c < 127; ++c) table[static_cast<std::size_t>(c)] = 1;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = 2;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = 2;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = 3;
  for (int c = 224; c < 256; ++c) table[static_cast<std::size_t>(c)] = 2;
  return table;
}

// Eight ranges, with 0 and 255 alone in theirs: 200 is class 5, 240 class 6.
constexpr std::uint8_t signed_class(int c) {
  if (c == 0) return 0;
  if (c < 16) return 1;
  if (c < 64) return 2;
  if (c < 128) return 3;
  if (c < 192) return 4;
  if (c < 240) return 5;
  return c < 255 ? 6 : 7;
}

// The second half of each mode is indexed by the byte before last. Modes 0 and 1 leave it zero, so
// only the last byte counts there. Mode 3 gives class(last) * 8 + class(before_last): 0xFF after
// 0x10 is 56 | 2 = 58.
constexpr std::array<std::array<std::uint8_t, 512>, 4> literal_contexts() {
  std::array<std::array<std::uint8_t, 512>, 4> modes{};
  const std::array<std::uint8_t, 256> last = utf8_last();
  const std::array<std::uint8_t, 256> before_last = utf8_before_last();
  for (int c = 0; c < 256; ++c) {
    const auto i = static_cast<std::size_t>(c);
    modes[0][i] = static_cast<std::uint8_t>(c & 0x3F);  // the last byte's low six bits
    modes[1][i] = static_cast<std::uint8_t>(c >> 2);    // its high six bits
    modes[2][i] = last[i];                              // UTF-8: the kinds of the two bytes
    modes[2][256 + i] = before_last[i];
    modes[3][i] = static_cast<std::uint8_t>(signed_class(c) << 3);  // the ranges of signed values
    modes[3][256 + i] = signed_class(c);
  }
  return modes;
}

}  // namespace

const std::array<std::array<std::uint8_t, 512>, 4> kLiteralContexts = literal_contexts();

std::string_view dictionary() {
  // A function-local static, built on the first call only, with initialization that C++11 makes
  // thread-safe; a failed read is never retried.
  static const std::string words = read_dictionary();
  return words;
}

// Sums the bytes of every shorter length: length 4 gives 0, 5 gives 4 << 10 = 4096, 6 gives 4096 +
// 5 << 10 = 9216.
std::uint32_t word_offset(int length) {
  std::uint32_t offset = 0;
  for (int n = kShortestWord; n < length; ++n) {
    offset += static_cast<std::uint32_t>(n) << kWordIndexBits[static_cast<std::size_t>(n)];
  }
  return offset;
}

// The widest row, " the " before and " of the " after, adds 5 + 8 = 13 bytes, which is
// kTransformSlack. For example, "make" under {"", kLast, 1, "ing "} becomes "making ".
std::size_t transform_word(std::string_view word, int id, std::uint8_t* out) {
  const Transform& t = kTransformList[static_cast<std::size_t>(id)];
  std::size_t n = 0;
  for (const char* p = t.prefix; *p != '\0'; ++p) out[n++] = static_cast<std::uint8_t>(*p);
  // Clamped, so an omission longer than the word leaves it empty rather than out of range.
  if (t.change == Change::kOmitFirst) word.remove_prefix(std::min<std::size_t>(t.count, word.size()));
  if (t.change == Change::kOmitLast) word.remove_suffix(std::min<std::size_t>(t.count, word.size()));
  std::uint8_t* const start = out + n;
  if (!word.empty()) std::memcpy(start, word.data(), word.size());
  n += word.size();
  // Case changes are made on the copy in `out`, so the dictionary's bytes are never written.
  // kUppercaseAll steps by each character's byte count.
  if (t.change == Change::kUppercaseFirst && !word.empty()) {
    uppercase_one(start, word.size());
  } else if (t.change == Change::kUppercaseAll) {
    for (std::size_t at = 0; at < word.size();) at += uppercase_one(start + at, word.size() - at);
  }
  for (const char* p = t.suffix; *p != '\0'; ++p) out[n++] = static_cast<std::uint8_t>(*p);
  return n;
}

}  // namespace vantor::server::http::body::brotli
