// Compressed request bodies from outside: each coding's decoder fed any bytes, cut into pieces of
// any size. Decoded in one go and in output steps of any size, a body gives the same bytes, no
// step gives more than it was asked for, and a body that decodes whole one way does the other.
// Decoded in one go into output that stays put (where a zstd body is decoded in place, its output
// its window), a body gives what it gives into output on the heap, with a budget or without.
// Decoded against a small memory budget, it gives the same bytes or stops for want of memory, and
// the budget is whole again once the decoder is gone. Decoders reuse their thread's kept states,
// so each run also checks that a state reset after any earlier input decodes like a new one.
// A brotli body decodes in one go as the brotli library decodes it, or is refused where the
// library refuses it (the server's brotli decoder is its own).
// The first byte picks the coding and the piece size, the second the step size and the budget.
#include "server/http/body/content_decoder.h"

#include "brotli_reference.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using vantor::server::http::body::BodyBytes;
using vantor::server::http::body::ContentDecoder;
using vantor::server::http::body::DecodeOutcome;
using vantor::server::http::body::make_content_decoder;
using vantor::server::http::memory::BodyRegion;
using vantor::server::http::memory::BodyBudget;

constexpr std::size_t kLimit = 1 << 20;
constexpr std::array<const char*, 4> kCodings = {"gzip", "deflate", "br", "zstd"};

DecodeOutcome in_one_go(const char* coding, std::string_view body, BodyBytes& out, BodyBudget* budget = nullptr) {
  auto decoder = make_content_decoder(coding, budget);
  if (const DecodeOutcome outcome = decoder->decode(body, out, kLimit); outcome != DecodeOutcome::kOk) return outcome;
  return decoder->finish(out, kLimit);
}

BodyBytes staying_put() { return BodyBytes(BodyRegion::map(kLimit + 1), nullptr); }

DecodeOutcome in_steps(const char* coding, std::string_view body, std::size_t piece, std::size_t most,
                       BodyBytes& out, BodyBudget* budget = nullptr) {
  auto decoder = make_content_decoder(coding, budget);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view input = body.substr(at, piece);
    for (bool more = true; more;) {
      const std::size_t before = out.size();
      const std::size_t left = input.size();
      if (const DecodeOutcome outcome = decoder->decode_step(input, out, most); outcome != DecodeOutcome::kOk) {
        return outcome;
      }
      const std::size_t produced = out.size() - before;
      if (produced > most || input.size() > left) std::abort();
      if (out.size() > kLimit) return DecodeOutcome::kTooLarge;
      if (produced == 0 && !input.empty() && input.size() == left) return DecodeOutcome::kCorrupt;
      more = !input.empty() || produced == most;
    }
  }
  return decoder->finish(out, kLimit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char* coding = kCodings[data[0] % kCodings.size()];
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0] / kCodings.size()) * 97;
  const std::size_t most = 1 + static_cast<std::size_t>(data[1]) * 131;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  BodyBytes whole;
  BodyBytes stepped;
  const DecodeOutcome one = in_one_go(coding, body, whole);
  const DecodeOutcome steps = in_steps(coding, body, piece, most, stepped);
  if (one == DecodeOutcome::kOk && (steps != DecodeOutcome::kOk || stepped.view() != whole.view())) std::abort();
  if (steps == DecodeOutcome::kOk && one != DecodeOutcome::kOk) std::abort();
  if (coding == std::string_view("br") && !body.empty()) {  // an empty body is no stream, but empty
    // The library's output here is at most the limit, which the inflation bound allows.
    const auto reference = vantor::server::testing::brotli_decoded(body, kLimit);
    if (reference.has_value() != (one == DecodeOutcome::kOk)) std::abort();
    if (reference && *reference != whole.view()) std::abort();
  }
  // From 16 KiB (less than zlib's window) to 2 MiB (more than a zstd frame of this size needs).
  BodyBudget budget(std::size_t{16 * 1024} << (data[1] % 8));
  BodyBytes bounded;
  const DecodeOutcome counted = in_steps(coding, body, piece, most, bounded, &budget);
  if (counted != DecodeOutcome::kNoMemory && (counted != steps || bounded.view() != stepped.view())) std::abort();
  if (budget.in_use() != 0) std::abort();
  BodyBytes placed = staying_put();
  const DecodeOutcome in_place = in_one_go(coding, body, placed);
  if ((one == DecodeOutcome::kOk) != (in_place == DecodeOutcome::kOk)) std::abort();
  if (one == DecodeOutcome::kOk && placed.view() != whole.view()) std::abort();
  BodyBudget place_budget(std::size_t{16 * 1024} << (data[1] % 8));
  BodyBytes placed_bounded = staying_put();
  const DecodeOutcome counted_in_place = in_one_go(coding, body, placed_bounded, &place_budget);
  if (counted_in_place != DecodeOutcome::kNoMemory &&
      (counted_in_place != in_place || placed_bounded.view() != placed.view())) {
    std::abort();
  }
  if (place_budget.in_use() != 0) std::abort();
  return 0;
}
