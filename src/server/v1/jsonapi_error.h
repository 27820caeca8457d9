// The JSON:API-style error document of validation errors, and send_errors, which answers with it.
#pragma once

#include "server/error.h"

#include <optional>
#include <string_view>

namespace vantor::server::v1 {

inline constexpr std::string_view kInvalidStatusCode = "invalid status code";

// The HTTP status named by an error object's status text: exactly three ASCII digits, the first
// 1-9 (100..999), nothing trimmed. Statuses that cannot carry a body in HTTP/1.1 (1xx, 204, 304)
// count as invalid too: sending the document with them would corrupt the connection.
std::optional<unsigned> error_document_status(std::string_view status_text);

}  // namespace vantor::server::v1
