/*
 * Turns a failed read or write's error code into the reason a connection logs as it closes: its
 * own time limit, the client going away, or any other socket error.
 */
#include "server/http/close_reason.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace vantor::server::http::detail {

CloseReason socket_failure(const boost::system::error_code& ec, std::string_view on_timeout) {
  namespace asio = boost::asio;
  // A timeout keeps no error code; the caller's text already names which time limit ran out.
  if (ec == boost::beast::error::timeout) return {on_timeout, {}};
  // End of stream, a reset or a broken pipe all count as the client leaving, and keep their code
  // for the log.
  if (ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return {"closed by the client", ec};
  }
  return {"socket error", ec};
}

}  // namespace vantor::server::http::detail
