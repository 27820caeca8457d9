// What a handler answers: a status, an optional content type, a body (whole, or streamed piece by
// piece) and further headers; or a hand-over of the connection (protocol upgrades).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::server::http {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// A body produced while it is being sent (downloads). The connection asks for the next piece after
// the previous one has been written, so a slow client holds the producer back.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; an empty optional at the end of the body; Failed ends the connection without
  // finishing the body (the client sees a truncated reply).
  struct Piece {
    std::string data;
    bool failed = false;
  };
  virtual boost::asio::awaitable<std::optional<Piece>> next() = 0;
};

// The connection taken over by an upgrade handler: its socket, the bytes already read after the
// request head, and the head itself. Defined in http/upgrade.h (Beast types).
struct Upgraded;
using UpgradeHandler = std::function<boost::asio::awaitable<void>(Upgraded)>;

struct Reply {
  unsigned status = 200;
  std::string content_type;  // no Content-Type header when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, in this order

  // When set, the body comes from here instead of `body`: with a Content-Length when
  // stream_length is known, else chunked.
  std::unique_ptr<BodyStream> stream;
  std::optional<std::uint64_t> stream_length;

  // When set, nothing is written: the connection is handed over to this handler, which answers
  // the request itself (a WebSocket handshake writes its own 101 or refusal).
  UpgradeHandler upgrade;

  // The connection closes after this reply: a refusal that leaves the request's body unread and
  // must not wait for it (a client too slow, or no memory left for the body).
  bool close_connection = false;

  Reply() = default;
  explicit Reply(unsigned status_code) : status(status_code) {}
  Reply(unsigned status_code, std::string body_text, std::string_view type = {})
      : status(status_code), content_type(type), body(std::move(body_text)) {}

  static Reply empty(unsigned status_code) { return Reply(status_code); }
  static Reply json(unsigned status_code, std::string body_text) {
    return Reply(status_code, std::move(body_text), kJsonContentType);
  }
  static Reply text(unsigned status_code, std::string body_text) {
    return Reply(status_code, std::move(body_text), kTextContentType);
  }
  static Reply streamed(unsigned status_code, std::unique_ptr<BodyStream> body_stream,
                        std::optional<std::uint64_t> length, std::string_view type = {}) {
    Reply reply(status_code, {}, type);
    reply.stream = std::move(body_stream);
    reply.stream_length = length;
    return reply;
  }
  static Reply take_over(UpgradeHandler handler) {
    Reply reply(101);
    reply.upgrade = std::move(handler);
    return reply;
  }

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// The reply of a request that matches no route (also the answer of a route whose handler does not
// exist yet): 404 with an empty body.
inline Reply not_found() { return Reply::empty(404); }

}  // namespace vantor::server::http
