// Request heads from outside: the HTTP parser, then the framing and Host checks. Whatever the
// checks let through must have one way to find the body's end and exactly one Host (HTTP/1.1).
#include "server/http/head_check.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.eager(false);
  parser.header_limit(16 * 1024);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auto& head = parser.get().base();
  const auto refusal = vantor::server::http::check_request_head(head, raw.substr(0, used));
  if (refusal && *refusal != 400 && *refusal != 501) std::abort();
  if (refusal) return 0;
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (head.version() >= 11 && hosts == 0)) std::abort();
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    // Only a plain chunked framing passes, never beside a length and never in HTTP/1.0.
    if (!parser.chunked() || head.count(bhttp::field::content_length) > 0 || head.version() < 11) {
      std::abort();
    }
  }
  return 0;
}
