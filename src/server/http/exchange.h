// The connection's side of one request, behind http::Request. Only the HTTP layer includes this
// (it brings in Beast).
#pragma once

#include "server/http/app.h"
#include "server/http/request.h"
#include "server/http/router.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace vantor::server::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Where the body's bytes come from: the connection, or a fixed text in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyRead> read(std::span<char> into) = 0;
};

struct Exchange {
  RequestParser* parser = nullptr;  // the head has been read
  std::string_view path;
  std::optional<std::string_view> query;
  std::string_view match_path;  // the path as the router matched it (see router.h); captures point into it
  Captures captures;
  const App* app = nullptr;
  BodySource* body = nullptr;

  // Splits the target into path and query.
  void split_target();
};

}  // namespace vantor::server::http::detail
