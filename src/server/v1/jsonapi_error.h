// The JSON:API-style error document of validation errors, and send_errors, which answers with it.
#pragma once

#include "codec/json_writer.h"
#include "server/v1/error.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <optional>
#include <string>
#include <string_view>

namespace vantor::user::v1 {
class ErrorObject;
}

namespace vantor::server::v1 {

inline constexpr std::string_view kInvalidStatusCode = "invalid status code";

using ErrorList = google::protobuf::RepeatedPtrField<user::v1::ErrorObject>;

// {"errors":[<error object>,...]}, in the order given.
struct Errors {
  const ErrorList& errors;
};
[[nodiscard]] codec::json::WriteResult write_json(const Errors& document, std::string& out);

// The HTTP status named by an error object's status text: exactly three ASCII digits, the first
// 1-9 (100..999), nothing trimmed. Statuses that cannot carry a body in HTTP/1.1 (1xx, 204, 304)
// count as invalid too: sending the document with them would corrupt the connection.
std::optional<unsigned> error_document_status(std::string_view status_text);

// Answers a Validate call's errors: the first error's status with the Errors document
// ("application/json"); a status text that names no usable status (or an empty list) fails with
// InvalidArgument "invalid status code" (400), and the list is not sent.
HandlerResult send_errors(const ErrorList& errors);

}  // namespace vantor::server::v1
