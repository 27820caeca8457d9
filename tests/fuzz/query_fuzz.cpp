// Query strings from outside: the pair reader and the list splitter never fail, and give back no
// more text than they were given.
#include "server/http/extract/query.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace http = vantor::server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  for (bool skip : {false, true}) {
    std::string_view query = http::extract::query_of(target, skip);
    if (query.size() > target.size()) std::abort();
    std::size_t total = 0;
    const auto pairs = http::extract::parse_query(query);
    for (const auto& pair : pairs) {
      if (pair.name.empty()) std::abort();
      total += pair.name.size() + pair.value.size();
    }
    if (!pairs.empty() && http::extract::first_value(pairs, pairs.back().name) == nullptr) std::abort();
    if (total > query.size()) std::abort();
  }
  std::size_t commas = 0;
  for (char c : target) commas += c == ',' ? 1 : 0;
  if (http::extract::split_list(target).size() != commas + 1) std::abort();
  return 0;
}
