// The brotli decoder on its own, over streams that no encoder writes: runs of commands that write
// nothing, which no length of the stream bounds.
#include "server/http/body/brotli/decoder.h"

#include "brotli_reference.h"
#include "server/http/body/brotli/dictionary.h"
#include "server/http/body/brotli/format.h"
#include "server/http/body/brotli/writer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vantor::server::http::body::brotli {
namespace {

const Allocator kPlain{
    [](void*, std::size_t size) { return std::malloc(size); },
    [](void*, void* address) { std::free(address); },
    [](void*, std::size_t) { return true; },
    [](void*, std::size_t) {},
    nullptr,
};

struct Decoded {
  Decoder::Status status;
  std::string bytes;
};

// Decodes `packed`, taken in pieces of `piece` bytes, in steps of at most `most` bytes: into the
// decoder's own window, or in place into output that holds every byte (at most `limit`).
Decoded decode(std::string_view packed, std::size_t piece, std::size_t most, bool in_place,
               std::size_t limit = 1 << 20) {
  Decoder decoder(kPlain);
  Decoded result{Decoder::Status::kNeedsInput, {}};
  std::string output(in_place ? limit : 0, '\0');
  std::string step(most, '\0');
  for (std::size_t at = 0; at < packed.size(); at += piece) {
    if (!decoder.take(packed.substr(at, piece))) return {Decoder::Status::kNoMemory, {}};
    for (;;) {
      std::size_t produced = 0;
      const std::size_t room = in_place ? std::min(most, limit - decoder.decoded()) : most;
      result.status = in_place ? decoder.decode_in_place(output.data(), room, produced)
                               : decoder.decode(step.data(), room, produced);
      if (!in_place) result.bytes.append(step.data(), produced);
      if (result.status != Decoder::Status::kOutputFull || room == 0) break;
    }
    if (result.status != Decoder::Status::kNeedsInput) break;
  }
  if (in_place) result.bytes = output.substr(0, decoder.decoded());
  return result;
}

// A meta-block of `empty` commands that write nothing, then one that writes a word, in a stream
// that states a window of 64 KiB. Every command inserts nothing and refers to a word of 4 bytes
// past the window (nothing is decoded before them); all but the last name the transform that
// omits the word's first 4 bytes. Each takes 14 bits: its code and its distance code are the one
// symbol of theirs, of no bits, and the distance's extra bits come after.
std::string commands_writing_nothing(std::uint64_t empty) {
  constexpr std::uint32_t kOmitFirst4 = 34;
  constexpr std::uint32_t kDotBefore = 32;
  const auto distance_of = [](std::uint32_t transform) { return 1 + (transform << kWordIndexBits[4]); };
  const std::uint32_t nothing = distance_of(kOmitFirst4);
  const std::uint32_t dot_word = distance_of(kDotBefore);
  const int distance_code = Writer::distance_code(nothing);
  EXPECT_EQ(Writer::distance_code(dot_word), distance_code);
  Writer stream(16);
  stream.compressed(5, true);
  stream.simple_code({'x'}, kLiteralAlphabet);
  stream.simple_code({Writer::command_code(0, Writer::copy_code(4), false)}, kCommandAlphabet);
  stream.simple_code({distance_code}, distance_alphabet(0, 0));
  for (std::uint64_t i = 0; i < empty; ++i) stream.distance_extra(nothing);
  stream.distance_extra(dot_word);
  stream.align();
  return stream.bytes();
}

// "." and the first word of 4 bytes: what commands_writing_nothing() decodes to.
std::string dot_word() { return "." + std::string(dictionary().substr(word_offset(4), 4)); }

// A kind of symbol (here commands and distances) that has one block type is never switched, however
// many symbols of it a meta-block holds: a meta-block's length bounds the commands that write
// something, not those that write nothing. Past the count that such a kind starts with (2^24),
// each way of decoding goes on as before, where a block switch would read codes that the kind
// does not have. The same stream with a thousand commands that write nothing decodes as the brotli
// library decodes it.
TEST(BrotliDecoder, CommandsThatWriteNothingRunPastABlockCount) {
  const std::string few = commands_writing_nothing(1'000);
  ASSERT_EQ(testing::brotli_decoded(few, 1 << 20), dot_word());
  const std::string many = commands_writing_nothing((std::uint64_t{1} << 24) + 1'000);
  for (const std::string* packed : {&few, &many}) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::to_string(packed->size()) + " coded bytes, " + (in_place ? "in place" : "in steps"));
      const Decoded decoded = decode(*packed, 64 * 1024, 3, in_place);
      EXPECT_EQ(decoded.status, Decoder::Status::kDone);
      EXPECT_EQ(decoded.bytes, dot_word());
    }
  }
}

}  // namespace
}  // namespace vantor::server::http::body::brotli
