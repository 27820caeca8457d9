// Why a connection ends. Internal to the HTTP layer.
#pragma once

#include <boost/system/error_code.hpp>

#include <optional>
#include <string_view>

namespace vantor::server::http::detail {

// A fixed text and, when a socket operation failed, its error. Every step that can end a
// connection returns one (nullopt: carry on); the connection logs the one that ended it, once, at
// debug level, so that a connection cut by a time limit, a size limit or a reset leaves a trace.
struct CloseReason {
  std::string_view cause;
  boost::system::error_code error{};
};
using Closing = std::optional<CloseReason>;

// A failed read or write: a time limit (`on_timeout`), the peer going away, or another socket
// error.
CloseReason socket_failure(const boost::system::error_code& ec, std::string_view on_timeout);

}  // namespace vantor::server::http::detail
