// Streaming decoders for request bodies sent with a Content-Encoding (br, gzip, deflate, zstd).
// The limit applies to the decoded bytes: a decoder never lets its output grow past limit + 1 bytes,
// so a small compressed body cannot inflate into memory. A reader that passes the decoded bytes on
// (an upload form) decodes step by step instead, holding one bounded step at a time.
//
// However far it is read, a body decodes to at most kInflationAllowance plus kMostInflation times
// the coded bytes its decoder has taken so far: decoding costs time that a few bytes received do
// not, and no deflate stream inflates further (at best 258 bytes for 2 bits), so only zstd and
// brotli bodies that inflate beyond what gzip could are refused.
//
// The other way round, the coded bytes its decoder has taken may run ahead of the bytes they
// decoded to by a slack (CodedSlack, given to make_content_decoder) and no further: every coding
// can carry bytes that decode to nothing, which a body bounded only by its decoded bytes would
// bring for ever. The check comes after each step (and each piece decode() takes), so a decoder
// that takes a unit whole before it gives its bytes (a zstd block, a brotli piece) may be a unit
// ahead at that moment: the slack leaves room for that.
//
// What a decoder holds itself (its state, tables and window) is taken from a body budget before it
// is allocated: the libraries allocate through a counting allocator that fails the allocation when
// the budget has no room (and none can be made for it), so a window stated in a frame or stream
// header that the budget cannot cover is never made. A brotli body is read by the server's own
// decoder (brotli/decoder.h), which decodes no further than it is asked and whose window grows
// with the bytes decoded, never ahead of them to the size its stream states. A brotli body decoded
// by decode(), and a zstd body decoded into output that stays put, need no window at all (see
// decode()). Each worker thread keeps a few decoder states for reuse (see content_decoder.cpp); a
// reused state counts its memory against the budget like a new one.
#pragma once

#include "server/http/coded_slack.h"
#include "server/http/memory/body_budget.h"
#include "server/http/body/body_bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::server::http::body {

inline constexpr std::uint64_t kInflationAllowance = 1024 * 1024;
inline constexpr std::uint64_t kMostInflation = 1032;
// The decoded bytes that `coded` bytes of a body allow.
constexpr std::uint64_t inflation_bound(std::uint64_t coded) { return kInflationAllowance + kMostInflation * coded; }

enum class DecodeOutcome {
  kOk,
  kCorrupt,    // the input is not valid data of its coding (or ends too early, at finish())
  kTooLarge,   // the decoded bytes would exceed the limit
  kTooDense,   // the decoded bytes would inflate further than the coded bytes taken allow
  kTooSparse,  // the coded bytes taken run further ahead of the decoded bytes than the slack allows
  kNoMemory,   // the budget has no room for the decoder's state or window (or for the output's growth)
};

// What a decoder holds of its body budget (its state, tables and window) it gives up at once when
// its body gives way to another (memory/holders.h).
class ContentDecoder : public memory::HeldBudget {
 public:
  virtual ~ContentDecoder() = default;
  ContentDecoder() = default;
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  std::size_t budget_held() const override { return 0; }
  std::size_t surrender_budget() noexcept override { return 0; }

  // Asked before the output of decode() grows, with the capacity it is to have: false leaves the
  // output as it is and stops the decoding with kNoMemory. For a reader that counts the output
  // against a budget before it is allocated.
  using Grow = std::function<bool(std::size_t capacity)>;

  // Decodes the next piece of the body, appending to `out`. Output space is given to the decoder
  // as it is, never filled first. A brotli body reads what it refers to back from `out`, which
  // holds every byte from the first piece to the last: it needs no window of its own. When `out`
  // stays put up to limit + 1 bytes from the first piece to the last (BodyBytes::stays_put: in a
  // region reserved for the whole limit), a zstd body is decoded into it a block at a time, reading
  // back from it what the blocks refer to: it needs no window of its own either, however large the
  // one its frames state. Each block is given the room that the limit, the inflation bound and its
  // frame's block size leave, so decoding still stops one byte past either bound at most.
  DecodeOutcome decode(std::string_view input, BodyBytes& out, std::size_t limit, const Grow& grow = {}) {
    const DecodeOutcome outcome = decode_whole(input, out, limit, grow);
    return outcome == DecodeOutcome::kOk && too_sparse() ? DecodeOutcome::kTooSparse : outcome;
  }

  // One bounded step: decodes from the front of `input`, appending at most `most` (> 0) bytes to
  // `out`, and drops from `input` the bytes it has taken. The input is decoded in full once it is
  // empty and a step appended fewer than `most` bytes; until then the next step (with what is left
  // of `input`, possibly nothing) goes on where this one stopped. Output past what the bytes taken
  // allow ends the decoding with kTooDense, at most one byte beyond it appended.
  DecodeOutcome decode_step(std::string_view& input, BodyBytes& out, std::size_t most);

  // The body has ended: fails with `corrupt` when the compressed stream is incomplete.
  DecodeOutcome finish(BodyBytes& out, std::size_t limit);

  // Holds the coded bytes to `slack` from here on (make_content_decoder gives each decoder its own).
  void set_slack(CodedSlack slack) { slack_ = slack; }

 protected:
  // decode() in output steps of at most 16 KiB, each appended by decode_step().
  DecodeOutcome decode_in_steps(std::string_view input, BodyBytes& out, std::size_t limit, const Grow& grow);

  // For a decoder that appends to the output itself rather than in steps: the coded bytes it has
  // taken and the bytes it has appended, counted as it goes, and what they allow.
  void took(std::size_t coded) { taken_ += coded; }
  void gave(std::size_t decoded) { given_ += decoded; }
  std::uint64_t given() const { return given_; }
  // The decoded bytes that the coded bytes taken so far allow.
  std::uint64_t allowed() const { return inflation_bound(taken_); }
  // The coded bytes taken so far bring more beyond the decoded bytes than the slack allows.
  bool too_sparse() const { return taken_ > slack_.coded_bound(given_); }

 private:
  // The coding's own step and end, which decode_step() and finish() bound.
  virtual DecodeOutcome step(std::string_view& input, BodyBytes& out, std::size_t most) = 0;
  virtual DecodeOutcome end(BodyBytes& out, std::size_t limit) = 0;
  // What decode() does: in steps, unless the coding decodes in place.
  virtual DecodeOutcome decode_whole(std::string_view input, BodyBytes& out, std::size_t limit, const Grow& grow) {
    return decode_in_steps(input, out, limit, grow);
  }

  std::uint64_t taken_ = 0;  // coded bytes
  std::uint64_t given_ = 0;  // decoded bytes
  CodedSlack slack_;
};

// The decoder for a Content-Encoding value (case-insensitive, surrounding blanks ignored): "br",
// "gzip" or "x-gzip", "deflate", "zstd". "identity" and the empty value give a pass-through decoder.
// A zstd frame may ask for a window of at most 8 MiB (what HTTP's zstd coding promises to need);
// a larger one is refused as corrupt rather than allocated, as is a frame of one of zstd's formats
// from before its 1.0, which HTTP's zstd coding does not include. The decoder's own memory is counted
// against `budget` (none: not counted) from its first step until it is destroyed, room being made
// in it by `room` when it is full (none: the decoding fails with kNoMemory), and its coded bytes
// are held to `slack` (none: not held).
// Any other value gives nullptr.
std::unique_ptr<ContentDecoder> make_content_decoder(std::string_view content_encoding,
                                                     memory::BodyBudget* budget = nullptr, CodedSlack slack = {},
                                                     memory::BodyRoom* room = nullptr);

// The decoder states (tables and window of one coding's library) made by every thread so far; a
// kept state that a decoder reuses is not made again. Read by tests and benchmarks to see reuse.
std::uint64_t decoder_states_made();

}  // namespace vantor::server::http::body
