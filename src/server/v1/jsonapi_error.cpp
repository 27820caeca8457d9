/*
 * Turns an error list into a JSON:API "errors" reply whose HTTP status comes from the first
 * error's status text.
 */
#include "server/v1/jsonapi_error.h"

#include "server/http/reply_head.h"
#include "server/v1/json_reply.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1 {

codec::json::WriteResult write_json(const Errors& document, std::string& out) {
  return codec::json::write_document(out, "errors", document.errors);
}

// Accepts exactly three digits with a nonzero first digit. For example, "404" gives 4*100+0*10+4 =
// 404, while "099", "20a" and "4040" give nullopt, as does any status that may not carry a body.
std::optional<unsigned> error_document_status(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  if (text[0] < '1' || text[0] > '9') return std::nullopt;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto status = static_cast<unsigned>((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0'));
  if (!http::status_allows_body(status)) return std::nullopt;
  return status;
}

// Only the first error picks the status. An empty list or an unusable status answers
// InvalidArgument with kInvalidStatusCode instead of a document.
HandlerResult send_errors(const ErrorList& errors) {
  std::optional<unsigned> status;
  if (!errors.empty()) status = error_document_status(errors.Get(0).status());
  if (!status) return TonicError(grpc::StatusCode::kInvalidArgument, std::string(kInvalidStatusCode));
  return json_reply(*status, [&](std::string& out) { return write_json(Errors{errors}, out); });
}

}  // namespace vantor::server::v1
