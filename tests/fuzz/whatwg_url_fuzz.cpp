// Parses the input as an absolute URL, and the text after its first '\n' against the text before it
// as a base. Every URL parsed must serialize to text that parses back to the same URL and the same
// text, and must not crash or hang on the way.
#include "text/whatwg_url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

namespace {

using vantor::text::parse_url;
using vantor::text::serialize;
using vantor::text::Url;
using vantor::text::UrlParse;

void check_round_trip(const UrlParse& parsed) {
  const auto* url = std::get_if<Url>(&parsed);
  if (url == nullptr) return;
  const std::string text = serialize(*url);
  const UrlParse again = parse_url(text);
  const auto* reread = std::get_if<Url>(&again);
  if (reread == nullptr || !(*reread == *url) || serialize(*reread) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip(parse_url(input));

  const auto newline = input.find('\n');
  if (newline != std::string_view::npos) {
    const UrlParse base = parse_url(input.substr(0, newline));
    if (const auto* base_url = std::get_if<Url>(&base)) {
      check_round_trip(parse_url(input.substr(newline + 1), base_url));
    }
  }
  (void)vantor::text::form_urlencode(input);
  return 0;
}
