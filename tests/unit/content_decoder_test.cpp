#include "server/http/content_decoder.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <random>

namespace vantor::server::http {
namespace {

std::string zlib_compress(std::string_view data, int window_bits) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, data.size()) + 32, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string gzip(std::string_view d) { return zlib_compress(d, 15 + 16); }
std::string zlib(std::string_view d) { return zlib_compress(d, 15); }
std::string raw_deflate(std::string_view d) { return zlib_compress(d, -15); }

std::string brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

struct Coding {
  const char* name;
  std::function<std::string(std::string_view)> compress;
};

const std::vector<Coding>& codings() {
  static const std::vector<Coding> all = {
      {"gzip", gzip},        {"x-gzip", gzip}, {"deflate", zlib}, {"deflate", raw_deflate},
      {"br", brotli},        {"zstd", zstd},   {" GZip ", gzip},  {"identity", [](auto d) { return std::string(d); }},
  };
  return all;
}

// Feeds `body` in pieces of `piece` bytes, then finishes.
DecodeOutcome run(ContentDecoder& decoder, std::string_view body, std::size_t piece, std::string& out,
                  std::size_t limit) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (auto r = decoder.decode(body.substr(at, piece), out, limit); r != DecodeOutcome::ok) return r;
  }
  return decoder.finish(out, limit);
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
      SCOPED_TRACE(std::string(coding.name) + " piece " + std::to_string(piece));
      auto decoder = make_content_decoder(coding.name);
      ASSERT_NE(decoder, nullptr);
      std::string out;
      EXPECT_EQ(run(*decoder, coding.compress(body), piece, out, 2'097'152), DecodeOutcome::ok);
      EXPECT_TRUE(out == body) << "decoded " << out.size() << " of " << body.size() << " bytes";
    }
  }
}

TEST(ContentDecoder, TheLimitHoldsOnDecodedBytes) {
  for (const auto& coding : codings()) {
    SCOPED_TRACE(coding.name);
    const std::string exact = sample(4096);
    std::string out;
    EXPECT_EQ(run(*make_content_decoder(coding.name), coding.compress(exact), 512, out, 4096),
              DecodeOutcome::ok);
    EXPECT_EQ(out.size(), 4096u);
    out.clear();
    EXPECT_EQ(run(*make_content_decoder(coding.name), coding.compress(sample(4097)), 512, out, 4096),
              DecodeOutcome::too_large);
  }
}

TEST(ContentDecoder, ACompressionBombStopsAtTheLimit) {
  const std::string zeros(64 * 1024 * 1024, '\0');  // compresses to a few kilobytes
  for (const auto& coding : codings()) {
    if (std::string_view(coding.name) == "identity") continue;
    SCOPED_TRACE(coding.name);
    const std::string bomb = coding.compress(zeros);
    ASSERT_LT(bomb.size(), 200'000u);
    std::string out;
    EXPECT_EQ(run(*make_content_decoder(coding.name), bomb, bomb.size(), out, 2'097'152),
              DecodeOutcome::too_large);
    EXPECT_LE(out.size(), 2'097'153u);
  }
}

TEST(ContentDecoder, CorruptOrTruncatedDataIsRefused) {
  const std::string body = sample(10'000);
  for (const auto& coding : codings()) {
    if (std::string_view(coding.name) == "identity") continue;
    SCOPED_TRACE(coding.name);
    const std::string packed = coding.compress(body);
    std::string out;
    EXPECT_EQ(run(*make_content_decoder(coding.name), packed.substr(0, packed.size() / 2), 64, out,
                  2'097'152),
              DecodeOutcome::corrupt);
    out.clear();
    EXPECT_EQ(run(*make_content_decoder(coding.name), "this is not compressed at all", 64, out, 2'097'152),
              DecodeOutcome::corrupt);
  }
}

TEST(ContentDecoder, AnEmptyBodyStaysEmpty) {
  for (const auto& coding : codings()) {
    std::string out;
    EXPECT_EQ(run(*make_content_decoder(coding.name), "", 1, out, 10), DecodeOutcome::ok) << coding.name;
    EXPECT_TRUE(out.empty());
  }
}

TEST(ContentDecoder, ConcatenatedGzipMembersAndZstdFramesDecodeWhole) {
  std::string out;
  EXPECT_EQ(run(*make_content_decoder("gzip"), gzip("abc") + gzip("def"), 3, out, 100), DecodeOutcome::ok);
  EXPECT_EQ(out, "abcdef");
  out.clear();
  EXPECT_EQ(run(*make_content_decoder("zstd"), zstd("abc") + zstd("def"), 5, out, 100), DecodeOutcome::ok);
  EXPECT_EQ(out, "abcdef");
  out.clear();
  EXPECT_EQ(run(*make_content_decoder("deflate"), zlib("abc") + "junk", 100, out, 100), DecodeOutcome::corrupt);
}

TEST(ContentDecoder, UnknownCodingsHaveNoDecoder) {
  EXPECT_EQ(make_content_decoder("compress"), nullptr);
  EXPECT_EQ(make_content_decoder("gzip, br"), nullptr);
  EXPECT_NE(make_content_decoder(""), nullptr);
}

}  // namespace
}  // namespace vantor::server::http
