#include "server/http/body/content_decoder.h"

#include "brotli_reference.h"
#include "empty_streams.h"
#include "encoders.h"
#include "resident_pages.h"
#include "server/http/body/brotli/dictionary.h"
#include "server/http/body/brotli/format.h"
#include "server/http/body/brotli/writer.h"
#include "server/http/server.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::server::http::body {
namespace {

using testing::brotli;
using testing::deflate;
using testing::gzip;
using testing::raw_deflate;
using testing::skippable_frame;
using testing::zstd;
using testing::zstd_streamed;

struct Coding {
  const char* name;
  std::function<std::string(std::string_view)> compress;
};

const std::vector<Coding>& codings() {
  static const std::vector<Coding> all = {
      {"gzip", [](auto d) { return gzip(d); }},
      {"x-gzip", [](auto d) { return gzip(d); }},
      {"deflate", [](auto d) { return deflate(d); }},
      {"deflate", [](auto d) { return raw_deflate(d); }},
      {"br", [](auto d) { return brotli(d); }},
      {"zstd", [](auto d) { return zstd(d); }},
      {" GZip ", [](auto d) { return gzip(d); }},
      {"identity", [](auto d) { return std::string(d); }},
  };
  return all;
}

// Feeds `body` in pieces of `piece` bytes, then finishes.
DecodeOutcome run(ContentDecoder& decoder, std::string_view body, std::size_t piece, BodyBytes& out,
                  std::size_t limit) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto r = decoder.decode(body.substr(at, piece), out, limit); r != DecodeOutcome::kOk) return r;
  }
  return decoder.finish(out, limit);
}

// Output for decode(): on the heap, where it moves as it grows, or in a region reserved for the
// whole limit, where it stays put (as a JSON body's does) and a zstd body is decoded in place.
BodyBytes output(bool in_place, std::size_t limit) {
  return in_place ? BodyBytes(memory::BodyRegion::map(limit + 1), nullptr) : BodyBytes();
}

std::string sample(std::size_t size) {
  std::string s;
  std::mt19937 rng(7);
  while (s.size() < size) s += "{\"team\":{\"name\":\"" + std::to_string(rng() % 1000) + "\"}}";
  s.resize(size);
  return s;
}

TEST(ContentDecoder, RoundTripsEveryCodingInAnyPieceSize) {
  const std::string body = sample(100'000);
  for (const auto& coding : codings()) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, body.size()}) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(std::string(coding.name) + " piece " + std::to_string(piece) + (in_place ? " in place" : ""));
        auto decoder = make_content_decoder(coding.name);
        ASSERT_NE(decoder, nullptr);
        BodyBytes out = output(in_place, 2'097'152);
        EXPECT_EQ(run(*decoder, coding.compress(body), piece, out, 2'097'152), DecodeOutcome::kOk);
        EXPECT_TRUE(out.view() == body) << "decoded " << out.size() << " of " << body.size() << " bytes";
      }
    }
  }
}

// A body whose last decoded byte fills an output step exactly is whole all the same.
TEST(ContentDecoder, ABodyEndingOnAStepBoundaryIsWhole) {
  for (const auto& coding : codings()) {
    for (std::size_t size : {std::size_t{16 * 1024}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(std::string(coding.name) + " size " + std::to_string(size));
      const std::string body = sample(size);
      BodyBytes out;
      EXPECT_EQ(run(*make_content_decoder(coding.name), coding.compress(body), body.size(), out, 2'097'152),
                DecodeOutcome::kOk);
      EXPECT_TRUE(out.view() == body);
    }
  }
}

TEST(ContentDecoder, TheLimitHoldsOnDecodedBytes) {
  for (const auto& coding : codings()) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(coding.name) + (in_place ? " in place" : ""));
      const std::string exact = sample(4096);
      BodyBytes out = output(in_place, 4096);
      EXPECT_EQ(run(*make_content_decoder(coding.name), coding.compress(exact), 512, out, 4096),
                DecodeOutcome::kOk);
      EXPECT_EQ(out.size(), 4096u);
      out = output(in_place, 4096);
      EXPECT_EQ(run(*make_content_decoder(coding.name), coding.compress(sample(4097)), 512, out, 4096),
                DecodeOutcome::kTooLarge);
      EXPECT_LE(out.size(), 4097u);
    }
  }
}

constexpr std::size_t kBombSize = 64 * 1024 * 1024;

// 64 MiB of zeros in each coding but identity (a few kilobytes each), in the order of codings();
// made once.
const std::vector<std::string>& bombs() {
  static const std::vector<std::string> all = [] {
    const std::string zeros(kBombSize, '\0');
    std::vector<std::string> packed;
    for (const auto& coding : codings()) {
      packed.push_back(std::string_view(coding.name) == "identity" ? std::string() : coding.compress(zeros));
    }
    return packed;
  }();
  return all;
}

TEST(ContentDecoder, ACompressionBombStopsAtTheLimit) {
  for (std::size_t i = 0; i < codings().size(); ++i) {
    const Coding& coding = codings()[i];
    if (std::string_view(coding.name) == "identity") continue;
    SCOPED_TRACE(coding.name);
    const std::string& bomb = bombs()[i];
    ASSERT_LT(bomb.size(), 200'000u);
    // zstd and brotli pack zeros further than deflate can, and are stopped by that bound first.
    const bool denser = coding.name == std::string_view("br") || coding.name == std::string_view("zstd");
    for (const bool in_place : {false, true}) {
      BodyBytes out = output(in_place, 2'097'152);
      EXPECT_EQ(run(*make_content_decoder(coding.name), bomb, bomb.size(), out, 2'097'152),
                denser ? DecodeOutcome::kTooDense : DecodeOutcome::kTooLarge);
      EXPECT_LE(out.size(), denser ? kInflationAllowance + kMostInflation * bomb.size() + 1 : 2'097'153u);
    }
  }
}

// A reader that hands the decoded bytes on takes them in bounded steps, however far the input
// inflates, and gets every byte.
TEST(ContentDecoder, StepsHoldNoMoreThanTheirBound) {
  const std::string zeros(kInflationAllowance, '\0');
  constexpr std::size_t kMost = 64 * 1024;
  for (const auto& coding : codings()) {
    SCOPED_TRACE(coding.name);
    const std::string packed = coding.compress(zeros);
    auto decoder = make_content_decoder(coding.name);
    std::size_t total = 0;
    std::size_t steps = 0;
    BodyBytes out;
    for (std::size_t at = 0; at < packed.size(); at += 1024) {
      std::string_view piece = std::string_view(packed).substr(at, 1024);
      for (bool more = true; more; ++steps) {
        out.clear();
        ASSERT_EQ(decoder->decode_step(piece, out, kMost), DecodeOutcome::kOk);
        ASSERT_LE(out.size(), kMost);
        ASSERT_EQ(out.view().find_first_not_of('\0'), std::string_view::npos);
        total += out.size();
        more = !piece.empty() || out.size() == kMost;
      }
    }
    out.clear();
    EXPECT_EQ(decoder->finish(out, kMost), DecodeOutcome::kOk);
    EXPECT_EQ(total + out.size(), zeros.size());
    EXPECT_GE(steps, zeros.size() / kMost);
  }
}

// Decodes `body` in steps, handed over in pieces of `piece` bytes; the outcome and the number of
// bytes decoded, which are appended to `all` if given.
std::pair<DecodeOutcome, std::size_t> decode_in_steps(ContentDecoder& decoder, std::string_view body,
                                                      std::size_t piece = 1024, std::string* all = nullptr,
                                                      std::size_t most = 64 * 1024) {
  std::size_t total = 0;
  BodyBytes out;
  const auto take = [&] {
    total += out.size();
    if (all != nullptr) all->append(out.data(), out.size());
  };
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view rest = body.substr(at, piece);
    for (bool more = true; more;) {
      out.clear();
      const DecodeOutcome outcome = decoder.decode_step(rest, out, most);
      take();
      if (outcome != DecodeOutcome::kOk) return {outcome, total};
      more = !rest.empty() || out.size() == most;
    }
  }
  out.clear();
  const DecodeOutcome outcome = decoder.finish(out, most);
  take();
  return {outcome, total};
}

// A coding of its own: each byte taken decodes to `ratio` bytes, taken only once those before it
// are out.
class Inflating final : public ContentDecoder {
 public:
  explicit Inflating(std::size_t ratio) : ratio_(ratio) {}

 private:
  DecodeOutcome step(std::string_view& input, BodyBytes& out, std::size_t most) override {
    while (most > 0 && (pending_ > 0 || !input.empty())) {
      if (pending_ == 0) {
        input.remove_prefix(1);
        pending_ = ratio_;
      }
      const std::size_t n = std::min(most, pending_);
      out.append(std::string(n, 'i'));
      pending_ -= n;
      most -= n;
    }
    return DecodeOutcome::kOk;
  }
  DecodeOutcome end(BodyBytes&, std::size_t) override {
    return pending_ == 0 ? DecodeOutcome::kOk : DecodeOutcome::kCorrupt;
  }

  std::size_t ratio_;
  std::size_t pending_ = 0;
};

// A body decodes to at most 1 MiB plus 1,032 bytes for each coded byte taken, the most that deflate
// can reach: zeros packed as tightly as zlib can decode whole, in any size, while zstd and brotli,
// which pack them further, are stopped at the bound and one byte past it at most.
TEST(ContentDecoder, NoBodyInflatesFurtherThanDeflateCan) {
  for (std::size_t i = 0; i < codings().size(); ++i) {
    const Coding& coding = codings()[i];
    if (std::string_view(coding.name) == "identity") continue;
    SCOPED_TRACE(coding.name);
    const std::string& packed = bombs()[i];
    const auto [outcome, decoded] = decode_in_steps(*make_content_decoder(coding.name), packed);
    if (coding.name == std::string_view("br") || coding.name == std::string_view("zstd")) {
      EXPECT_EQ(outcome, DecodeOutcome::kTooDense);
      EXPECT_GT(decoded, kInflationAllowance);
      EXPECT_LE(decoded, kInflationAllowance + kMostInflation * packed.size() + 1);
    } else {
      ASSERT_LT(packed.size(), kBombSize / 1000) << "not packed near deflate's best";
      EXPECT_EQ(outcome, DecodeOutcome::kOk);
      EXPECT_EQ(decoded, kBombSize);
    }
  }
}

// The bound is exact, and steps cut short by it still hand out every byte: 1,024 bytes that decode
// to 2,056 bytes each make 1 MiB + 1,032 * 1,024 bytes, all allowed; a 1,025th byte is refused one
// byte past the bound of 1,025.
TEST(ContentDecoder, TheInflationBoundIsExact) {
  Inflating at_bound(2056);
  EXPECT_EQ(decode_in_steps(at_bound, std::string(1024, 'x')),
            std::pair(DecodeOutcome::kOk, std::size_t{kInflationAllowance + kMostInflation * 1024}));
  Inflating past_bound(2056);
  EXPECT_EQ(decode_in_steps(past_bound, std::string(1025, 'x')),
            std::pair(DecodeOutcome::kTooDense, std::size_t{kInflationAllowance + kMostInflation * 1025 + 1}));
}

TEST(ContentDecoder, CorruptOrTruncatedDataIsRefused) {
  const std::string body = sample(10'000);
  for (const auto& coding : codings()) {
    if (std::string_view(coding.name) == "identity") continue;
    SCOPED_TRACE(coding.name);
    const std::string packed = coding.compress(body);
    for (const bool in_place : {false, true}) {
      BodyBytes out = output(in_place, 2'097'152);
      EXPECT_EQ(run(*make_content_decoder(coding.name), packed.substr(0, packed.size() / 2), 64, out,
                    2'097'152),
                DecodeOutcome::kCorrupt);
      out = output(in_place, 2'097'152);
      EXPECT_EQ(run(*make_content_decoder(coding.name), "this is not compressed at all", 64, out, 2'097'152),
                DecodeOutcome::kCorrupt);
    }
  }
}

TEST(ContentDecoder, AnEmptyBodyStaysEmpty) {
  for (const auto& coding : codings()) {
    for (const bool in_place : {false, true}) {
      BodyBytes out = output(in_place, 10);
      EXPECT_EQ(run(*make_content_decoder(coding.name), "", 1, out, 10), DecodeOutcome::kOk) << coding.name;
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(ContentDecoder, ConcatenatedGzipMembersAndZstdFramesDecodeWhole) {
  BodyBytes out;
  EXPECT_EQ(run(*make_content_decoder("gzip"), gzip("abc") + gzip("def"), 3, out, 100), DecodeOutcome::kOk);
  EXPECT_EQ(out.view(), "abcdef");
  for (const bool in_place : {false, true}) {
    out = output(in_place, 100);
    EXPECT_EQ(run(*make_content_decoder("zstd"), zstd("abc") + zstd("def"), 5, out, 100), DecodeOutcome::kOk);
    EXPECT_EQ(out.view(), "abcdef");
  }
  out.clear();
  EXPECT_EQ(run(*make_content_decoder("deflate"), deflate("abc") + "junk", 100, out, 100), DecodeOutcome::kCorrupt);
}

// Frames of zstd's formats from before its 1.0 (magic numbers 0xFD2FB522 to 0xFD2FB527) are no
// zstd content coding: the library hands them to decoders of their own, which allocate outside the
// budget, heed no window limit, and decoded this one differently with a kept state than with a new
// one. They are refused as corrupt, alone, after a frame of the format, and with kept states.
TEST(ContentDecoder, ZstdFramesOfFormatsBeforeItsFirstReleaseAreRefused) {
  const std::string legacy("\x27\xB5\x2F\xFD\x01\x04\x00\xF3\xFD\x00", 10);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& body : {legacy, zstd("abc") + legacy}) {
      for (std::size_t piece : {std::size_t{1}, body.size()}) {
        for (const bool in_place : {false, true}) {
          BodyBytes out = output(in_place, 2'097'152);
          EXPECT_EQ(run(*make_content_decoder("zstd"), body, piece, out, 2'097'152), DecodeOutcome::kCorrupt)
              << "in pieces of " << piece << (in_place ? ", in place" : "");
        }
      }
    }
  }
}

constexpr std::size_t kMiB = 1024 * 1024;

// A decoder takes its memory from its budget before allocating it: a stream whose header asks for
// a window larger than the budget stops for want of memory (the window never made), and with room
// the window is counted while the decoder lives. Either way the budget is whole again once the
// decoder is gone. (A brotli body is read so in steps, its window counted as far as the bytes
// decoded reach, up to the size its stream states: decoded into output that holds every byte, it
// has none. Its 10 MiB are counted, of the 16 MiB its stream states.)
TEST(ContentDecoder, TheWindowIsTakenFromTheBudgetBeforeItIsAllocated) {
  const std::string data = sample(10 * kMiB);
  struct Case {
    const char* coding;
    std::string packed;
    std::size_t window;
  };
  const Case cases[] = {{"br", brotli(data, 1, 24), 10 * kMiB}, {"zstd", zstd(data, 1, 23), 8 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    const bool stepped = c.coding == std::string_view("br");
    const auto decode = [&](ContentDecoder& decoder, std::string& all) {
      if (stepped) return decode_in_steps(decoder, c.packed, 64 * 1024, &all).first;
      BodyBytes out;
      const DecodeOutcome outcome = run(decoder, c.packed, 64 * 1024, out, 16 * kMiB);
      all.assign(out.view());
      return outcome;
    };
    memory::BodyBudget small(4 * kMiB);
    auto refused = make_content_decoder(c.coding, &small);
    std::string out;
    EXPECT_EQ(decode(*refused, out), DecodeOutcome::kNoMemory);
    refused.reset();
    EXPECT_EQ(small.in_use(), 0u);

    memory::BodyBudget large(64 * kMiB);
    auto decoder = make_content_decoder(c.coding, &large);
    out.clear();
    EXPECT_EQ(decode(*decoder, out), DecodeOutcome::kOk);
    EXPECT_TRUE(out == data);
    EXPECT_GE(large.in_use(), c.window);
    decoder.reset();
    EXPECT_EQ(large.in_use(), 0u);
  }
}

// A budget that refuses: its room is asked for what it lacks, and grants it or not.
struct AskedRoom final : memory::BodyRoom {
  explicit AskedRoom(memory::BodyBudget& budget) : budget_(budget) {}
  bool make_room(std::size_t bytes, memory::Need need) noexcept override {
    asked += bytes;
    EXPECT_EQ(need, memory::Need::kHeld);  // a decoder's memory is held while its body waits
    if (!grant) return false;
    budget_.give_back(bytes);  // what the holders that give way would free
    return budget_.take(bytes);
  }
  bool grant = true;
  std::size_t asked = 0;

 private:
  memory::BodyBudget& budget_;
};

// A decoder's memory (its state, tables and window) is counted whole, and given up whole when its
// body gives way to another: from then on it is the other body's, so what the decoder frees later
// is not counted back, the decoder takes no more, and its state is kept for no other body. A full
// budget asks its room for the decoder's memory before refusing it.
TEST(ContentDecoder, ItsMemoryIsCountedWholeAndGivenUpAtOnce) {
  const std::string body = sample(400'000);
  for (const char* name : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(name);
    const Coding& coding =
        *std::ranges::find_if(codings(), [name](const Coding& c) { return c.name == std::string_view(name); });
    const std::string packed = coding.compress(body);
    const std::string_view half = std::string_view(packed).substr(0, packed.size() / 2);
    memory::BodyBudget budget(64 * kMiB);
    auto decoder = make_content_decoder(name, &budget);
    EXPECT_EQ(decode_in_steps(*decoder, half).first, DecodeOutcome::kCorrupt);  // cut short, it ends
    const std::size_t held = decoder->budget_held();
    EXPECT_GT(held, 0u);
    EXPECT_EQ(held, budget.in_use());
    EXPECT_EQ(decoder->surrender_budget(), held);
    EXPECT_EQ(decoder->budget_held(), 0u);
    const std::uint64_t made = decoder_states_made();
    decoder.reset();
    EXPECT_EQ(budget.in_use(), held);  // the body that asked owns it
    budget.give_back(held);
    // Its state was not kept: the next body's decoder makes one.
    auto next = make_content_decoder(name, &budget);
    EXPECT_EQ(decode_in_steps(*next, packed).first, DecodeOutcome::kOk);
    EXPECT_EQ(decoder_states_made() - made, 1u);
    next.reset();
    EXPECT_EQ(budget.in_use(), 0u);

    // A full budget: the room is asked, and what it grants is held.
    ASSERT_TRUE(budget.take(budget.limit()));
    AskedRoom room(budget);
    auto roomy = make_content_decoder(name, &budget, {}, &room);
    std::string all;
    EXPECT_EQ(decode_in_steps(*roomy, packed, 1024, &all).first, DecodeOutcome::kOk);
    EXPECT_TRUE(all == body);
    EXPECT_GT(room.asked, 0u);
    roomy.reset();
    ASSERT_TRUE(budget.take(budget.limit() - budget.in_use()));  // full again
    room.grant = false;
    auto refused = make_content_decoder(name, &budget, {}, &room);
    EXPECT_EQ(decode_in_steps(*refused, packed).first, DecodeOutcome::kNoMemory);
    refused.reset();
    EXPECT_EQ(budget.in_use(), budget.limit());
    budget.give_back(budget.limit());
  }
}

// Decoders reuse their thread's states: one given back in the middle of a body, or after corrupt
// data, decodes the next body whole without a state being made for it, and counts its memory only
// against the budget of the decoder that holds it. Brotli states cannot be reset: each body makes
// its own.
TEST(ContentDecoder, AKeptStateDecodesTheNextBodyWhole) {
  const std::string body = sample(100'000);
  for (const auto& coding : codings()) {
    SCOPED_TRACE(coding.name);
    const std::string packed = coding.compress(body);
    const std::string_view name = coding.name;
    const std::uint64_t states_per_body = name == "br" ? 1 : 0;
    for (const std::string_view first : {std::string_view(packed).substr(0, packed.size() / 2),
                                         std::string_view("this is not compressed at all")}) {
      memory::BodyBudget budget(64 * kMiB);
      BodyBytes out;
      (void)make_content_decoder(coding.name, &budget)->decode(first, out, 2'097'152);
      EXPECT_EQ(budget.in_use(), 0u);
      const std::uint64_t made = decoder_states_made();
      auto decoder = make_content_decoder(coding.name, &budget);
      out.clear();
      EXPECT_EQ(run(*decoder, packed, 4096, out, 2'097'152), DecodeOutcome::kOk);
      EXPECT_TRUE(out.view() == body);
      EXPECT_EQ(decoder_states_made() - made, states_per_body);
      decoder.reset();
      EXPECT_EQ(budget.in_use(), 0u);
    }
  }
}

// Decodes `packed` (of coding `name`) with `decoders` decoders that live at once; the states made
// for them.
std::uint64_t states_made_for(const char* name, const std::string& packed, int decoders) {
  const std::uint64_t before = decoder_states_made();
  std::vector<std::unique_ptr<ContentDecoder>> live;
  for (int i = 0; i < decoders; ++i) {
    live.push_back(make_content_decoder(name));
    BodyBytes out;
    EXPECT_EQ(run(*live.back(), packed, packed.size(), out, 16 * kMiB), DecodeOutcome::kOk);
  }
  return decoder_states_made() - before;
}

// A thread keeps at most two states of a kind: decoders that live at once beyond those make their
// own, and of the states given back two are kept. A state that grew past what a kept state may
// hold (a large window) is not kept at all.
TEST(ContentDecoder, AThreadKeepsTwoStatesOfAKind) {
  const std::string body = sample(100'000);
  for (const char* name : {"zstd", "gzip"}) {
    SCOPED_TRACE(name);
    const std::string packed = name == std::string_view("zstd") ? zstd(body) : gzip(body);
    (void)states_made_for(name, packed, 2);  // two states kept from here on
    EXPECT_EQ(states_made_for(name, packed, 2), 0u);
    EXPECT_EQ(states_made_for(name, packed, 5), 3u);
    EXPECT_EQ(states_made_for(name, packed, 2), 0u);
  }
  // Its 8 MiB window makes a state too large to keep: the two kept ones decode the large bodies and
  // go, and the next small bodies make theirs anew.
  const std::string large = zstd(sample(10 * kMiB), 1, 23);
  EXPECT_EQ(states_made_for("zstd", large, 1) + states_made_for("zstd", large, 1), 0u);
  EXPECT_EQ(states_made_for("zstd", zstd(body), 2), 2u);
}

// decode() grows its output only as far as its reader grants, and stops for want of memory
// rather than grow further.
TEST(ContentDecoder, TheOutputGrowsOnlyAsFarAsGranted) {
  const std::string body = sample(300'000);
  constexpr std::size_t kGrantable = 256 * 1024;
  for (const auto& coding : codings()) {
    SCOPED_TRACE(coding.name);
    for (const bool in_place : {false, true}) {
      std::size_t granted = 0;
      const ContentDecoder::Grow grow = [&granted](std::size_t capacity) {
        if (capacity > kGrantable) return false;
        granted = capacity;
        return true;
      };
      BodyBytes out = output(in_place, 2'097'152);
      EXPECT_EQ(make_content_decoder(coding.name)->decode(coding.compress(body), out, 2'097'152, grow),
                DecodeOutcome::kNoMemory);
      EXPECT_GE(out.size(), kGrantable / 2);
      EXPECT_LE(out.capacity(), granted);
    }
  }
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Brotli bodies that refer further back than 2 MiB decode whole in every window and piece size,
// decoded into one output or in steps, with one decoder state: nothing is read twice. (A decoder
// that starts with a window of 2 MiB has to read again once the output passes it, or once it
// meets a distance only a wider window reaches: just before 2 MiB, within the window's gap.)
TEST(ContentDecoder, BrotliBodiesReferringFarBackDecodeWhole) {
  constexpr std::size_t kFirstWindow = 2 * kMiB;
  const std::string head = random_bytes(64 * 1024, 1);
  std::string marker = random_bytes(64, 5);
  for (char& c : marker) c = static_cast<char>(c | 0x80);
  const auto letters = [](std::size_t size, unsigned seed) {
    std::string text = random_bytes(size, seed);
    for (char& c : text) c = "wxyz"[c & 3];
    return text;
  };
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      // Its last 64 KiB repeat its first, 3 MiB back.
      {"far repeat", head + random_bytes(3 * kMiB, 2) + head},
      // 64 bytes of one alphabet among four letters of another (packed into about a quarter),
      // again 12 bytes before 2 MiB: within the gap of 16 bytes that a window of 2 MiB keeps, so
      // that a state reading with it meets the distance before its output reaches its end.
      {"within the window's gap", marker + letters(kFirstWindow - 12 - 64, 3) + marker + letters(4096, 4)},
  };
  for (const Case& c : cases) {
    for (const int window_bits : {16, 18, 21, 22, 24}) {
      SCOPED_TRACE(std::string(c.name) + ", window bits " + std::to_string(window_bits));
      const std::string packed = brotli(c.data, 5, window_bits);
      for (const std::size_t piece : {std::size_t{4096}, packed.size()}) {
        BodyBytes out;
        EXPECT_EQ(run(*make_content_decoder("br"), packed, piece, out, 16 * kMiB), DecodeOutcome::kOk);
        EXPECT_TRUE(out.view() == c.data) << "decoded " << out.size() << " of " << c.data.size() << " bytes";
        const std::uint64_t made = decoder_states_made();
        std::string stepped;
        EXPECT_EQ(decode_in_steps(*make_content_decoder("br"), packed, piece, &stepped).first, DecodeOutcome::kOk);
        EXPECT_TRUE(stepped == c.data) << "decoded " << stepped.size() << " of " << c.data.size() << " bytes";
        EXPECT_EQ(decoder_states_made() - made, 1u);
      }
    }
  }
}

// A few bytes of brotli that stand for megabytes of one byte, in a stream that states a window of
// 16 MiB, are refused as too dense with a window no wider than the bytes taken earn: its state
// holds about 2 MiB of the budget at most, not the 16 MiB that the stream asks for.
TEST(ContentDecoder, ASmallBrotliBodyHoldsTheWindowItsBytesEarn) {
  const std::string json = "{\"code\":\"" + std::string(17'000'000, 'a') + "\"}";
  const std::string form = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                           std::string(52'000'000, '\r') + "\r\n--b--\r\n";
  for (const std::string* data : {&json, &form}) {
    const std::string packed = brotli(*data, 11, 24);
    ASSERT_LT(packed.size(), 200u);
    SCOPED_TRACE(packed.size());
    memory::BodyBudget budget(4 * kMiB);
    auto decoder = make_content_decoder("br", &budget);
    BodyBytes out;
    EXPECT_EQ(run(*decoder, packed, packed.size(), out, 2'097'152), DecodeOutcome::kTooDense);
    EXPECT_LE(budget.in_use(), 2 * kMiB + 64 * 1024);
    memory::BodyBudget stepped_budget(4 * kMiB);
    auto stepped = make_content_decoder("br", &stepped_budget);
    EXPECT_EQ(decode_in_steps(*stepped, packed, packed.size()).first, DecodeOutcome::kTooDense);
    EXPECT_LE(stepped_budget.in_use(), 2 * kMiB + 64 * 1024);
  }
}

// Brotli streams that no encoder writes, built bit by bit.
using brotli::Writer;

// `size` (even) bytes that repeat the last one: commands that insert nothing and copy 2 bytes from
// 1 back, every prefix code of one symbol, so that they take no bits at all.
void repeated(Writer& stream, std::size_t size) {
  stream.compressed(size, false, 1);  // one direct distance code: distance 1
  stream.simple_code({'a'}, 256);
  stream.simple_code({Writer::command_code(0, 0, false)}, 704);
  stream.simple_code({16}, brotli::distance_alphabet(0, 1));
}

// A stream stating a window of 2^window_bits bytes: metadata of `pad` bytes (which only earn the
// inflation bound), one byte stored and `size` bytes repeating it, and `after` past its end.
std::string repeating(int window_bits, std::size_t pad, std::size_t size, std::string_view after = {}) {
  Writer stream(window_bits);
  if (pad > 0) stream.metadata(std::string(pad, '\0'));
  stream.uncompressed("a");
  repeated(stream, size);
  stream.end();
  return stream.bytes() + std::string(after);
}

// Decodes `packed` with a decoder whose memory is counted against `budget`, as a JSON body is read
// (in pieces of 16 KiB into room for its whole limit of 2 MiB): the outcome, and the most that the
// decoder held of the budget after a piece.
std::pair<DecodeOutcome, std::uint64_t> read_as_json(std::string_view packed, BodyBytes& out) {
  memory::BodyBudget budget(64 * kMiB);
  auto decoder = make_content_decoder("br", &budget);
  std::uint64_t most_held = 0;
  DecodeOutcome outcome = DecodeOutcome::kOk;
  for (std::size_t at = 0; at < packed.size() && outcome == DecodeOutcome::kOk; at += 16 * 1024) {
    outcome = decoder->decode(packed.substr(at, 16 * 1024), out, 2'097'152);
    most_held = std::max(most_held, budget.in_use());
  }
  if (outcome == DecodeOutcome::kOk) outcome = decoder->finish(out, 2'097'152);
  return {outcome, most_held};
}

// A JSON body is read into one output that holds every byte: a brotli decoder reads that output as
// its window and holds none of its own, whatever the stream states. Bodies of 34, 1,138 and 15,338
// coded bytes that state 16 MiB and repeat one byte in commands of no bits (1, 2 and 16 MiB of
// inflation earned) are refused at the bound or past the limit, their decoder holding a few KiB
// of the budget, not the 2 to 16 MiB of a window; a valid body of 2 MiB that refers 2 MiB back,
// in a stream stating 16 MiB, decodes whole so too.
TEST(ContentDecoder, ABrotliJsonBodyHoldsNoWindow) {
  struct Case {
    std::size_t coded;
    DecodeOutcome outcome;
  };
  for (const Case& c : {Case{34, DecodeOutcome::kTooDense}, Case{1'138, DecodeOutcome::kTooLarge},
                        Case{15'338, DecodeOutcome::kTooLarge}}) {
    SCOPED_TRACE(c.coded);
    std::size_t pad = c.coded;
    std::string packed;
    while ((packed = repeating(24, pad, 16 * kMiB)).size() > c.coded) --pad;
    ASSERT_EQ(packed.size(), c.coded);
    BodyBytes out = output(true, 2'097'152);
    const auto [outcome, most_held] = read_as_json(packed, out);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_LE(most_held, 128u * 1024);
  }
  const std::string head = random_bytes(64 * 1024, 21);
  const std::string data = head + random_bytes(2 * kMiB - 128 * 1024, 22) + head;
  BodyBytes out = output(true, 2'097'152);
  const auto [outcome, most_held] = read_as_json(brotli(data, 5, 24), out);
  EXPECT_EQ(outcome, DecodeOutcome::kOk);
  EXPECT_TRUE(out.view() == data);
  EXPECT_LE(most_held, 128u * 1024);
}

// Read in steps, a brotli decoder decodes no further than the step it is asked for: however far
// its stream's commands reach without a bit (16 MiB of one byte in a stream stating a window of
// 16 MiB), after each step of 64 KiB it holds at most twice the bytes handed out and the next
// step (its window grows with them), where a decoder that decodes ahead holds a window of 2 MiB
// or more from the first step on.
TEST(ContentDecoder, ABrotliStepDecodesNoFurtherThanItHandsOut) {
  constexpr std::size_t kMost = 64 * 1024;
  const std::string packed = repeating(24, 16'000, 16 * kMiB);
  memory::BodyBudget budget(64 * kMiB);
  auto decoder = make_content_decoder("br", &budget);
  std::string_view input = packed;
  std::uint64_t total = 0;
  for (bool more = true; more;) {
    BodyBytes out;
    ASSERT_EQ(decoder->decode_step(input, out, kMost), DecodeOutcome::kOk);
    ASSERT_LE(out.size(), kMost);
    total += out.size();
    ASSERT_LE(budget.in_use(), 2 * (total + kMost) + 64 * 1024) << "after " << total << " bytes";
    more = !input.empty() || out.size() == kMost;
  }
  BodyBytes out;
  EXPECT_EQ(decoder->finish(out, kMost), DecodeOutcome::kOk);
  EXPECT_EQ(total, 16 * kMiB + 1);
}

// A brotli stream ends where its last meta-block says, on a byte boundary: a byte after it is
// refused, as a plain decoder refuses it, whether it comes with the stream's last bytes or later
// and however the stream is read, among them a stream whose output passes 2 MiB in a window of
// 4 MiB (which a decoder that starts narrower reads again, from the bytes it kept).
TEST(ContentDecoder, BytesAfterABrotliStreamAreRefused) {
  const std::string streams[] = {brotli(sample(10'000)), repeating(22, 3'000, 3 * kMiB), repeating(16, 0, 100)};
  for (const std::string& stream : streams) {
    for (const std::string_view after : {std::string_view(""), std::string_view("x"), std::string_view("\0", 1)}) {
      const std::string packed = stream + std::string(after);
      const DecodeOutcome expected = after.empty() ? DecodeOutcome::kOk : DecodeOutcome::kCorrupt;
      for (const std::size_t piece : {std::size_t{1} << 14, packed.size(), packed.size() - 1}) {
        SCOPED_TRACE(std::to_string(stream.size()) + " coded bytes, " + std::to_string(after.size()) +
                     " after them, pieces of " + std::to_string(piece));
        BodyBytes out;
        EXPECT_EQ(run(*make_content_decoder("br"), packed, piece, out, 16 * kMiB), expected);
        EXPECT_EQ(decode_in_steps(*make_content_decoder("br"), packed, piece).first, expected);
      }
    }
  }
}

// Decodes `packed` in one output and in steps, in pieces of 1, 7 and all bytes (or all bytes only):
// each way gives what the brotli library gives, or is refused where the library refuses it.
void expect_as_the_library_decodes(const std::string& packed, bool in_pieces = true) {
  const std::optional<std::string> expected = testing::brotli_decoded(packed, 64 * kMiB);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, packed.size()}) {
    if (piece < packed.size() && (!in_pieces || (piece == 1 && packed.size() > 100'000))) continue;
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    BodyBytes out;
    const DecodeOutcome whole = run(*make_content_decoder("br"), packed, piece, out, 64 * kMiB);
    std::string stepped;
    const DecodeOutcome steps = decode_in_steps(*make_content_decoder("br"), packed, piece, &stepped).first;
    if (expected) {
      EXPECT_EQ(whole, DecodeOutcome::kOk);
      EXPECT_TRUE(out.view() == *expected) << "decoded " << out.size() << " of " << expected->size() << " bytes";
      EXPECT_EQ(steps, DecodeOutcome::kOk);
      EXPECT_TRUE(stepped == *expected) << "decoded " << stepped.size() << " of " << expected->size() << " bytes";
    } else {
      EXPECT_NE(whole, DecodeOutcome::kOk);
      EXPECT_NE(steps, DecodeOutcome::kOk);
    }
  }
}

// What the brotli library's encoder writes, at every quality and in windows of every size, decodes
// to what it was made from.
TEST(ContentDecoder, BrotliDecodesWhatItsEncoderWrites) {
  std::string mixed = sample(40'000) + "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 " + random_bytes(5'000, 31);
  for (int i = 0; i < 200; ++i) mixed += "The team " + std::to_string(i) + " and its members, \xc2\xa0";
  for (const int quality : {0, 1, 4, 6, 9, 11}) {
    for (const int window_bits : {10, 12, 16, 19, 24}) {
      SCOPED_TRACE("quality " + std::to_string(quality) + ", window bits " + std::to_string(window_bits));
      const std::string packed = brotli(mixed, quality, window_bits);
      BodyBytes out;
      EXPECT_EQ(run(*make_content_decoder("br"), packed, 4096, out, 16 * kMiB), DecodeOutcome::kOk);
      EXPECT_TRUE(out.view() == mixed);
      std::string stepped;
      EXPECT_EQ(decode_in_steps(*make_content_decoder("br"), packed, 4096, &stepped).first, DecodeOutcome::kOk);
      EXPECT_TRUE(stepped == mixed);
    }
  }
}

// The edges of the format decode as the library decodes them: references at the farthest distance
// of each window and a byte further (the dictionary's first word), metadata of every length form,
// empty streams and meta-blocks; and what the format refuses is refused (non-zero padding, a set
// reserved bit, a length with a needless zero nibble, the large window that HTTP's coding lacks).
TEST(ContentDecoder, BrotliStreamsAtTheFormatsEdgesDecodeAsTheLibraryDoes) {
  struct Case {
    std::string name;
    std::string packed;
  };
  std::vector<Case> cases;
  for (const int window_bits : {10, 11, 15, 16, 17, 18, 21, 22}) {
    // A stored window's worth of bytes, then 4 bytes from its very start and then, with a
    // distance one further, a word of the dictionary of each length.
    const std::size_t farthest = (std::size_t{1} << window_bits) - 16;
    Writer stream(window_bits);
    stream.uncompressed(random_bytes(farthest, 40 + static_cast<unsigned>(window_bits)));
    std::size_t made = 4;
    for (std::uint32_t length = 4; length <= 24; ++length) made += length;
    stream.compressed(made, false);
    stream.uniform_code(8);
    stream.uniform_code(9);
    stream.uniform_code(6);
    for (std::uint32_t length = 3; length <= 24; ++length) {
      const std::uint32_t copy = length == 3 ? 4 : length;
      const auto distance = static_cast<std::uint32_t>(farthest) + (length == 3 ? 0 : 1);
      stream.uniform_symbol(Writer::command_code(0, Writer::copy_code(copy), false), 9);
      stream.length_extra(0, copy);
      stream.uniform_symbol(Writer::distance_code(distance), 6);
      stream.distance_extra(distance);
    }
    stream.end();
    cases.push_back({"farthest in " + std::to_string(window_bits) + " bits", stream.bytes()});
  }
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256}, std::size_t{257}, std::size_t{70'000}}) {
    Writer stream(16);
    stream.metadata(std::string(size, 'm'));
    stream.uncompressed("abc");
    stream.metadata(std::string(size, 'n'));
    stream.end();
    cases.push_back({"metadata of " + std::to_string(size), stream.bytes()});
  }
  Writer empty(24);
  empty.end();
  cases.push_back({"empty", empty.bytes()});
  Writer last_metadata(16);
  last_metadata.uncompressed("abc");
  last_metadata.bits(1, 1);  // the last meta-block, not empty
  last_metadata.bits(0, 1);
  last_metadata.bits(3, 2);  // metadata
  last_metadata.bits(0, 3);  // reserved, no length bytes
  last_metadata.align();
  cases.push_back({"the last meta-block metadata", last_metadata.bytes()});
  Writer padding(16);
  padding.uncompressed("abc");
  padding.bits(3, 2);
  padding.bits(1, 1);  // a set bit where the stream ends
  cases.push_back({"padding set", padding.bytes()});
  Writer reserved(16);
  reserved.bits(0, 1);
  reserved.bits(3, 2);
  reserved.bits(1, 1);  // the reserved bit of metadata
  reserved.bits(0, 2);
  reserved.end();
  cases.push_back({"reserved bit", reserved.bytes()});
  Writer nibble(16);
  nibble.bits(0, 1);
  nibble.bits(1, 2);          // five length nibbles
  nibble.bits(2, 20);         // the last of them 0
  nibble.bits(1, 1);          // stored
  nibble.align();
  nibble.bits(0x616263, 24);  // 3 bytes
  nibble.end();
  cases.push_back({"zero last nibble", nibble.bytes()});
  cases.push_back({"large window", std::string("\x11\x00\x00\x00", 4)});
  cases.push_back({"repeated", repeating(18, 3'000, 3 * kMiB)});
  // Commands of no bits: each code of one symbol, after 8 bytes stored.
  struct NoBits {
    const char* name;
    int insert_code;
    int copy_code;
    bool last_distance;
    int distance_code;  // with one direct code (distance 1) after the 16 short ones
    std::size_t size;
  };
  for (const NoBits& c : {NoBits{"a literal and 3 bytes from the last distance", 1, 1, true, 0, 200'000},
                          NoBits{"5 literals and 9 bytes from 1 back", 5, 7, false, 16, 196'000},
                          NoBits{"2 bytes from the last distance plus 1", 0, 0, false, 5, 100'000},
                          NoBits{"4 bytes from the second last, past it a word", 0, 2, false, 1, 40'000},
                          NoBits{"2 bytes from the last distance, named", 0, 0, false, 0, 200'000}}) {
    Writer stream(16);
    stream.metadata(std::string(2'000, '\0'));
    stream.uncompressed("abcdefgh");
    stream.compressed(c.size, false, 1);
    stream.simple_code({'x'}, 256);
    stream.simple_code({Writer::command_code(c.insert_code, c.copy_code, c.last_distance)}, 704);
    stream.simple_code({c.distance_code}, brotli::distance_alphabet(0, 1));
    stream.end();
    cases.push_back({c.name, stream.bytes()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_the_library_decodes(c.packed);
  }
}

// Every word of the static dictionary under every transform decodes as the library decodes it:
// one stream for each transform, one command for each word. (The stream's length is the sum of
// what the server's transforms make of the words: a word that the library transforms to another
// length makes the library refuse the stream.)
TEST(ContentDecoder, EveryBrotliDictionaryWordDecodesAsTheLibraryDoes) {
  constexpr int kWindowBits = 18;
  const std::string_view words = brotli::dictionary();
  ASSERT_EQ(words.size(), brotli::kDictionarySize);
  for (int transform = 0; transform < brotli::kTransforms; ++transform) {
    SCOPED_TRACE("transform " + std::to_string(transform));
    std::vector<std::size_t> sizes;  // of each word transformed
    std::array<std::uint8_t, brotli::kLongestWord + brotli::kTransformSlack> word{};
    for (int length = brotli::kShortestWord; length <= brotli::kLongestWord; ++length) {
      const auto n = static_cast<std::size_t>(length);
      for (std::size_t index = 0; index < (std::size_t{1} << brotli::kWordIndexBits[n]); ++index) {
        sizes.push_back(brotli::transform_word(words.substr(brotli::word_offset(length) + index * n, n), transform,
                                               word.data()));
      }
    }
    std::size_t total = 0;
    for (const std::size_t size : sizes) total += size;
    Writer stream(kWindowBits);
    stream.compressed(total, true);
    stream.uniform_code(8);
    stream.uniform_code(9);
    stream.uniform_code(6);
    std::uint64_t made = 0;
    std::size_t at = 0;
    for (std::uint32_t length = brotli::kShortestWord; length <= brotli::kLongestWord; ++length) {
      for (std::uint32_t index = 0; index < (1u << brotli::kWordIndexBits[length]); ++index) {
        stream.uniform_symbol(Writer::command_code(0, Writer::copy_code(length), false), 9);
        stream.length_extra(0, length);
        const std::uint64_t reach = std::min<std::uint64_t>(made, (1u << kWindowBits) - 16);
        const auto distance = static_cast<std::uint32_t>(
            reach + 1 + (static_cast<std::uint64_t>(transform) << brotli::kWordIndexBits[length]) + index);
        stream.uniform_symbol(Writer::distance_code(distance), 6);
        stream.distance_extra(distance);
        made += sizes[at++];
      }
    }
    stream.align();
    expect_as_the_library_decodes(stream.bytes(), transform % 40 == 0);
  }
}

// Literals are coded in a context of the two bytes before them, in four modes: every byte before
// them, last and last but one, in every mode, picks the prefix code that the library picks. Each
// probe stores the two bytes, then decodes one literal whose 64 prefix codes (one for each
// context) each stand for the context itself.
TEST(ContentDecoder, BrotliLiteralContextsAreThoseOfTheLibrary) {
  for (int mode = 0; mode < 4; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Writer stream(16);
    for (int probe = 0; probe < 512 + 64; ++probe) {
      // Each byte last with a zero before it, each byte before a zero, then a few pairs.
      const int last = probe < 256 ? probe : probe < 512 ? 0 : (probe * 37) & 0xFF;
      const int before = probe < 256 ? 0 : probe < 512 ? probe - 256 : (probe * 101) & 0xFF;
      stream.uncompressed(std::string{static_cast<char>(before), static_cast<char>(last)});
      stream.bits(0, 1);   // not the last meta-block
      stream.bits(0, 2);   // four length nibbles:
      stream.bits(0, 16);  // one byte
      stream.bits(0, 1);   // compressed
      stream.bits(0, 3);   // one block type of each kind
      stream.bits(0, 6);   // no postfix bits, no direct distance codes
      stream.bits(static_cast<std::uint64_t>(mode), 2);
      stream.bits(1, 1);  // 64 literal codes:
      stream.bits(5, 3);
      stream.bits(31, 5);
      stream.bits(0, 1);  // the context map: no runs of zeros,
      stream.uniform_code(6);
      for (int context = 0; context < 64; ++context) stream.uniform_symbol(context, 6);  // each its own code
      stream.bits(0, 1);  // no move-to-front
      stream.bits(0, 1);  // one distance code
      for (int context = 0; context < 64; ++context) stream.simple_code({context}, 256);
      stream.simple_code({Writer::command_code(1, 0, true)}, 704);  // one literal, and the meta-block ends
      stream.simple_code({0}, 64);
    }
    stream.end();
    expect_as_the_library_decodes(stream.bytes());
  }
}

// Data whose last 64 KiB repeat its first, 3 MiB back: a frame refers that far back only with a
// window of 4 MiB or more.
std::string far_repeat() {
  const std::string head = random_bytes(64 * 1024, 11);
  return head + sample(3 * kMiB) + head;
}

// Decoded in place, a zstd body gives what it gives in steps, in any piece size, whatever the
// window its frames state (up to 8 MiB), with their content sizes or without, in one frame or
// several, between skippable frames, with checksums or without.
TEST(ContentDecoder, ZstdBodiesDecodeWholeInPlace) {
  const std::string far = far_repeat();
  struct Case {
    const char* name;
    std::string data;
    std::string packed;
  };
  const std::string small = sample(100'000);
  const std::string blocks_of_1k = sample(300'000);
  const std::string frames_data = "abc" + sample(200'000) + sample(1000);
  const Case cases[] = {
      {"sized, its window of its choosing", small, zstd(small)},
      {"sized, window 8 MiB", far, zstd(far, 19, 23)},
      {"streamed, window 8 MiB", far, zstd_streamed(far, 19, 23)},
      {"streamed, window 1 KiB", blocks_of_1k, zstd_streamed(blocks_of_1k, 3, 10)},
      {"frames between skippable frames", frames_data,
       skippable_frame(0) + zstd("abc") + skippable_frame(5000) + zstd_streamed(frames_data.substr(3, 200'000)) +
           zstd(frames_data.substr(200'003)) + skippable_frame(3)},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{100'003},
                                    c.packed.size()}) {
      if (piece == 1 && c.packed.size() > 400'000) continue;
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      BodyBytes out = output(true, 16 * kMiB);
      EXPECT_EQ(run(*make_content_decoder("zstd"), c.packed, piece, out, 16 * kMiB), DecodeOutcome::kOk);
      EXPECT_TRUE(out.view() == c.data) << "decoded " << out.size() << " of " << c.data.size() << " bytes";
      BodyBytes stepped;
      EXPECT_EQ(run(*make_content_decoder("zstd"), c.packed, piece, stepped, 16 * kMiB), DecodeOutcome::kOk);
      EXPECT_TRUE(stepped.view() == c.data);
    }
  }
}

// A zstd body decoded in place reads its window from its output: whatever window its frame states
// (8 MiB here, as the zstd tool writes at -19 from a pipe), its decoder holds its state alone
// (tables and the room to gather a block that comes in pieces), a budget of 4 MiB decodes it, and
// the state is kept for the thread's next body. Decoded in steps, it holds the whole window.
TEST(ContentDecoder, AZstdBodyDecodedInPlaceHoldsNoWindow) {
  const std::string far = far_repeat();
  const std::string packed = zstd_streamed(far, 19, 23);
  (void)make_content_decoder("zstd");  // the thread's pool
  for (int body = 0; body < 3; ++body) {
    SCOPED_TRACE(body);
    const std::uint64_t made = decoder_states_made();
    memory::BodyBudget budget(4 * kMiB);
    auto decoder = make_content_decoder("zstd", &budget);
    BodyBytes out = output(true, 16 * kMiB);
    EXPECT_EQ(run(*decoder, packed, 16 * 1024, out, 16 * kMiB), DecodeOutcome::kOk);
    EXPECT_TRUE(out.view() == far);
    EXPECT_LE(budget.in_use(), 256u * 1024);
    decoder.reset();
    EXPECT_EQ(budget.in_use(), 0u);
    if (body > 0) {
      EXPECT_EQ(decoder_states_made() - made, 0u) << "a state was made for this body";
    }
  }
  memory::BodyBudget budget(64 * kMiB);
  auto stepped = make_content_decoder("zstd", &budget);
  BodyBytes out;
  EXPECT_EQ(run(*stepped, packed, 16 * 1024, out, 16 * kMiB), DecodeOutcome::kOk);
  EXPECT_GE(budget.in_use(), 8 * kMiB);
}

// The start of a zstd frame that states no content size and a window of 8 MiB, and a block header.
std::string frame_start() { return std::string("\x28\xB5\x2F\xFD\x00\x68", 6); }
std::string block_header(std::uint32_t size, unsigned type, bool last) {
  const std::uint32_t value = size << 3 | type << 1 | (last ? 1 : 0);
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value >> 16)};
}

// A frame of 42 coded bytes, nine blocks that repeat one byte (RLE), eight of 128 KiB and the last
// of `last` bytes: with 43,344 bytes in the last one, the frame decodes to 1 MiB plus 1,032 bytes
// for each of its bytes, exactly the bound.
std::string rle_frame(std::uint32_t last) {
  std::string frame = frame_start();
  for (int i = 0; i < 8; ++i) frame += block_header(128 * 1024, 1, false) + "r";
  return frame + block_header(last, 1, true) + "r";
}

// Decoded in place, a block is given the room that the bounds leave it, plus the byte that tells
// one passed: a body at the inflation bound decodes whole; one that passes it by a byte is refused
// as too dense with that byte appended, and one that passes it by more without its last block
// appended (in steps, each with one byte past the bound at most); the limit holds in place as in
// steps. (In steps the library holds a frame's last byte back until its output is out, so a frame
// that ends at the bound is refused there.) A block larger than its frame's block size is corrupt.
TEST(ContentDecoder, InPlaceEachBlockGetsTheRoomTheBoundsLeave) {
  constexpr std::size_t kAtBound = 1024 * 1024 + 43'344;
  ASSERT_EQ(kInflationAllowance + kMostInflation * rle_frame(0).size(), kAtBound);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{42}}) {
    SCOPED_TRACE(piece);
    BodyBytes out = output(true, 2 * kMiB);
    EXPECT_EQ(run(*make_content_decoder("zstd"), rle_frame(43'344), piece, out, 2 * kMiB), DecodeOutcome::kOk);
    EXPECT_EQ(out.size(), kAtBound);
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "in place" : "in steps");
      for (const std::uint32_t last : {43'345u, 43'346u}) {
        out = output(in_place, 2 * kMiB);
        EXPECT_EQ(run(*make_content_decoder("zstd"), rle_frame(last), piece, out, 2 * kMiB), DecodeOutcome::kTooDense);
        if (in_place) {
          EXPECT_EQ(out.size(), last == 43'345u ? kAtBound + 1 : 8 * 128 * 1024);
        } else {
          EXPECT_LE(out.size(), kAtBound + 1);
        }
      }
      constexpr std::size_t kLimit = kAtBound - 2000;
      out = output(in_place, kLimit);
      EXPECT_EQ(run(*make_content_decoder("zstd"), rle_frame(43'344), piece, out, kLimit), DecodeOutcome::kTooLarge);
      EXPECT_LE(out.size(), kLimit + 1);
    }
  }
  // A window of 1 KiB makes blocks of 1 KiB at most.
  std::string small_window("\x28\xB5\x2F\xFD\x00\x00", 6);
  for (const std::uint32_t size : {1024u, 1025u}) {
    for (const bool in_place : {false, true}) {
      BodyBytes out = output(in_place, 2 * kMiB);
      EXPECT_EQ(run(*make_content_decoder("zstd"), small_window + block_header(size, 1, true) + "r", 64, out, 2 * kMiB),
                size == 1024 ? DecodeOutcome::kOk : DecodeOutcome::kCorrupt)
          << size << (in_place ? " in place" : " in steps");
    }
  }
}

// A zstd frame of raw blocks of the sizes given, the last one last, each of a letter of its own,
// that states a content size of `stated` bytes (256 to 65,791), or none (in a window of 1 KiB);
// and the bytes that it carries.
struct RawFrame {
  std::string packed;
  std::string data;
};
RawFrame raw_frame(std::optional<std::uint32_t> stated,
                   std::initializer_list<std::uint32_t> blocks) {
  std::string frame("\x28\xB5\x2F\xFD", 4);
  if (stated) {  // one segment, a size of two bytes
    frame += {'\x60', static_cast<char>((*stated - 256) & 0xFF), static_cast<char>((*stated - 256) >> 8)};
  } else {
    frame += {'\x00', '\x00'};
  }
  std::string data;
  std::size_t left = blocks.size();
  char letter = 'a';
  for (const std::uint32_t size : blocks) {
    const std::string bytes(size, letter++);
    frame += block_header(size, 0, --left == 0) + bytes;
    data += bytes;
  }
  return {frame, data};
}

// A zstd frame that ends with more or fewer bytes than the content size it states is corrupt, read
// in steps of any size as in place, alone or after other frames; frames that carry what they
// state, or state no size, decode whole. (The library checks the size at a last block that is not
// empty: a frame whose last block is empty ended as done, short of its size, in place and in steps,
// unless a step's room held the whole frame.)
TEST(ContentDecoder, AZstdFrameHoldsToTheContentSizeItStates) {
  const RawFrame none = raw_frame(256, {0, 0});
  const RawFrame short_of_it = raw_frame(256, {100, 0});
  const RawFrame exact = raw_frame(256, {200, 56, 0});
  const RawFrame unsized = raw_frame(std::nullopt, {100, 0});
  const RawFrame larger = raw_frame(1000, {300, 300, 400, 0});
  const struct {
    const char* name;
    std::string packed;
    std::string whole;  // what it decodes to, if whole
    bool corrupt;
  } cases[] = {
      {"states 256 bytes, carries none", none.packed, "", true},
      {"states 256 bytes, carries 100, its last block empty", short_of_it.packed, "", true},
      {"states 256 bytes, carries 255", raw_frame(256, {255}).packed, "", true},
      {"states 256 bytes, carries 257", raw_frame(256, {200, 57}).packed, "", true},
      {"states 256 bytes, carries them, its last block empty", exact.packed, exact.data, false},
      {"states no size", unsized.packed, unsized.data, false},
      {"frames of their sizes and of none, between skippable ones",
       skippable_frame(3) + exact.packed + unsized.packed + larger.packed + skippable_frame(0) + exact.packed,
       exact.data + unsized.data + larger.data + exact.data, false},
      {"a frame of its size, then one short of it", larger.packed + short_of_it.packed, "", true},
      {"a skippable frame, then one short of its size", skippable_frame(5) + none.packed, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodeOutcome expected = c.corrupt ? DecodeOutcome::kCorrupt : DecodeOutcome::kOk;
    for (const std::size_t piece : {std::size_t{1}, c.packed.size()}) {
      for (const std::size_t most : {std::size_t{1}, std::size_t{64}, std::size_t{64 * 1024}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece) + ", steps of " + std::to_string(most));
        std::string stepped;
        EXPECT_EQ(decode_in_steps(*make_content_decoder("zstd"), c.packed, piece, &stepped, most).first, expected);
        if (!c.corrupt) {
          EXPECT_EQ(stepped, c.whole);
        }
      }
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(std::string("decoded in one go, ") + (in_place ? "in place" : "on the heap") + ", pieces of " +
                     std::to_string(piece));
        BodyBytes out = output(in_place, 2 * kMiB);
        EXPECT_EQ(run(*make_content_decoder("zstd"), c.packed, piece, out, 2 * kMiB), expected);
        if (!c.corrupt) {
          EXPECT_EQ(out.view(), c.whole);
        }
      }
    }
  }
}

// Keeps the region that decoded bytes give back, to read what it counts as written.
struct KeptRegion final : memory::RegionKeeper {
  void give_back(memory::BodyRegion given) override { region = std::move(given); }
  memory::BodyRegion region;
};

// A frame of one compressed block whose literals are its whole output (no sequences): the
// literals section's header (`type`: 0 raw, 1 RLE; its largest size format), `literals` (one byte
// for RLE), and a sequence count of 0.
std::string literals_frame(unsigned type, std::string_view literals, std::uint32_t size) {
  const std::uint32_t header = type | 3u << 2 | size << 4;
  std::string section{static_cast<char>(header & 0xFF), static_cast<char>(header >> 8 & 0xFF),
                      static_cast<char>(header >> 16)};
  section.append(literals).push_back('\0');
  return frame_start() + block_header(static_cast<std::uint32_t>(section.size()), 2, true) + section;
}

// Decoded in place, a block with more literals than the library decodes into a buffer of its own
// (64 KiB) has them written at the end of the room it was given (a frame's block size, 128 KiB
// here), however few bytes it makes: Huffman-coded literals (a block of random letters), RLE ones,
// and raw ones that end their block. Its region counts those pages as written, so that trimming
// it and counting what a worker keeps resident see them, and so does a body that waits for its
// next bytes after such a block (settled, its room counts what was written, not only its bytes)
// and one read whole, whose lease keeps those pages while its handler runs.
TEST(ContentDecoder, InPlaceABlocksLiteralsCountWhereTheyWereWritten) {
  constexpr std::uint32_t kLiterals = 70 * 1024;
  std::mt19937 rng(5);
  std::string letters(kLiterals, 'a');
  for (char& letter : letters) letter = static_cast<char>('a' + rng() % 26);
  const struct {
    const char* name;
    std::string packed;
    std::string data;
  } cases[] = {
      {"Huffman-coded", zstd_streamed(letters), letters},
      {"RLE", literals_frame(1, "r", kLiterals), std::string(kLiterals, 'r')},
      {"raw", literals_frame(0, letters, kLiterals), letters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptRegion kept;
    {
      BodyBytes out(memory::BodyRegion::map(2 * kMiB + 1), &kept);
      ASSERT_EQ(run(*make_content_decoder("zstd"), c.packed, c.packed.size(), out, 2 * kMiB), DecodeOutcome::kOk);
      EXPECT_TRUE(out.view() == c.data);
      out.settle();
      EXPECT_GT(out.capacity(), memory::BodyRegion::whole_pages(kLiterals))
          << "a waiting body counts the literals' pages";
      EXPECT_GT(out.held(), memory::BodyRegion::whole_pages(kLiterals)) << "a read body counts the literals' pages";
    }
    ASSERT_TRUE(kept.region);
    const std::size_t resident = server::testing::resident(kept.region);
    EXPECT_GT(resident, memory::BodyRegion::whole_pages(kLiterals)) << "the literals were written past the bytes";
    EXPECT_LE(resident, memory::BodyRegion::whole_pages(kept.region.touched()));
  }
}

// The slack that the server holds coded bodies to: its limits' own.
CodedSlack server_slack() {
  const Limits limits;
  return {limits.coded_slack, limits.coded_slack_share};
}

// Feeds `coded` to a decoder held to `slack` as a JSON body's reader does (decode(), pieces of
// 16 KiB, into output that moves or stays put) or as a form's does (decode_step(), pieces and
// steps of 64 KiB), and never finishes: the outcome, the coded bytes handed over by then and the
// bytes decoded.
struct Fed {
  DecodeOutcome outcome = DecodeOutcome::kOk;
  std::size_t coded = 0;
  std::size_t decoded = 0;
};
enum class Reader { kWhole, kInPlace, kSteps };
Fed feed(const std::string& coding, std::string_view coded, Reader reader, CodedSlack slack) {
  constexpr std::size_t kLimit = 2'097'152;
  auto decoder = make_content_decoder(coding, nullptr, slack);
  Fed fed;
  if (reader == Reader::kSteps) {
    constexpr std::size_t kPiece = 64 * 1024;
    BodyBytes step;
    for (; fed.coded < coded.size() && fed.outcome == DecodeOutcome::kOk;) {
      std::string_view piece = coded.substr(fed.coded, kPiece);
      fed.coded += piece.size();
      for (bool more = true; more && fed.outcome == DecodeOutcome::kOk;) {
        step.clear();
        fed.outcome = decoder->decode_step(piece, step, kPiece);
        fed.decoded += step.size();
        more = !piece.empty() || step.size() == kPiece;
      }
    }
    return fed;
  }
  constexpr std::size_t kPiece = 16 * 1024;
  BodyBytes out = output(reader == Reader::kInPlace, kLimit);
  for (; fed.coded < coded.size() && fed.outcome == DecodeOutcome::kOk;) {
    const std::string_view piece = coded.substr(fed.coded, kPiece);
    fed.coded += piece.size();
    fed.outcome = decoder->decode(piece, out, kLimit);
  }
  fed.decoded = out.size();
  return fed;
}

// Every coding carries bytes that decode to nothing, which a client could send for ever: each such
// stream is valid data of its coding, taken whole by a decoder held to no slack, and refused by one
// held to the server's as soon as a piece takes it past the slack, read whole or in steps.
TEST(ContentDecoder, CodedBytesThatDecodeToNothingAreRefusedPastTheSlack) {
  const CodedSlack slack = server_slack();
  for (const testing::EmptyStream& stream : testing::empty_streams(static_cast<std::size_t>(slack.bytes) + kMiB)) {
    for (const Reader reader : {Reader::kWhole, Reader::kInPlace, Reader::kSteps}) {
      SCOPED_TRACE(stream.name + " read " + std::to_string(static_cast<int>(reader)));
      const Fed unheld = feed(stream.coding, stream.bytes, reader, CodedSlack{});
      EXPECT_EQ(unheld.outcome, DecodeOutcome::kOk);
      EXPECT_EQ(unheld.coded, stream.bytes.size());
      EXPECT_EQ(unheld.decoded, 0u);
      const Fed held = feed(stream.coding, stream.bytes, reader, slack);
      EXPECT_EQ(held.outcome, DecodeOutcome::kTooSparse);
      EXPECT_GT(held.coded, slack.bytes);
      EXPECT_LE(held.coded, slack.bytes + 64 * 1024);
    }
  }
}

// Data that does not compress (random bytes), coded by every encoder at every setting, brings a
// few bytes per block beyond its content, and a decoder takes at most a block ahead of what it
// gives: far inside the slack, read whole, in place and in steps. (bench/coded_slack measures the
// largest bodies; this is a body of 1 MiB.)
TEST(ContentDecoder, IncompressibleBodiesOfEveryEncoderStayWithinTheSlack) {
  const CodedSlack slack = server_slack();
  const std::string data = random_bytes(kMiB, 3);
  struct Encoded {
    std::string name;
    std::string coding;
    std::string bytes;
  };
  std::vector<Encoded> encoded;
  for (int level = 0; level <= 9; ++level) {
    const std::string at = std::string(" ").append(std::to_string(level));
    encoded.push_back({"gzip" + at, "gzip", gzip(data, level)});
    encoded.push_back({"deflate" + at, "deflate", deflate(data, level)});
    encoded.push_back({"raw deflate" + at, "deflate", raw_deflate(data, level)});
  }
  for (int level = -5; level <= 19; ++level) {  // 0: the library's default
    encoded.push_back({"zstd " + std::to_string(level), "zstd", zstd(data, level)});
    encoded.push_back({"zstd streamed " + std::to_string(level), "zstd", zstd_streamed(data, level)});
  }
  for (int quality = 0; quality <= 11; ++quality) {
    for (const int window : {10, 24}) {
      encoded.push_back({"br q" + std::to_string(quality) + " w" + std::to_string(window), "br",
                         brotli(data, quality, window)});
    }
  }
  for (const Encoded& e : encoded) {
    for (const Reader reader : {Reader::kWhole, Reader::kInPlace, Reader::kSteps}) {
      SCOPED_TRACE(e.name + " read " + std::to_string(static_cast<int>(reader)));
      const Fed fed = feed(e.coding, e.bytes, reader, slack);
      EXPECT_EQ(fed.outcome, DecodeOutcome::kOk);
      EXPECT_EQ(fed.decoded, data.size());
    }
  }
}

TEST(ContentDecoder, UnknownCodingsHaveNoDecoder) {
  EXPECT_EQ(make_content_decoder("compress"), nullptr);
  EXPECT_EQ(make_content_decoder("gzip, br"), nullptr);
  EXPECT_NE(make_content_decoder(""), nullptr);
}

}  // namespace
}  // namespace vantor::server::http::body
