// URL parsing, resolution and serialization by the WHATWG URL Standard (UTF-8 only, no setters):
// what browsers do with a URL, which is what a redirect target built from configuration must follow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::text {

// Why a text is not a URL. The names follow the texts that error_text() gives.
enum class UrlError {
  kEmptyHost,
  kInvalidInternationalDomainName,
  kInvalidPortNumber,
  kInvalidIpv4Address,
  kInvalidIpv6Address,
  kInvalidDomainCharacter,
  kRelativeUrlWithoutBase,
  kRelativeUrlWithCannotBeABaseBase,
};

// The error's message, as clients get it: "empty host", "invalid port number", ...
std::string_view error_text(UrlError error);

// A parsed URL. Every component is held in its serialized, percent-encoded form.
struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  // The host as serialized: a domain in ASCII, dotted-decimal IPv4, "[...]" IPv6, an opaque host of
  // a non-special scheme, or "" (file URLs, non-special "scheme://"). Unset: the URL has no host.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;  // unset when absent or the scheme's default port
  // "mailto:x" and other URLs whose text after the scheme does not start with '/' have an opaque
  // path, kept as written; the others have a list of path segments.
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;  // http, https, ws, wss, ftp or file
  bool operator==(const Url&) const = default;
};

using UrlParse = std::variant<Url, UrlError>;

// The basic URL parser. Without a base, `input` must be an absolute URL; with one, `input` may also
// be a relative reference resolved against it. Text that is not UTF-8 is read with each invalid
// sequence replaced by U+FFFD. Never throws on any input.
UrlParse parse_url(std::string_view input, const Url* base = nullptr);

std::string serialize(const Url& url);

// application/x-www-form-urlencoded serialization of one name or value: ASCII letters, digits and
// "*-._" stay, a space becomes '+', every other byte becomes "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

// Appends the pair name=value, both form-encoded, to the query (after a '&' when the query is not
// empty). What the query already holds is kept as it is.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

}  // namespace vantor::text
