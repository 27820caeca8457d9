// TonicError: the error with which a handler fails. It carries one gRPC status, from a user service
// call or made by the server for a failure of its own, and answers with the HTTP status mapped from
// the gRPC code and the status message as a bare body (no content type).
#pragma once

#include "server/http/reply.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantor::server {

// gRPC status codes.
enum class GrpcCode : std::uint32_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// The HTTP status for a gRPC code: nine codes have their own, every other code (also one outside
// 0..16) gives 500.
unsigned http_status_for(GrpcCode code);

class TonicError {
 public:
  TonicError(GrpcCode code, std::string message) : code_(code), message_(std::move(message)) {}

  GrpcCode code() const { return code_; }
  const std::string& message() const { return message_; }

  unsigned status_code() const { return http_status_for(code_); }
  // The mapped status with a copy of the message as the body; no header is added.
  http::Reply error_response() const;
  // "TonicError { status: Status { code: NotFound, message: \"...\" } }"
  std::string debug() const;

 private:
  GrpcCode code_;
  std::string message_;
};

std::string_view code_name(GrpcCode code);  // "Ok", "Cancelled", ..., "Unauthenticated"

// A value, or the TonicError that takes its place.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
  Result(TonicError error) : value_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return value_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return *std::get_if<0>(&value_); }
  const T& operator*() const& { return *std::get_if<0>(&value_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&value_)); }
  T* operator->() { return std::get_if<0>(&value_); }
  const T* operator->() const { return std::get_if<0>(&value_); }

  TonicError& error() & { return *std::get_if<1>(&value_); }
  const TonicError& error() const& { return *std::get_if<1>(&value_); }
  TonicError&& error() && { return std::move(*std::get_if<1>(&value_)); }

 private:
  std::variant<T, TonicError> value_;
};

// What a handler returns: its reply, or the error to answer instead.
using HandlerResult = Result<http::Reply>;

}  // namespace vantor::server
