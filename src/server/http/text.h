// Small text helpers of the HTTP layer: percent-decoding and UTF-8 checks of request text.
#pragma once

#include "protocol/percent.h"

#include <string>
#include <string_view>

namespace vantor::server::http {

// Percent-decoding (see protocol/percent.h).
using protocol::percent_decode;
using protocol::percent_decode_into;

bool is_utf8(std::string_view bytes);

// Replaces every maximal invalid UTF-8 subsequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vantor::server::http
