/*
 * Maps a gRPC code to its HTTP status and builds a TonicError's reply from that status and its
 * message; an unlisted code such as kInternal answers 500.
 */
#include "server/v1/error.h"

namespace vantor::server::v1 {

unsigned http_status_for(grpc::StatusCode code) {
  using grpc::StatusCode;
  switch (code) {
    case StatusCode::kOk: return 200;
    case StatusCode::kInvalidArgument: return 400;
    case StatusCode::kDeadlineExceeded: return 408;
    case StatusCode::kNotFound: return 404;
    case StatusCode::kPermissionDenied: return 403;
    case StatusCode::kFailedPrecondition: return 412;
    case StatusCode::kOutOfRange: return 416;
    case StatusCode::kUnavailable: return 503;
    case StatusCode::kUnauthenticated: return 401;
    default: return 500;
  }
}

http::Reply TonicError::error_response() const {
  http::Reply reply(status_code(), status_.message);
  // The header is added only when the status carries a retry delay; its value is the delay's count
  // as decimal text.
  if (status_.retry_after) reply.header("Retry-After", std::to_string(status_.retry_after->count()));
  return reply;
}

std::string TonicError::debug() const {
  return "TonicError { " + grpc::debug_string(status_) + " }";
}

}  // namespace vantor::server::v1
