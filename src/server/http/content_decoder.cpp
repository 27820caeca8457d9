#include "server/http/content_decoder.h"

#include "codec/ascii.h"
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace vantor::server::http {

namespace {

// Output is produced in steps of at most this many bytes, each capped by what the limit still allows.
constexpr std::size_t kStep = 16 * 1024;
// zlib's inflate holds its state and a window of at most 32 KiB.
constexpr std::size_t kZlibMemory = 48 * 1024;
// The largest zstd window accepted: 2^23 bytes.
constexpr int kZstdWindowLogMax = 23;

// Room for the next output step: one byte beyond the limit is allowed so that "exceeds" is detected.
std::size_t room(const std::string& out, std::size_t limit) {
  return out.size() > limit ? 0 : std::min(kStep, limit + 1 - out.size());
}

class IdentityDecoder final : public ContentDecoder {
 public:
  DecodeOutcome decode_step(std::string_view& input, std::string& out, std::size_t most) override {
    const std::size_t n = std::min(most, input.size());
    out.append(input.substr(0, n));
    input.remove_prefix(n);
    return DecodeOutcome::kOk;
  }
  DecodeOutcome finish(std::string&, std::size_t) override { return DecodeOutcome::kOk; }
  std::size_t memory_use() const override { return 0; }
};

// gzip (one or more members) and deflate (zlib-wrapped, or raw as some clients send it).
class ZlibDecoder final : public ContentDecoder {
 public:
  explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
  ~ZlibDecoder() override {
    if (initialised_) inflateEnd(&stream_);
  }
  ZlibDecoder(const ZlibDecoder&) = delete;
  ZlibDecoder& operator=(const ZlibDecoder&) = delete;

  DecodeOutcome decode_step(std::string_view& input, std::string& out, std::size_t most) override {
    if (!initialised_) {
      if (input.empty()) return DecodeOutcome::kOk;
      // Deflate's two forms are told apart by the first two bytes: hold a lone first byte back.
      if (!gzip_ && !holding_ && input.size() < 2) {
        held_ = input[0];
        holding_ = true;
        input = {};
        return DecodeOutcome::kOk;
      }
      // (gzip needs neither: its first piece may be a single byte.)
      std::array<char, 2> head{};
      if (!gzip_) head = {holding_ ? held_ : input[0], holding_ ? input[0] : input[1]};
      if (!start(std::string_view(head.data(), head.size()))) return DecodeOutcome::kCorrupt;
      if (holding_) {
        // inflate takes header bytes in as soon as it is given them, so the held byte goes alone.
        holding_ = false;
        const std::size_t before = out.size();
        std::string_view held(&held_, 1);
        if (const DecodeOutcome outcome = inflate_into(held, out, most); outcome != DecodeOutcome::kOk) {
          return outcome;
        }
        if (!held.empty()) return DecodeOutcome::kCorrupt;
        most -= out.size() - before;
        if (most == 0) return DecodeOutcome::kOk;
      }
    }
    return inflate_into(input, out, most);
  }

  DecodeOutcome finish(std::string& out, std::size_t limit) override {
    if (!initialised_) return holding_ ? DecodeOutcome::kCorrupt : DecodeOutcome::kOk;
    // Drain what inflate still holds back, then require the end of the stream.
    while (!ended_) {
      const std::size_t n = room(out, limit);
      if (n == 0) return DecodeOutcome::kTooLarge;
      const std::size_t before = out.size();
      out.resize(before + n);
      stream_.next_in = nullptr;
      stream_.avail_in = 0;
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream_.avail_out = static_cast<uInt>(n);
      const int rc = inflate(&stream_, Z_FINISH);
      out.resize(before + n - stream_.avail_out);
      if (out.size() > limit) return DecodeOutcome::kTooLarge;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && stream_.avail_out == 0)) {
        return DecodeOutcome::kCorrupt;
      }
    }
    return DecodeOutcome::kOk;
  }

  std::size_t memory_use() const override { return initialised_ ? kZlibMemory : 0; }

 private:
  bool start(std::string_view first) {
    int window = 15 + 16;  // gzip
    if (!gzip_) {
      // RFC 9110's deflate is the zlib format; accept raw deflate too, told apart by the header check.
      const auto cmf = static_cast<std::uint8_t>(first[0]);
      const bool zlib_header = first.size() >= 2 && (cmf & 0x0F) == 8 &&
                               ((cmf << 8) | static_cast<std::uint8_t>(first[1])) % 31 == 0;
      window = zlib_header ? 15 : -15;
    }
    if (inflateInit2(&stream_, window) != Z_OK) return false;
    initialised_ = true;
    return true;
  }

  // Inflates until the input is used up or `most` bytes are out; only gzip may go on with a
  // further member after the end of one, anything else after the end is corrupt.
  DecodeOutcome inflate_into(std::string_view& input, std::string& out, std::size_t most) {
    const std::size_t before = out.size();
    out.resize(before + most);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream_.avail_out = static_cast<uInt>(most);
    DecodeOutcome outcome = DecodeOutcome::kOk;
    for (;;) {
      if (ended_) {
        if (stream_.avail_in == 0 || stream_.avail_out == 0) break;
        if (!gzip_ || inflateReset(&stream_) != Z_OK) {
          outcome = DecodeOutcome::kCorrupt;
          break;
        }
        ended_ = false;
      }
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) outcome = DecodeOutcome::kCorrupt;
      break;  // the input is used up or the output full
    }
    out.resize(before + most - stream_.avail_out);
    input.remove_prefix(input.size() - stream_.avail_in);
    return outcome;
  }

  bool gzip_;
  char held_ = 0;
  bool holding_ = false;
  bool initialised_ = false;
  bool ended_ = false;
  z_stream stream_{};
};

// Brotli's memory is counted through its allocator hooks (its ring buffer may reach 16 MiB).
class BrotliDecoder final : public ContentDecoder {
 public:
  BrotliDecoder() : state_(BrotliDecoderCreateInstance(&allocate, &release, &allocated_)) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }
  BrotliDecoder(const BrotliDecoder&) = delete;
  BrotliDecoder& operator=(const BrotliDecoder&) = delete;

  DecodeOutcome decode_step(std::string_view& input, std::string& out, std::size_t most) override {
    if (state_ == nullptr) return DecodeOutcome::kCorrupt;
    fed_ = fed_ || !input.empty();
    if (done_) return input.empty() ? DecodeOutcome::kOk : DecodeOutcome::kCorrupt;
    if (input.empty() && !BrotliDecoderHasMoreOutput(state_)) return DecodeOutcome::kOk;
    auto next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    std::size_t avail_in = input.size();
    const std::size_t before = out.size();
    out.resize(before + most);
    auto next_out = reinterpret_cast<std::uint8_t*>(out.data() + before);
    std::size_t avail_out = most;
    const auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.resize(before + most - avail_out);
    input.remove_prefix(input.size() - avail_in);
    if (rc == BROTLI_DECODER_RESULT_ERROR) return DecodeOutcome::kCorrupt;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) done_ = true;
    return DecodeOutcome::kOk;
  }

  // An empty body carries no data in any coding: it stays empty rather than failing.
  DecodeOutcome finish(std::string&, std::size_t) override {
    return done_ || !fed_ ? DecodeOutcome::kOk : DecodeOutcome::kCorrupt;
  }

  std::size_t memory_use() const override { return allocated_; }

 private:
  // Each block carries its size in front of it, so that release() can count it back.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);

  static void* allocate(void* opaque, std::size_t size) {
    auto* block = static_cast<char*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = size;
    *static_cast<std::size_t*>(opaque) += size;
    return block + kHeader;
  }

  static void release(void* opaque, void* address) {
    if (address == nullptr) return;
    char* block = static_cast<char*>(address) - kHeader;
    *static_cast<std::size_t*>(opaque) -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
  }

  std::size_t allocated_ = 0;  // before state_: the instance is made with it
  BrotliDecoderState* state_;
  bool fed_ = false;
  bool done_ = false;
};

class ZstdDecoder final : public ContentDecoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  DecodeOutcome decode_step(std::string_view& input, std::string& out, std::size_t most) override {
    if (stream_ == nullptr) return DecodeOutcome::kCorrupt;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const std::size_t before = out.size();
    out.resize(before + most);
    ZSTD_outBuffer o{out.data() + before, most, 0};
    const std::size_t rc = ZSTD_decompressStream(stream_, &o, &in);
    out.resize(before + o.pos);
    input.remove_prefix(in.pos);
    if (ZSTD_isError(rc)) return DecodeOutcome::kCorrupt;
    // A call that moved nothing says only how much it wants next: after the end of a frame, the
    // size of a further frame's header.
    if (in.pos > 0 || o.pos > 0) frame_open_ = rc != 0;
    return DecodeOutcome::kOk;
  }

  DecodeOutcome finish(std::string&, std::size_t) override {
    return frame_open_ ? DecodeOutcome::kCorrupt : DecodeOutcome::kOk;
  }

  std::size_t memory_use() const override { return stream_ == nullptr ? 0 : ZSTD_sizeof_DStream(stream_); }

 private:
  ZSTD_DStream* stream_;
  bool frame_open_ = false;
};

std::string lower_trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return codec::ascii_lowered(value);
}

}  // namespace

DecodeOutcome ContentDecoder::decode(std::string_view input, std::string& out, std::size_t limit) {
  for (;;) {
    const std::size_t n = room(out, limit);
    if (n == 0) return DecodeOutcome::kTooLarge;
    const std::size_t before = out.size();
    const std::size_t left = input.size();
    if (const DecodeOutcome outcome = decode_step(input, out, n); outcome != DecodeOutcome::kOk) return outcome;
    if (out.size() > limit) return DecodeOutcome::kTooLarge;
    const std::size_t produced = out.size() - before;
    if (produced < n && input.empty()) return DecodeOutcome::kOk;
    // A step that neither takes input nor gives output would never end.
    if (produced == 0 && input.size() == left) return DecodeOutcome::kCorrupt;
  }
}

std::unique_ptr<ContentDecoder> make_content_decoder(std::string_view content_encoding) {
  const std::string coding = lower_trimmed(content_encoding);
  if (coding.empty() || coding == "identity") return std::make_unique<IdentityDecoder>();
  if (coding == "gzip" || coding == "x-gzip") return std::make_unique<ZlibDecoder>(true);
  if (coding == "deflate") return std::make_unique<ZlibDecoder>(false);
  if (coding == "br") return std::make_unique<BrotliDecoder>();
  if (coding == "zstd") return std::make_unique<ZstdDecoder>();
  return nullptr;
}

}  // namespace vantor::server::http
