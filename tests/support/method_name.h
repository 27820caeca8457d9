// The name of a route's method as a request line writes it, for tests and tools that list routes.
#pragma once

#include "server/http/request.h"

#include <string_view>

namespace vantor::server {

inline std::string_view method_name(http::Method m) {
  switch (m) {
    case http::Method::kGet: return "GET";
    case http::Method::kPost: return "POST";
    case http::Method::kPut: return "PUT";
    case http::Method::kDelete: return "DELETE";
    case http::Method::kOther: return "OTHER";
  }
  return "?";
}

}  // namespace vantor::server
