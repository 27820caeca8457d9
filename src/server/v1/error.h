// TonicError: the error with which a handler fails. It carries one gRPC status, from a user service
// call or made by the server for a failure of its own, and answers with the HTTP status mapped from
// the gRPC code and the status message as a bare body (no content type).
#pragma once

#include "grpc/status.h"
#include "server/http/reply.h"

#include <string>
#include <utility>
#include <variant>

namespace vantor::server::v1 {

// The HTTP status for a gRPC code: nine codes have their own, every other code (also one outside
// 0..16) gives 500.
unsigned http_status_for(grpc::StatusCode code);

class TonicError {
 public:
  explicit TonicError(grpc::Status status) : status_(std::move(status)) {}
  TonicError(grpc::StatusCode code, std::string message) : status_(code, std::move(message)) {}

  const grpc::Status& status() const { return status_; }
  grpc::StatusCode code() const { return status_.code; }
  const std::string& message() const { return status_.message; }

  unsigned status_code() const { return http_status_for(status_.code); }
  // The mapped status with a copy of the message as the body; no header is added (the status's
  // metadata and details are not sent) but Retry-After, for a refusal that passes with time.
  http::Reply error_response() const;
  // "TonicError { status: NotFound (5), message: \"...\" }"
  std::string debug() const;

 private:
  grpc::Status status_;
};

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

// The one bridge from a failed user service call to a handler's error: its status, unchanged.
template <class T>
TonicError call_error(grpc::Result<T>&& failed) {
  return TonicError(std::move(failed).status());
}

}  // namespace vantor::server::v1
