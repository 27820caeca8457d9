/*
 * Builds the 500 plain-text reply for a failed JSON write, putting kSerializeErrorPrefix before
 * the writer's message.
 */
#include "server/v1/json_reply.h"

namespace vantor::server::v1 {

http::Reply serialize_error(const codec::json::WriteError& error) {
  std::string body(codec::json::kSerializeErrorPrefix);
  body += error.text;
  return http::Reply::text(500, std::move(body));
}

}  // namespace vantor::server::v1
