/*
 * Takes the caller's credential from the authorization header and admits it only if every byte is
 * TAB or printable ASCII.
 */
#include "server/v1/authorize.h"

namespace vantor::server::v1 {

bool is_header_text(std::string_view value) {
  // unsigned char keeps bytes from 0x80 up positive, so they fail the upper bound.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

Result<std::string> header_text(std::string_view value) {
  if (!is_header_text(value)) return TonicError(grpc::StatusCode::kInternal, std::string(kHeaderNotText));
  return std::string(value);
}

Result<std::string> authorize(const http::Request& request) {
  auto value = request.header("authorization");
  if (!value) return TonicError(grpc::StatusCode::kUnauthenticated, std::string(kAuthorizationRequired));
  return header_text(*value);
}

}  // namespace vantor::server::v1
