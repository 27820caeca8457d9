#include "server/v1/jsonapi_error.h"

#include "server/http/reply_head.h"

namespace vantor::server::v1 {

std::optional<unsigned> error_document_status(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  if (text[0] < '1' || text[0] > '9') return std::nullopt;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned status = static_cast<unsigned>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
  if (!http::status_allows_body(status)) return std::nullopt;
  return status;
}

}  // namespace vantor::server::v1
