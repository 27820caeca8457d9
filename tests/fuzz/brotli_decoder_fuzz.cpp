// The brotli decoder over streams built from the fuzzer's bytes as from a program: random bytes
// rarely get past a stream's header and prefix codes, and never far. Built so, a stream reaches
// what the decoder does deep in a meta-block: windows of up to 16 MiB whose ring passes 2 MiB,
// megabytes made by commands of no bits, copies from anywhere in the window, words of the
// dictionary under every transform, and long runs of commands that write nothing (words that
// their transform removes whole), past the count that a kind of one block type starts with (the
// fuzz build starts it low). Bits of the fuzzer's own go anywhere.
//
// Each stream decodes, in steps of any size into the decoder's ring and in place into output that
// holds every byte, as the brotli library decodes it, or is refused where the library refuses it.
#include "server/http/body/brotli/decoder.h"
#include "server/http/body/brotli/dictionary.h"
#include "server/http/body/brotli/format.h"
#include "server/http/body/brotli/writer.h"

#include "brotli_reference.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace brotli = vantor::server::http::body::brotli;

// The fuzzer's bytes read front to back as numbers and bytes (zeros once they run out), so that a
// seed is easily written by hand.
class Program {
 public:
  Program(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // A number from `low` to `high`, in as few bytes as the range needs.
  template <class T = std::uint32_t>
  T number(T low, T high) {
    const std::uint64_t range = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    std::uint64_t value = 0;
    for (std::uint64_t span = range; span > 0; span >>= 8) value = value << 8 | next();
    return static_cast<T>(static_cast<std::uint64_t>(low) + (range == ~std::uint64_t{0} ? value : value % (range + 1)));
  }
  template <class T>
  T any() {
    return number<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
  bool flag() { return (next() & 1) != 0; }
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return bytes;
  }
  std::size_t left() const { return size_ - at_; }

 private:
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

using brotli::Writer;

// The most a stream may decode to here: past the 2 MiB at which the ring leaves the heap.
constexpr std::size_t kLimit = 3 << 20;
// Commands that write nothing, in all of a stream.
constexpr std::uint64_t kMostEmpty = 1 << 17;

// One command of a meta-block of coded commands: its literals, its copy length and where the copy
// is from (the last distance, or one given).
struct Command {
  std::string literals;
  std::uint32_t copy = 0;
  bool last_distance = false;
  std::uint32_t distance = 0;
  std::uint64_t makes = 0;  // what its copy makes, if the stream is valid
};

// Builds a stream, keeping what a decoder will have made, so that the meta-blocks it writes are
// mostly of the right length and refer to what is there.
class Builder {
 public:
  Builder(Program& in, int window_bits)
      : in_(in), out_(window_bits), max_backward_((std::uint64_t{1} << window_bits) - brotli::kWindowGap) {}

  void step() {
    switch (in_.number(0, 6)) {
      case 0: {
        std::string bytes = in_.bytes(in_.number<std::size_t>(1, 512));
        if (bytes.empty()) bytes = "s";
        bytes.resize(bytes.size() * (1 + in_.number<std::size_t>(0, 127)), bytes[0]);
        out_.uncompressed(bytes);
        made_ += bytes.size();
        break;
      }
      case 1: out_.metadata(std::string(in_.number<std::size_t>(0, 700), 'm')); break;
      case 2: repeating(); break;
      case 3:
      case 4: coded(); break;
      case 5: out_.bits(in_.any<std::uint32_t>(), in_.number(1, 32)); break;
      default:
        out_.end();
        ended_ = true;
        break;
    }
  }

  // Whether the stream is ended, or past the limit: a stream that is neither when the program
  // runs out is left unfinished.
  bool done() const { return ended_ || made_ > kLimit; }
  std::string bytes() const { return out_.bytes(); }

 private:
  std::uint64_t reach() const { return std::min(made_, max_backward_); }

  // A meta-block of commands that are all alike and take no bits: megabytes from a few bytes.
  void repeating() {
    const int direct = in_.number(1, 15);
    const int insert_code = in_.number(0, 5);  // of no extra bits
    const int copy_code = in_.number(0, 7);
    const bool last_distance = in_.flag();
    const int distance_symbol = in_.flag() ? 0 : brotli::kShortDistanceCodes + in_.number(0, direct - 1);
    const std::uint32_t each = brotli::kInsertLengths[insert_code].base + brotli::kCopyLengths[copy_code].base;
    // Mostly small, now and then past the limit.
    const std::uint64_t commands = 1 + (std::uint64_t{1} << in_.number(0, 22)) / each;
    const std::uint64_t size = commands * each;
    out_.compressed(size, false, direct);
    out_.simple_code({in_.any<std::uint8_t>()}, brotli::kLiteralAlphabet);
    out_.simple_code({Writer::command_code(insert_code, copy_code, last_distance)}, brotli::kCommandAlphabet);
    out_.simple_code({distance_symbol}, brotli::distance_alphabet(0, direct));
    const std::uint64_t distance =
        last_distance || distance_symbol == 0 ? last_ : static_cast<std::uint64_t>(distance_symbol - 15);
    if (distance <= std::min(made_ + brotli::kInsertLengths[insert_code].base, max_backward_) &&
        !last_distance && distance_symbol != 0) {
      last_ = distance;
    }
    made_ += size;
  }

  // A meta-block of commands coded in uniform codes (literals of 8 bits, command codes of 9,
  // distance codes of 6), made and then written, its length the sum of what they make.
  void coded() {
    std::vector<Command> commands;
    std::uint64_t made = made_;
    std::uint64_t last = last_;
    const int count = in_.number(1, 48);
    for (int i = 0; i < count && made - made_ < kLimit; ++i) {
      const int kind = in_.number(0, 4);
      if (kind == 4) {
        empty_run(commands, made);
        continue;
      }
      Command c;
      c.literals = in_.bytes(in_.number<std::size_t>(0, kind == 0 ? 129 : 9));
      made += c.literals.size();
      const std::uint64_t reach = std::min(made, max_backward_);
      c.last_distance = kind == 1;
      if (kind == 2) {
        // A word of the dictionary, under any transform.
        c.copy = in_.number<std::uint32_t>(brotli::kShortestWord, brotli::kLongestWord);
        const std::uint32_t index = in_.number<std::uint32_t>(0, (1u << brotli::kWordIndexBits[c.copy]) - 1);
        const auto transform = in_.number<std::uint32_t>(0, brotli::kTransforms - 1);
        c.distance = static_cast<std::uint32_t>(reach + 1 + (transform << brotli::kWordIndexBits[c.copy]) + index);
        c.makes = word_size(c.copy, index, transform);
      } else {
        c.copy = in_.number<std::uint32_t>(2, kind == 0 ? 69 : 9);
        c.distance = c.last_distance ? 0
                                     : static_cast<std::uint32_t>(in_.number<std::uint64_t>(
                                           1, std::max<std::uint64_t>(reach, 1)));
        // (Past the reach, a word or a refusal: the length is then mostly wrong, and refused.)
        c.makes = c.copy;
        if (!c.last_distance && c.distance <= reach) last = c.distance;
      }
      made += c.makes;
      commands.push_back(std::move(c));
    }
    if (made == made_) {
      // Nothing made: a last command of one literal, after which the meta-block ends.
      commands.push_back(Command{"x", 2, true, 0, 0});
      ++made;
    }
    const std::uint64_t length = std::min<std::uint64_t>(made - made_, std::uint64_t{1} << 24);
    out_.compressed(length, false, 0);
    out_.uniform_code(8);
    out_.uniform_code(9);
    out_.uniform_code(6);
    std::uint64_t written = 0;  // what the commands so far make
    for (const Command& c : commands) {
      if (written >= length) break;
      const int command = Writer::command_code(Writer::insert_code(static_cast<std::uint32_t>(c.literals.size())),
                                               Writer::copy_code(c.copy), c.last_distance);
      out_.uniform_symbol(command, 9);
      out_.length_extra(static_cast<std::uint32_t>(c.literals.size()), c.copy);
      for (const char literal : c.literals) out_.uniform_symbol(static_cast<std::uint8_t>(literal), 8);
      written += c.literals.size();
      if (written >= length) break;  // the meta-block ends after its last literals
      if (!c.last_distance) {
        out_.uniform_symbol(Writer::distance_code(c.distance), 6);
        out_.distance_extra(c.distance);
      }
      written += c.makes;
    }
    made_ = made;
    last_ = last;
  }

  // Up to 2^16 commands that each refer to a word that its transform removes whole.
  void empty_run(std::vector<Command>& commands, std::uint64_t made) {
    const std::uint32_t copy = in_.number<std::uint32_t>(brotli::kShortestWord, 9);
    const std::uint32_t index = in_.number<std::uint32_t>(0, (1u << brotli::kWordIndexBits[copy]) - 1);
    auto transform = in_.number<std::uint32_t>(0, brotli::kTransforms - 1);
    for (int tried = 0; word_size(copy, index, transform) != 0; ++tried) {
      if (tried == brotli::kTransforms) return;
      transform = (transform + 1) % brotli::kTransforms;
    }
    const std::uint64_t runs = std::min<std::uint64_t>(std::uint64_t{1} << in_.number(0, 16),
                                                       kMostEmpty - empty_);
    const auto distance = static_cast<std::uint32_t>(std::min(made, max_backward_) + 1 +
                                                     (transform << brotli::kWordIndexBits[copy]) + index);
    for (std::uint64_t k = 0; k < runs; ++k) commands.push_back(Command{{}, copy, false, distance, 0});
    empty_ += runs;
  }

  static std::size_t word_size(std::uint32_t length, std::uint32_t index, std::uint32_t transform) {
    std::array<std::uint8_t, brotli::kLongestWord + brotli::kTransformSlack> word{};
    const std::string_view words = brotli::dictionary();
    return brotli::transform_word(words.substr(brotli::word_offset(static_cast<int>(length)) + index * length, length),
                                  static_cast<int>(transform), word.data());
  }

  Program& in_;
  Writer out_;
  const std::uint64_t max_backward_;
  std::uint64_t made_ = 0;  // bytes a decoder will have made, if the stream is valid so far
  std::uint64_t last_ = 4;  // the last distance
  std::uint64_t empty_ = 0;
  bool ended_ = false;
};

const brotli::Allocator kPlain{
    [](void*, std::size_t size) { return std::malloc(size); },
    [](void*, void* address) { std::free(address); },
    [](void*, std::size_t) { return true; },
    [](void*, std::size_t) {},
    nullptr,
};

// Decodes `packed` taken in pieces of `piece` bytes and made in steps of `most`, into the ring or
// in place: the bytes when the stream ends within kLimit, else nothing.
bool decode(std::string_view packed, std::size_t piece, std::size_t most, bool in_place, std::string& out) {
  brotli::Decoder decoder(kPlain);
  static std::string step;
  step.resize(std::max(step.size(), most));
  out.resize(in_place ? kLimit + 1 : 0);
  brotli::Decoder::Status status = brotli::Decoder::Status::kNeedsInput;
  // Every piece is given, also after the end: bytes past it are refused.
  for (std::size_t at = 0; at < packed.size() &&
                           (status == brotli::Decoder::Status::kNeedsInput || status == brotli::Decoder::Status::kDone);
       at += piece) {
    if (!decoder.take(packed.substr(at, piece))) std::abort();
    do {
      std::size_t produced = 0;
      if (in_place) {
        const std::size_t room = std::min<std::size_t>(most, kLimit + 1 - decoder.decoded());
        if (room == 0) return false;
        status = decoder.decode_in_place(out.data(), room, produced);
      } else {
        status = decoder.decode(step.data(), most, produced);
        out.append(step.data(), produced);
        if (out.size() > kLimit) return false;
      }
      if (produced > most) std::abort();
    } while (status == brotli::Decoder::Status::kOutputFull);
  }
  if (in_place) out.resize(decoder.decoded());
  if (status == brotli::Decoder::Status::kNoMemory) std::abort();
  return status == brotli::Decoder::Status::kDone && out.size() <= kLimit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Program in(data, size);
  const int window_bits = in.flag() ? 24 : in.number(10, 24);
  const std::size_t piece = 1 + (in.any<std::uint16_t>() << in.number(0, 6));
  const std::size_t most = 1 + (in.any<std::uint16_t>() << in.number(0, 6));
  Builder builder(in, window_bits);
  for (int steps = 0; steps < 24 && in.left() > 0 && !builder.done(); ++steps) builder.step();
  const std::string packed = builder.bytes();
  const auto expected = vantor::server::testing::brotli_decoded(packed, kLimit);
  static std::string out;  // kept between runs: no fresh megabytes to clear each time
  for (const bool in_place : {false, true}) {
    out.clear();
    const bool done = decode(packed, piece, most, in_place, out);
    if (done != expected.has_value()) std::abort();
    if (done && out != *expected) std::abort();
  }
  return 0;
}
