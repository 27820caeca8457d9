/*
 * Reads configuration from the environment, parses the port text and hides a URL's password before
 * it is logged.
 */
#include "server/startup.h"

#include "codec/utf8.h"

#include <cstdlib>

namespace vantor::server {

std::string env_text(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 falls back silently, the same as an absent one.
  if (value == nullptr || !codec::is_utf8(value)) return std::string(fallback);
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the running value never exceeds 65535 * 10 + 9 and cannot wrap;
    // "65536" fails on its last digit, and "00080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string redact_password(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority_begin = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(url);
  std::string redacted(url.substr(0, authority_begin + colon + 1));
  redacted += "***";
  redacted += url.substr(authority_begin + at);
  return redacted;
}

}  // namespace vantor::server
