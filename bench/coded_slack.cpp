// How far honest encoders' coded bytes run ahead of the bytes they decode to, as the server's
// decoders see it: a coded body may bring coded bytes beyond its decoded bytes only by a slack
// (Limits::coded_slack and a Limits::coded_slack_share-th of the decoded bytes, see
// docs/limits.md), and every body that an encoder writes must stay far inside it.
//
// Each row encodes data that does not compress (random bytes, and bytes already compressed) with
// one coding at one setting, then decodes it as the server reads it: as an upload form (pieces of
// 64 KiB, decoded in steps of 64 KiB) and as a JSON body (pieces of 16 KiB, decoded into a region
// reserved for its whole limit, a zstd body in place). After every step it notes how far the coded
// bytes taken are ahead of the decoded bytes given, less a share of these, and prints the most
// for each share: the slack that the row needs at that share (a decoder takes a zstd block, or a
// brotli piece, whole before it gives its bytes, so a row may need more than it brings in the end).
//
// Usage: coded_slack [MiB]   (the form's size, default 50; the JSON body is 2,000,000 bytes)
#include "encoders.h"
#include "server/http/body/content_decoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace body = vantor::server::http::body;
namespace testing = vantor::server::testing;
using body::BodyBytes;
using body::DecodeOutcome;

constexpr std::array<std::uint64_t, 5> kShares = {8, 16, 32, 64, 128};

// The most that coded bytes were ahead of decoded ones, less each share of the decoded bytes.
struct Lead {
  std::array<std::int64_t, kShares.size()> most{};
  std::int64_t ahead = 0;  // with no share
  bool ok = true;

  void note(std::uint64_t coded, std::uint64_t decoded) {
    ahead = std::max(ahead, static_cast<std::int64_t>(coded) - static_cast<std::int64_t>(decoded));
    for (std::size_t i = 0; i < kShares.size(); ++i) {
      const std::int64_t lead = static_cast<std::int64_t>(coded) - static_cast<std::int64_t>(decoded) -
                                static_cast<std::int64_t>(decoded / kShares[i]);
      most[i] = std::max(most[i], lead);
    }
  }
};

Lead failed() {
  Lead lead;
  lead.ok = false;
  return lead;
}

Lead as_form(const std::string& coding, std::string_view coded) {
  constexpr std::size_t kPiece = 64 * 1024;
  Lead lead;
  auto decoder = body::make_content_decoder(coding);
  BodyBytes step;
  std::uint64_t taken = 0;
  std::uint64_t given = 0;
  for (std::size_t at = 0; at < coded.size(); at += kPiece) {
    std::string_view piece = coded.substr(at, kPiece);
    for (bool more = true; more;) {
      step.clear();
      const std::size_t left = piece.size();
      if (decoder->decode_step(piece, step, kPiece) != DecodeOutcome::kOk) return failed();
      taken += left - piece.size();
      given += step.size();
      lead.note(taken, given);
      more = !piece.empty() || step.size() == kPiece;
    }
  }
  step.clear();
  lead.ok = decoder->finish(step, kPiece) == DecodeOutcome::kOk;
  lead.note(taken, given + step.size());
  return lead;
}

Lead as_json(const std::string& coding, std::string_view coded, std::size_t limit) {
  constexpr std::size_t kPiece = 16 * 1024;
  Lead lead;
  auto decoder = body::make_content_decoder(coding);
  BodyBytes out(vantor::server::http::memory::BodyRegion::map(limit + 1), nullptr);
  std::uint64_t taken = 0;
  for (std::size_t at = 0; at < coded.size(); at += kPiece) {
    const std::string_view piece = coded.substr(at, kPiece);
    if (decoder->decode(piece, out, limit) != DecodeOutcome::kOk) return failed();
    taken += piece.size();
    lead.note(taken, out.size());
  }
  lead.ok = decoder->finish(out, limit) == DecodeOutcome::kOk;
  lead.note(taken, out.size());
  return lead;
}

struct Encoder {
  std::string name;
  std::string coding;
  std::function<std::string(std::string_view)> encode;
};

std::vector<Encoder> encoders() {
  std::vector<Encoder> all;
  for (int level = 0; level <= 9; ++level) {
    const std::string at = std::string(" ").append(std::to_string(level));
    all.push_back({"gzip" + at, "gzip", [level](auto d) { return testing::gzip(d, level); }});
    all.push_back({"deflate" + at, "deflate", [level](auto d) { return testing::deflate(d, level); }});
    all.push_back({"raw deflate" + at, "deflate", [level](auto d) { return testing::raw_deflate(d, level); }});
  }
  for (int level = -5; level <= 19; ++level) {
    if (level == 0) continue;
    const std::string at = std::string(" ").append(std::to_string(level));
    all.push_back({"zstd" + at, "zstd", [level](auto d) { return testing::zstd(d, level); }});
    all.push_back({"zstd streamed" + at, "zstd", [level](auto d) { return testing::zstd_streamed(d, level); }});
  }
  for (int quality = 0; quality <= 11; ++quality) {
    for (const int window : {10, 16, 22, 24}) {
      all.push_back({"br q" + std::to_string(quality) + " w" + std::to_string(window), "br",
                     [quality, window](auto d) { return testing::brotli(d, quality, window); }});
    }
  }
  return all;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = static_cast<char>(word >> (8 * j));
  }
  return data;
}

// Bytes that a file format already compressed: text packed by gzip, as many times over as it takes.
std::string already_compressed(std::size_t size) {
  std::mt19937 rng(11);
  std::string text;
  static const std::array<const char*, 8> words = {"device", "team ", "upload", "the ", "gateway ", "north ",
                                                   "rack ", "metrics "};
  std::string data;
  while (data.size() < size) {
    text.clear();
    while (text.size() < 4 * 1024 * 1024) text += words[rng() % words.size()] + std::to_string(rng() % 97);
    data += testing::gzip(text, 6);
  }
  data.resize(size);
  return data;
}

void print_lead(const char* what, std::size_t size, const std::string& name, std::size_t coded_size,
                const Lead& lead) {
  std::printf("%-10s %10zu %-22s %10zu %9s %10lld", what, size, name.c_str(), coded_size, lead.ok ? "ok" : "FAILED",
              static_cast<long long>(lead.ahead));
  for (const std::int64_t most : lead.most) std::printf(" %10lld", static_cast<long long>(std::max<std::int64_t>(most, 0)));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t form_size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50) * 1024 * 1024;
  constexpr std::size_t kJsonSize = 2'000'000;
  constexpr std::size_t kJsonLimit = 2'097'152;
  std::printf("%-10s %10s %-22s %10s %9s %10s", "data", "size", "coding", "coded", "decoded", "ahead");
  for (const std::uint64_t share : kShares) std::printf("   slack/%-3llu", static_cast<unsigned long long>(share));
  std::printf("\n");
  struct Data {
    const char* what;
    std::string bytes;
  };
  const std::vector<Data> data = {{"random", random_bytes(form_size, 5)},
                                  {"packed", already_compressed(form_size)}};
  std::array<std::int64_t, kShares.size()> worst{};
  for (const Encoder& encoder : encoders()) {
    for (const Data& d : data) {
      const std::string form = encoder.encode(d.bytes);
      const Lead form_lead = as_form(encoder.coding, form);
      print_lead(d.what, d.bytes.size(), encoder.name + " form", form.size(), form_lead);
      const std::string json = encoder.encode(std::string_view(d.bytes).substr(0, kJsonSize));
      const Lead json_lead = as_json(encoder.coding, json, kJsonLimit);
      print_lead(d.what, kJsonSize, encoder.name + " json", json.size(), json_lead);
      for (std::size_t i = 0; i < kShares.size(); ++i) {
        worst[i] = std::max({worst[i], form_lead.most[i], json_lead.most[i]});
      }
    }
  }
  std::printf("%-10s %10s %-22s %10s %9s %10s", "worst", "", "", "", "", "");
  for (const std::int64_t most : worst) std::printf(" %10lld", static_cast<long long>(most));
  std::printf("\n");
}
