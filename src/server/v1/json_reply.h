// Replies that carry a JSON document.
#pragma once

#include "codec/json_writer.h"
#include "server/http/reply.h"

#include <string>
#include <utility>

namespace vantor::server::v1 {

// 500, plain text: "Json serialize error: " and the writer's message.
http::Reply serialize_error(const codec::json::WriteError& error);

// `status` with "application/json" and the compact document that write(body) appends; when the
// writer fails, serialize_error.
template <class Write>
http::Reply json_reply(unsigned status, Write&& write) {
  std::string body;
  if (codec::json::WriteResult error = std::forward<Write>(write)(body)) {
    return serialize_error(*error);
  }
  return http::Reply::json(status, std::move(body));
}

}  // namespace vantor::server::v1
