/*
 * Maps status codes to HTTP statuses, and builds a TonicError's reply and its debug text from the
 * status it holds.
 */
#include "server/error.h"

namespace vantor::server {

unsigned http_status_for(protocol::StatusCode code) {
  using protocol::StatusCode;
  switch (code) {
    case StatusCode::Ok: return 200;
    case StatusCode::InvalidArgument: return 400;
    case StatusCode::DeadlineExceeded: return 408;
    case StatusCode::NotFound: return 404;
    case StatusCode::PermissionDenied: return 403;
    case StatusCode::FailedPrecondition: return 412;
    case StatusCode::OutOfRange: return 416;
    case StatusCode::Unavailable: return 503;
    case StatusCode::Unauthenticated: return 401;
    // Every code without its own case answers 500, whatever its value.
    default: return 500;
  }
}

http::Reply TonicError::error_response() const {
  // The reply's status comes from status_code(), and its body is the status message as it stands.
  return http::Reply(status_code(), status_.message);
}

std::string TonicError::debug() const {
  return "TonicError { " + protocol::debug_string(status_) + " }";
}

}  // namespace vantor::server
