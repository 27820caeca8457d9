#include "server/error.h"

#include <fmt/format.h>

namespace vantor::server {

unsigned http_status_for(GrpcCode code) {
  switch (code) {
    case GrpcCode::ok: return 200;
    case GrpcCode::invalid_argument: return 400;
    case GrpcCode::deadline_exceeded: return 408;
    case GrpcCode::not_found: return 404;
    case GrpcCode::permission_denied: return 403;
    case GrpcCode::failed_precondition: return 412;
    case GrpcCode::out_of_range: return 416;
    case GrpcCode::unavailable: return 503;
    case GrpcCode::unauthenticated: return 401;
    default: return 500;
  }
}

std::string_view code_name(GrpcCode code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",         "Unknown",          "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition", "Aborted", "OutOfRange",       "Unimplemented",   "Internal",
      "Unavailable", "DataLoss",       "Unauthenticated"};
  auto index = static_cast<std::uint32_t>(code);
  return index < std::size(kNames) ? kNames[index] : "Unknown";
}

http::Reply TonicError::error_response() const {
  return http::Reply(status_code(), message_);
}

std::string TonicError::debug() const {
  return fmt::format("TonicError {{ status: Status {{ code: {}, message: {:?} }} }}",
                     code_name(code_), message_);
}

}  // namespace vantor::server
