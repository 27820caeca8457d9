#include "server/http/head_check.h"

#include "codec/ascii.h"

#include <algorithm>
#include <cstddef>

namespace vantor::server::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr unsigned kBadRequest = 400;
constexpr unsigned kNotImplemented = 501;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

using codec::iequals;

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// A line that begins with white space continues the previous one (obs-fold). The parser joins
// such lines into one value, which a peer that does not fold would read differently.
bool has_folded_line(std::string_view raw) {
  for (std::size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] == '\n' && is_blank(raw[i + 1])) return true;
  }
  return false;
}

// The name of a transfer coding ("gzip" of "gzip;q=1"), or empty when the element is not a token
// followed by nothing or by parameters.
std::string_view coding_name(std::string_view element) {
  std::size_t n = 0;
  while (n < element.size() && codec::is_token_char(element[n])) ++n;
  std::string_view rest = trim(element.substr(n));
  if (!rest.empty() && rest.front() != ';') return {};
  return element.substr(0, n);
}

// The codings of every Transfer-Encoding field, in order: the last must be "chunked" and nothing
// may come before it, since the only coding this server removes is the chunked framing.
std::optional<unsigned> check_transfer_codings(const bhttp::fields& fields) {
  std::string_view last;
  std::size_t count = 0;
  bool unknown_before = false;
  bool malformed = false;
  auto [it, end] = fields.equal_range(bhttp::field::transfer_encoding);
  for (; it != end; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view element = trim(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (element.empty()) continue;  // empty list elements are allowed and mean nothing
      if (count > 0) {
        if (iequals(last, "chunked")) malformed = true;  // chunked applied more than once
        std::string_view before = coding_name(last);
        if (before.empty()) malformed = true;
        unknown_before = true;
      }
      last = element;
      ++count;
    }
  }
  if (count == 0 || malformed || !iequals(last, "chunked")) return kBadRequest;
  if (unknown_before) return kNotImplemented;
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> check_request_head(const bhttp::request_header<>& head, std::string_view raw) {
  if (has_folded_line(raw)) return kBadRequest;
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return kBadRequest;
  if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
  if (head.version() < 11 || head.count(bhttp::field::content_length) > 0) return kBadRequest;
  return check_transfer_codings(head);
}

bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

}  // namespace vantor::server::http
