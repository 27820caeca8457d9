/*
 * Reads a request target's query into ordered name/value pairs. The text after the first '?' is
 * split at '&' and then at '=', and each side is decoded on its own. The pairs can then be
 * searched by name, and a list value can be cut at its commas.
 */
#include "server/http/extract/query.h"

#include "codec/percent.h"
#include "codec/utf8.h"

namespace vantor::server::http::extract {

std::string_view query_of(std::string_view target, bool skip_second_question_mark) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  std::string_view query = target.substr(mark + 1);
  if (skip_second_question_mark && !query.empty() && query.front() == '?') query.remove_prefix(1);
  return query;
}

namespace {

// Percent-decodes; keeps the text as written when the result would not be UTF-8.
std::string decode_component(std::string_view text) {
  std::string decoded = codec::percent_decode(text, codec::kDecodeEverything);
  // Falls back to the whole text as written rather than a partial decode, so "%FF" stays "%FF".
  if (!codec::is_utf8(decoded)) return std::string(text);
  return decoded;
}

}  // namespace

std::vector<QueryPair> parse_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A piece with an empty name gives no pair; what follows its '=' is read as the next piece.
    while (!piece.empty() && piece.front() == '=') piece.remove_prefix(1);
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.push_back({decode_component(piece), {}});
    } else {
      pairs.push_back({decode_component(piece.substr(0, eq)), decode_component(piece.substr(eq + 1))});
    }
  }
  return pairs;
}

const std::string* first_value(const std::vector<QueryPair>& pairs, std::string_view name) {
  for (const auto& pair : pairs) {
    if (pair.name == name) return &pair.value;
  }
  return nullptr;
}

std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> items;
  for (;;) {
    const auto comma = value.find(',');
    // A trailing comma still yields an empty last item: "a," gives {"a", ""}.
    items.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace vantor::server::http::extract
