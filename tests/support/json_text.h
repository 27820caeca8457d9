// JSON texts that tests build in bulk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::server::testing {

// A JSON list of `count` copies of `element` (a JSON value's text).
inline std::string json_list(std::string_view element, std::size_t count) {
  std::string list = "[";
  list.reserve(2 + count * (element.size() + 1));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += element;
  }
  return list + "]";
}

}  // namespace vantor::server::testing
