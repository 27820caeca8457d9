// What a brotli stream refers to beyond its own bytes: the static dictionary of words and the
// transforms applied to them, and the literal contexts that pick a literal's prefix code from the
// two bytes before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantor::server::http::body::brotli {

// The words of the static dictionary, by length (format.h): read on first use from the
// brotli library, through its decoder, so that the server holds no copy of its own. Empty if the
// library could not give them (a dictionary reference is then refused as corrupt data).
std::string_view dictionary();
// Where the words of `length` (4 to 24) begin in dictionary().
std::uint32_t word_offset(int length);

inline constexpr int kTransforms = 121;
// The most a transform adds to a word: a prefix and a suffix.
inline constexpr std::size_t kTransformSlack = 13;

// Writes transform `id` (below kTransforms) of `word` to `out`, which has room for the word and
// kTransformSlack bytes; the bytes written.
std::size_t transform_word(std::string_view word, int id, std::uint8_t* out);

// A literal's context (0 to 63) in context mode `mode` (0 to 3) after the bytes `last` and
// `before_last`: kLiteralContexts[mode][last] | kLiteralContexts[mode][256 + before_last].
extern const std::array<std::array<std::uint8_t, 512>, 4> kLiteralContexts;

}  // namespace vantor::server::http::body::brotli
