// Content-Type values from outside: the media-type reader never fails, and what it takes for JSON
// has a "json" subtype or a "+json" suffix before any parameter. The same bytes as a stored file
// name: its Content-Disposition reads back as that name, with no parameter the name added.
#include "server/http/content_disposition.h"
#include "server/http/body/media_type.h"
#include "server/http/head_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace http = vantor::server::http;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void check_disposition(std::string_view name) {
  if (!http::is_field_value(name)) return;  // refused by the download
  const std::string value = http::attachment_disposition(name);
  if (!http::is_field_value(value)) std::abort();
  const auto parsed = http::body::parse_parameterized(value, false);
  if (!parsed || parsed->type != "attachment" || parsed->parameters.empty()) std::abort();
  if (parsed->parameters[0].name != "filename" || parsed->parameters[0].value != name) std::abort();
  const bool beyond_ascii =
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; });
  if (parsed->parameters.size() != (beyond_ascii ? 2U : 1U)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  check_disposition(value);
  if (!http::body::is_json_media_type(value)) return 0;
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.size() < 6) std::abort();
  std::string_view end = type.substr(type.size() - 4);
  if (lower(end[0]) != 'j' || lower(end[1]) != 's' || lower(end[2]) != 'o' || lower(end[3]) != 'n') std::abort();
  const char before = type[type.size() - 5];
  if (before != '/' && before != '+') std::abort();
  return 0;
}
