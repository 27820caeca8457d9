/*
 * Builds test bodies in each content coding by calling zlib, brotli and zstd directly. The three
 * zlib codings share one deflate helper and differ only in the window-bits argument, which selects
 * the wrapper. Each encoder sizes its output from the library's bound for the input, compresses,
 * trims to the bytes written, and throws std::runtime_error on failure. zstd_streamed alone feeds
 * its input through zstd's streaming API in a loop.
 */
#include "encoders.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <stdexcept>

namespace vantor::server::testing {
namespace {

// Finished, or flushed to a byte boundary with the stream left open (more could follow).
std::string zlib_compress(std::string_view data, int window_bits, int level, bool finish = true) {
  // Zero-initialised, so zalloc, zfree and opaque are null, which deflateInit2 takes as the
  // default allocator.
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // One deflate call must hold all the output: deflateBound covers the input, and 32 bytes of
  // slack go beyond it.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH writes the trailer and returns Z_STREAM_END; Z_SYNC_FLUSH leaves the stream open at a
  // byte boundary and returns Z_OK.
  const int result = ::deflate(&stream, finish ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked after deflateEnd so the stream is freed on both paths; leftover input means the output
  // buffer filled first.
  if (result != (finish ? Z_STREAM_END : Z_OK) || stream.avail_in != 0) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

// 16 + MAX_WBITS gives a gzip header and trailer, plain MAX_WBITS the zlib wrapper, and -MAX_WBITS
// bare deflate.
std::string gzip(std::string_view data, int level) { return zlib_compress(data, 16 + MAX_WBITS, level); }
// finish is false, so the member is flushed but never closed and no gzip trailer is written.
std::string gzip_begun(std::string_view data) { return zlib_compress(data, 16 + MAX_WBITS, 9, false); }
std::string deflate(std::string_view data, int level) { return zlib_compress(data, MAX_WBITS, level); }
std::string raw_deflate(std::string_view data, int level) { return zlib_compress(data, -MAX_WBITS, level); }

std::string brotli(std::string_view data, int quality, int window_bits) {
  // BrotliEncoderCompress reads size as the room available and writes back the bytes used, which
  // resize keeps.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("BrotliEncoderCompress failed");
  }
  out.resize(size);
  return out;
}

std::string zstd(std::string_view data, int level, int window_log) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  // A window log of 0 leaves the window to the level's choice.
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  const std::size_t n = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2 failed");
  out.resize(n);
  return out;
}

std::string zstd_streamed(std::string_view data, int level, int window_log) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  // Adds a 4-byte content checksum at the end of the frame.
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out;
  std::string piece(ZSTD_CStreamOutSize(), '\0');
  // Taken in as it would come, not all at once at the end, where the encoder would know its size.
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (bool ended = false; !ended;) {
    ZSTD_outBuffer o{piece.data(), piece.size(), 0};
    // ZSTD_e_continue is used while input remains, then ZSTD_e_end is repeated until the frame is
    // flushed; with empty input the first call is already ZSTD_e_end.
    const ZSTD_EndDirective directive = in.pos < in.size ? ZSTD_e_continue : ZSTD_e_end;
    const std::size_t left = ZSTD_compressStream2(context, &o, &in, directive);
    // Under ZSTD_e_end a return of 0 means nothing is left to flush and the frame is complete.
    ended = directive == ZSTD_e_end && left == 0;
    if (ZSTD_isError(left)) {
      ZSTD_freeCCtx(context);
      throw std::runtime_error("ZSTD_compressStream2 failed");
    }
    out.append(piece.data(), o.pos);
  }
  ZSTD_freeCCtx(context);
  return out;
}

}  // namespace vantor::server::testing
