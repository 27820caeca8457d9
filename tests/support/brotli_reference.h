// The brotli library's decoder, against which the server's own brotli decoder is checked (in
// tests and in the decoders' fuzz target).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::server::testing {

// What the brotli library decodes `coded` to, every byte of it taken and at most `most` bytes
// made; nullopt when it refuses it or finds it incomplete, bytes after its end, or more to make.
std::optional<std::string> brotli_decoded(std::string_view coded, std::size_t most);

}  // namespace vantor::server::testing
