/*
 * Takes the authorization header's value as the caller's credential: a missing header answers
 * Unauthenticated, and any byte other than tab or printable ASCII answers Internal.
 */
#include "server/authorize.h"

namespace vantor::server {

Result<std::string> authorize(const http::Request& request) {
  auto value = request.header("authorization");
  if (!value) return TonicError(protocol::StatusCode::Unauthenticated, std::string(kAuthorizationRequired));
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) {
      return TonicError(protocol::StatusCode::Internal, std::string(kHeaderNotText));
    }
  }
  return std::string(*value);
}

}  // namespace vantor::server
