#include "empty_streams.h"

#include "encoders.h"
#include "server/http/body/brotli/dictionary.h"
#include "server/http/body/brotli/format.h"
#include "server/http/body/brotli/writer.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace vantor::server::testing {
namespace {

namespace brotli = http::body::brotli;

std::string repeated(std::string start, std::string_view unit, std::size_t size) {
  while (start.size() < size) start += unit;
  return start;
}

// A transform that omits every byte of a word of 4 bytes (one that omits its first 9, or 7).
int omitting_transform() {
  const std::string_view word = brotli::dictionary().substr(brotli::word_offset(4), 4);
  std::array<std::uint8_t, 4 + brotli::kTransformSlack> out{};
  for (int transform = 0; transform < brotli::kTransforms; ++transform) {
    if (brotli::transform_word(word, transform, out.data()) == 0) return transform;
  }
  throw std::runtime_error("no transform omits a whole word");
}

// One compressed meta-block that states 1 byte and never writes it: each command inserts nothing
// and copies a word of 4 bytes from the dictionary, under a transform that omits it all. Its codes
// are uniform, so that each command takes its 9 bits, its distance's 6 and the distance's extra bits.
std::string brotli_commands(std::size_t size) {
  constexpr int kWindowBits = 16;
  brotli::Writer stream(kWindowBits);
  stream.compressed(1);
  stream.uniform_code(8);
  stream.uniform_code(9);
  stream.uniform_code(6);
  const int command = brotli::Writer::command_code(0, brotli::Writer::copy_code(4), false);
  // Nothing written yet: any distance past 0 is a word of the dictionary.
  const auto distance = static_cast<std::uint32_t>(1 + (omitting_transform() << brotli::kWordIndexBits[4]));
  const auto write_commands = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      stream.uniform_symbol(command, 9);
      stream.length_extra(0, 4);
      stream.uniform_symbol(brotli::Writer::distance_code(distance), 6);
      stream.distance_extra(distance);
    }
  };
  // Every command takes as many bits: a thousand of them tell how many more reach `size`.
  const std::size_t before = stream.bytes().size();
  write_commands(1000);
  const std::size_t per_thousand = stream.bytes().size() - before;
  write_commands(1000 * (size / per_thousand + 1));
  return stream.bytes();
}

std::string brotli_metadata(std::size_t size) {
  brotli::Writer stream(22);
  const std::string skipped(65'536, 'm');
  while (stream.bytes().size() < size) stream.metadata(skipped);
  return stream.bytes();
}

}  // namespace

std::string skippable_frame(std::uint32_t size) {
  std::string frame("\x50\x2A\x4D\x18", 4);
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>(size >> shift & 0xFF);
  return frame + std::string(size, 's');
}

std::vector<EmptyStream> empty_streams(std::size_t size) {
  // A zlib header, then stored blocks, not the last, of no bytes (a flush point's marker).
  const std::string_view stored_nothing("\x00\x00\x00\xFF\xFF", 5);
  // A zstd frame stating a window of 128 KiB and no content size, then raw blocks, not the last,
  // of no bytes.
  const std::string_view zstd_frame("\x28\xB5\x2F\xFD\x00\x38", 6);
  const std::string_view empty_block("\x00\x00\x00", 3);
  return {
      {"gzip members of nothing", "gzip", repeated("", gzip(""), size)},
      {"deflate blocks of nothing", "deflate", repeated("\x78\x01", stored_nothing, size)},
      {"zstd skippable frames", "zstd", repeated("", skippable_frame(65'536), size)},
      {"zstd blocks of nothing", "zstd", repeated(std::string(zstd_frame), empty_block, size)},
      {"brotli metadata", "br", brotli_metadata(size)},
      {"brotli commands that write nothing", "br", brotli_commands(size)},
  };
}

}  // namespace vantor::server::testing
