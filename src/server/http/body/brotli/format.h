// The fixed tables of the brotli format (RFC 7932) that both its decoder and its writer read: the
// lengths that insert, copy and block-count codes stand for, how a command code splits into an
// insert and a copy code, and the static dictionary's shape.
#pragma once

#include <array>
#include <cstdint>

namespace vantor::server::http::body::brotli {

// A code of a length alphabet: `base` plus the value of `extra` bits that follow it.
struct LengthCode {
  std::uint32_t base;
  std::uint8_t extra;
};

inline constexpr std::array<LengthCode, 24> kInsertLengths = {{
    {0, 0},   {1, 0},   {2, 0},    {3, 0},    {4, 0},    {5, 0},    {6, 1},     {8, 1},
    {10, 2},  {14, 2},  {18, 3},   {26, 3},   {34, 4},   {50, 4},   {66, 5},    {98, 5},
    {130, 6}, {194, 7}, {322, 8},  {578, 9},  {1090, 10}, {2114, 12}, {6210, 14}, {22594, 24},
}};

inline constexpr std::array<LengthCode, 24> kCopyLengths = {{
    {2, 0},   {3, 0},   {4, 0},    {5, 0},    {6, 0},    {7, 0},     {8, 0},     {9, 0},
    {10, 1},  {12, 1},  {14, 2},   {18, 2},   {22, 3},   {30, 3},    {38, 4},    {54, 4},
    {70, 5},  {102, 5}, {134, 6},  {198, 7},  {326, 8},  {582, 9},   {1094, 10}, {2118, 24},
}};

inline constexpr std::array<LengthCode, 26> kBlockCounts = {{
    {1, 2},    {5, 2},    {9, 2},    {13, 2},   {17, 3},    {25, 3},    {33, 3},    {41, 3},   {49, 4},
    {65, 4},   {81, 4},   {97, 4},   {113, 5},  {145, 5},   {177, 5},   {209, 5},   {241, 6},  {305, 6},
    {369, 7},  {497, 8},  {753, 9},  {1265, 10}, {2289, 11}, {4337, 12}, {8433, 13}, {16625, 24},
}};

// A command code (0 to 703) is one of eleven cells of 64 codes: the cell gives the first insert
// and copy length codes, the code's bits 3 to 5 and 0 to 2 the offsets from them. The first two
// cells reuse the last distance without a distance code.
struct CommandCell {
  std::uint8_t insert;
  std::uint8_t copy;
};
inline constexpr std::array<CommandCell, 11> kCommandCells = {{
    {0, 0}, {0, 8}, {0, 0}, {0, 8}, {8, 0}, {8, 8}, {0, 16}, {16, 0}, {8, 16}, {16, 8}, {16, 16},
}};
inline constexpr int kCellsWithLastDistance = 2;
inline constexpr int kCommandAlphabet = 704;

inline constexpr int kLiteralAlphabet = 256;
inline constexpr int kBlockCountAlphabet = 26;
// Distance codes: 16 that reuse earlier distances, the direct ones, then 48 << postfix bits.
inline constexpr int kShortDistanceCodes = 16;
constexpr int distance_alphabet(int postfix_bits, int direct) { return kShortDistanceCodes + direct + (48 << postfix_bits); }

// The order in which a complex prefix code states the lengths of its code-length code.
inline constexpr std::array<std::uint8_t, 18> kCodeLengthOrder = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline constexpr int kMaxCodeLength = 15;

// The static dictionary: 2^kWordIndexBits[n] words of each length n from 4 to 24, stored by length.
inline constexpr std::array<std::uint8_t, 25> kWordIndexBits = {0,  0,  0,  0,  10, 10, 11, 11, 10, 10, 10, 10, 10,
                                                                9,  9,  8,  7,  7,  8,  7,  7,  6,  6,  5,  5};
inline constexpr int kShortestWord = 4;
inline constexpr int kLongestWord = 24;
inline constexpr std::uint32_t kDictionarySize = 122'784;

// The low `width` (at most 16) bits of `value` in reverse order: a prefix code's bits are read
// from its first, the bits of the stream from the least significant bit of each byte up.
constexpr std::uint32_t reversed_bits(std::uint32_t value, int width) {
  value = (value & 0x5555) << 1 | (value >> 1 & 0x5555);
  value = (value & 0x3333) << 2 | (value >> 2 & 0x3333);
  value = (value & 0x0F0F) << 4 | (value >> 4 & 0x0F0F);
  value = (value & 0x00FF) << 8 | (value >> 8 & 0x00FF);
  return value >> (16 - width);
}

// A stream's window is 2^bits bytes, of which the last 16 are never referred to.
inline constexpr int kWindowGap = 16;
inline constexpr int kLargestWindowBits = 24;

}  // namespace vantor::server::http::body::brotli
