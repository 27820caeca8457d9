// Content-Type values from outside: the media-type reader never fails, and what it takes for JSON
// has a "json" subtype or a "+json" suffix before any parameter.
#include "server/http/media_type.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace http = vantor::server::http;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  if (!http::is_json_media_type(value)) return 0;
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.size() < 6) std::abort();
  std::string_view end = type.substr(type.size() - 4);
  if (lower(end[0]) != 'j' || lower(end[1]) != 's' || lower(end[2]) != 'o' || lower(end[3]) != 'n') std::abort();
  const char before = type[type.size() - 5];
  if (before != '/' && before != '+') std::abort();
  return 0;
}
