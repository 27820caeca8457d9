/*
 * Parses a request head from a string in the constructor and wires the parser, app and a Body
 * source into an Exchange, so the Request reads as if it came from a socket. Body hands the parser
 * the rest of the text on demand. Each read points the parser's body buffer at the caller's span
 * and puts text until the span is full, the message is done or the text runs out.
 */
#include "raw_request.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vantor::server::testing {

// Feeds the rest of the raw text to the parser.
class RawRequest::Body : public http::detail::BodySource {
 public:
  Body(http::detail::RequestParser& parser, std::string_view rest) : parser_(parser), rest_(rest) {}

  boost::asio::awaitable<http::BodyRead> read(std::span<char> into) override {
    auto& body = parser_.get().body();
    body.data = into.data();
    body.size = into.size();
    boost::system::error_code ec;
    while (!parser_.is_done() && body.size > 0 && !rest_.empty()) {
      std::size_t used = parser_.put(boost::asio::buffer(rest_.data(), rest_.size()), ec);
      // need_buffer only means the parser wants more input or room, not that the message is
      // malformed.
      if (ec == boost::beast::http::error::need_buffer) ec = {};
      if (ec) co_return http::BodyRead{0, http::BodyError::kMalformed};
      rest_.remove_prefix(used);
      // A put that takes nothing would loop for ever, so the loop stops and reports what the span
      // holds.
      if (used == 0) break;
    }
    // The parser lowers body.size as it writes, so the difference is the bytes delivered.
    std::size_t got = into.size() - body.size;
    // No bytes and no end of message means the text ran out mid-body, which is reported like a
    // closed connection.
    if (got == 0 && !parser_.is_done()) co_return http::BodyRead{0, http::BodyError::kClosed};
    co_return http::BodyRead{got, http::BodyError::kNone};
  }

  // The rest of the text has arrived, all of it.
  boost::asio::awaitable<http::BodyRead> arrival() override {
    if (parser_.is_done()) co_return http::BodyRead{};
    if (rest_.empty()) co_return http::BodyRead{0, http::BodyError::kClosed};
    co_return http::BodyRead{rest_.size(), http::BodyError::kNone};
  }

 private:
  http::detail::RequestParser& parser_;
  std::string_view rest_;
};

RawRequest::RawRequest(std::string raw, const http::App* app) : raw_(std::move(raw)) {
  parser_.header_limit(64 * 1024);
  parser_.body_limit(boost::none);
  // With eager off, the put below stops after the head, so used counts only head bytes and the
  // body is left for Body.
  parser_.eager(false);
  boost::system::error_code ec;
  std::size_t used = parser_.put(boost::asio::buffer(raw_), ec);
  if (ec || !parser_.is_header_done()) throw std::invalid_argument("request head does not parse");
  body_ = std::make_unique<Body>(parser_, std::string_view(raw_).substr(used));
  // The Exchange points into this object's members, so the RawRequest must outlive any use of its
  // request.
  exchange_.parser = &parser_;
  exchange_.app = app;
  exchange_.body = body_.get();
  exchange_.split_target();
}

RawRequest::~RawRequest() = default;

}  // namespace vantor::server::testing
