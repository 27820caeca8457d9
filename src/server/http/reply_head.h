// The status line and header fields of a reply, written by hand: one buffer, no per-field
// allocation, and no handler text can break the framing.
#pragma once

#include "server/http/reply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantor::server::http {

// The reason phrase of a registered status code; empty for any other (the status line then ends
// with "<code> ", which HTTP/1.1 allows).
std::string_view reason_phrase(unsigned status);

// 1xx, 204 and 304 replies carry no body and no Content-Length.
bool status_allows_body(unsigned status);

struct HeadFraming {
  bool keep_alive = true;
  bool http10_client = false;                  // say "Connection: keep-alive" when keeping it open
  std::optional<std::uint64_t> content_length;  // nullopt: chunked (only when the body is streamed)
  // Without a length, the body is sent as it is and ends at the close (an HTTP/1.0 client, which
  // knows no chunked coding): no Content-Length and no Transfer-Encoding.
  bool until_close = false;
};

// Appends the head (ending with the empty line) to out. Header names that are not tokens are
// dropped; CR, LF and NUL in values are replaced by spaces.
void write_head(std::string& out, const Reply& reply, const HeadFraming& framing);

}  // namespace vantor::server::http
