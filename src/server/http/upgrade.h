// A connection handed over by Reply::take_over (WebSocket upgrades).
#pragma once

#include "server/http/body_budget.h"
#include "server/http/reply.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>

namespace vantor::server::http {

struct Upgraded {
  boost::beast::tcp_stream stream;  // no time limit is running on it
  boost::beast::flat_buffer buffer;  // bytes the client sent after the request head
  boost::beast::http::request<boost::beast::http::empty_body> head;
  // The connection's place under the server's limit of open connections, given up when the last
  // copy is dropped: an upgraded connection counts as long as it is open.
  std::shared_ptr<void> place;
  // The process-wide budget of body memory, on which what the new protocol holds of the client's
  // input draws (none: unlimited).
  BodyBudget* body_budget = nullptr;
};

}  // namespace vantor::server::http
