// A Request parsed from raw HTTP text, for tests of code that reads requests (no socket).
#pragma once

#include "server/http/app.h"
#include "server/http/exchange.h"
#include "server/http/request.h"

#include <memory>
#include <string>
#include <string_view>

namespace vantor::server::testing {

class RawRequest {
 public:
  // `raw` is a head ("GET / HTTP/1.1\r\n...\r\n\r\n") optionally followed by its body; throws
  // std::invalid_argument when the head does not parse.
  explicit RawRequest(std::string raw, const http::App* app = nullptr);
  ~RawRequest();

  http::Request& request() { return request_; }
  http::detail::Exchange& exchange() { return exchange_; }

 private:
  class Body;
  std::string raw_;
  http::detail::RequestParser parser_;
  std::unique_ptr<Body> body_;
  http::detail::Exchange exchange_;
  http::Request request_{exchange_};
};

}  // namespace vantor::server::testing
