/*
 * Decodes with the brotli library, handing it all the input at once and draining output through a
 * 64 KiB buffer. The loop runs until the library stops asking for room or the output passes the
 * cap. Any library refusal, leftover input or excess output yields nullopt.
 */
#include "brotli_reference.h"

#include <brotli/decode.h>

#include <cstdint>
#include <memory>

namespace vantor::server::testing {

std::optional<std::string> brotli_decoded(std::string_view coded, std::size_t most) {
  // The deleter frees the state on every return path, and null allocator arguments pick the
  // library's defaults.
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::string piece(64 * 1024, '\0');
  auto next_in = reinterpret_cast<const std::uint8_t*>(coded.data());
  std::size_t available_in = coded.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Output can overshoot `most` by up to one piece before the loop stops. With most = 10, the
  // first 64 KiB already ends it, and the final check then refuses it.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size() <= most) {
    auto next_out = reinterpret_cast<std::uint8_t*>(piece.data());
    std::size_t available_out = piece.size();
    result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(piece.data(), piece.size() - available_out);
  }
  // A result of needing more input means the stream was cut short, and unconsumed input means
  // bytes followed the stream's end.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || out.size() > most) return std::nullopt;
  return out;
}

}  // namespace vantor::server::testing
