// Request paths from outside: the partial percent-decoding, scope and route matching with "{id}"
// captures, and the escaping of captured text for log lines. The first byte picks the method.
#include "server/http/router.h"
#include "log/log.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using vantor::server::http::Method;
using vantor::server::http::Scope;

// Builds the table once, through a function-local static, so every input meets the same scope. The
// handlers are null because only matching is exercised. "/teams" shares "/{id}" across methods and
// adds "/{id}/metricsStream", so both the method and the path depth decide the match.
const Scope& routes() {
  static const Scope scope = [] {
    Scope v1("/v1");
    v1.mount(Scope("/teams")
                   .route("/{id}", "delete", Method::kDelete, nullptr)
                   .route("", "get_many", Method::kGet, nullptr)
                   .route("/{id}", "get_single", Method::kGet, nullptr)
                   .route("", "post", Method::kPost, nullptr)
                   .route("/{id}", "put", Method::kPut, nullptr)
                   .route("/{id}/metricsStream", "get_ws", Method::kGet, nullptr));
    v1.mount(Scope("/roles").route("", "put", Method::kPut, nullptr));
    v1.mount(Scope("/health").route("", "get", Method::kGet, nullptr));
    return v1;
  }();
  return scope;
}

// Refuses any C0 control byte and DEL; bytes from 0x80 up pass.
bool line_safe(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The remainder always falls in 0–4, so every first byte maps to one of five Method values; 7
  // and 2 give the same one.
  auto method = static_cast<Method>(data[0] % 5);
  std::string_view path(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string decoded;
  vantor::server::http::decode_path_for_matching(path, decoded);
  // Decoding may shrink the path but must never lengthen it. For example, a three-byte escape
  // decoded to one byte leaves the path two bytes shorter.
  if (decoded.size() > path.size()) std::abort();

  vantor::server::http::Captures captures;
  if (routes().match(decoded, method, captures) != nullptr) {
    // Each capture must be a non-empty single segment, and escaping it for a log line must leave
    // no control byte.
    for (std::size_t i = 0; i < captures.count; ++i) {
      std::string_view id = captures.values[i];
      if (id.empty() || id.find('/') != std::string_view::npos) std::abort();
      if (!line_safe(vantor::log::escaped(id))) std::abort();
    }
  }
  // The raw path is checked too, since it may hold bytes that decoding or matching never passed
  // on.
  if (!line_safe(vantor::log::escaped(path))) std::abort();
  return 0;
}
