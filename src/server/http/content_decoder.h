// Streaming decoders for request bodies sent with a Content-Encoding (br, gzip, deflate, zstd).
// The limit applies to the decoded bytes: a decoder never lets its output grow past limit + 1 bytes,
// so a small compressed body cannot inflate into memory. A reader that passes the decoded bytes on
// (an upload form) decodes step by step instead, holding one bounded step at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::server::http {

enum class DecodeOutcome {
  kOk,
  kCorrupt,    // the input is not valid data of its coding (or ends too early, at finish())
  kTooLarge,  // the decoded bytes would exceed the limit
};

class ContentDecoder {
 public:
  virtual ~ContentDecoder() = default;

  // Decodes the next piece of the body, appending to `out`.
  DecodeOutcome decode(std::string_view input, std::string& out, std::size_t limit);

  // One bounded step: decodes from the front of `input`, appending at most `most` (> 0) bytes to
  // `out`, and drops from `input` the bytes it has taken. The input is decoded in full once it is
  // empty and a step appended fewer than `most` bytes; until then the next step (with what is left
  // of `input`, possibly nothing) goes on where this one stopped.
  virtual DecodeOutcome decode_step(std::string_view& input, std::string& out, std::size_t most) = 0;

  // The body has ended: fails with `corrupt` when the compressed stream is incomplete.
  virtual DecodeOutcome finish(std::string& out, std::size_t limit) = 0;

  // Bytes the decoder itself holds now (its state and window), so that a reader can count them
  // against a memory budget.
  virtual std::size_t memory_use() const = 0;
};

// The decoder for a Content-Encoding value (case-insensitive, surrounding blanks ignored): "br",
// "gzip" or "x-gzip", "deflate", "zstd". "identity" and the empty value give a pass-through decoder.
// A zstd frame may ask for a window of at most 8 MiB (what HTTP's zstd coding promises to need);
// a larger one is refused as corrupt rather than allocated.
// Any other value gives nullptr.
std::unique_ptr<ContentDecoder> make_content_decoder(std::string_view content_encoding);

}  // namespace vantor::server::http
