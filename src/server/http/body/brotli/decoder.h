// A streaming brotli decoder (RFC 7932) that decodes no further than its reader asks: each call
// makes at most the bytes it is given room for, stopping inside a command if it must, and goes on
// there at the next call. (The brotli library decodes ahead to the end of its ring buffer, up to
// the 16 MiB window a stream may state, before it hands out a byte: a stream of a few bytes that
// repeats one byte costs the decoding of the whole window, whatever its reader takes of it.)
//
// Its window is reserved at the size the stream states and backed, page by page, only as far as
// the bytes decoded reach; decoded in place, into output that holds every byte decoded so far, it
// holds none at all. Every block it holds (its state, the coded bytes it has taken, its prefix
// code tables) comes from the allocator it is given, which counts the window's pages too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantor::server::http::body::brotli {

struct Allocator {
  void* (*allocate)(void* opaque, std::size_t size);  // nullptr: refused
  void (*release)(void* opaque, void* address);
  // Memory held that no block of its own covers (the window's pages, as they are reached), counted
  // before it is written (false: refused) and given back.
  bool (*count)(void* opaque, std::size_t bytes);
  void (*uncount)(void* opaque, std::size_t bytes);
  void* opaque;
};

class Decoder {
 public:
  enum class Status : std::uint8_t {
    kNeedsInput,  // every byte taken is decoded; the stream goes on
    kOutputFull,  // the room given is full; the stream goes on
    kDone,        // the stream has ended, and no byte was taken past its end
    kCorrupt,     // no valid brotli stream, or bytes past its end
    kNoMemory,    // the allocator refused a block
  };

  explicit Decoder(const Allocator& allocator) : allocator_(allocator) {}
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Takes all of `input`, to be decoded by the calls that follow. False, nothing taken, when the
  // allocator refuses room for it.
  bool take(std::string_view input);

  // Decodes into a window of its own and copies at most `most` bytes of output to `out`, the
  // bytes given in `produced`.
  Status decode(char* out, std::size_t most, std::size_t& produced);
  // Decodes at most `most` bytes straight into `output` after the decoded() bytes it holds, which
  // are every byte decoded so far (the window): the output must have been given to every call so.
  Status decode_in_place(char* output, std::size_t most, std::size_t& produced);

  // The bytes decoded so far.
  std::uint64_t decoded() const;

 private:
  struct State;

  Status run(char* window, bool in_place, std::size_t most, std::size_t& produced);

  Allocator allocator_;
  State* state_ = nullptr;  // made with the first bytes taken
  bool failed_ = false;     // refused once, refused for good
};

}  // namespace vantor::server::http::body::brotli
