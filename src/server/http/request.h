// A request as handlers see it: the head (method, target, headers), what the router captured, the
// worker's application data, and the body, read on demand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>

namespace vantor::replies {
class ReplyRoom;
}

namespace vantor::server::http {

enum class Method : std::uint8_t { kGet, kPost, kPut, kDelete, kOther };

namespace detail {
struct Exchange;
}

// Why reading the body stopped early.
enum class BodyError : std::uint8_t {
  kNone,
  kClosed,     // the client closed the connection before the end of the body
  kTimeout,    // no progress within the connection's I/O time limit
  kMalformed,  // bad chunked framing
  kIo,         // any other socket error
  kTooSlow,    // the whole body did not arrive within its time limit
};
std::string_view describe(BodyError error);

struct BodyRead {
  std::size_t size = 0;  // bytes placed in the buffer; 0 with BodyError::kNone: end of body
  BodyError error = BodyError::kNone;
};

class Request {
 public:
  explicit Request(detail::Exchange& exchange) : exchange_(&exchange) {}

  Method method() const;
  std::string_view method_name() const;
  unsigned version() const;  // 10 or 11

  // The request target as sent, and its parts: the path before the first "?", and the query after
  // it (nullopt when the target has no "?"); of an absolute-form target ("http://host/path"), the
  // parts after the authority. Nothing is decoded.
  std::string_view target() const;
  std::string_view path() const;
  std::optional<std::string_view> query() const;

  // The first field of that name (names compare without regard to case), as sent.
  std::optional<std::string_view> header(std::string_view name) const;

  // A segment the route captured ("{id}"), as matched: every percent-escape decoded except
  // "%25", "%2F" and "%2B". Empty when the route has no such capture.
  std::string_view match_info(std::string_view name) const;
  // The same capture as the client sent it, nothing decoded: the path segment at the capture's
  // place (matching decodes no "/", so the segments of both forms correspond one to one).
  std::string_view raw_match_info(std::string_view name) const;

  // The worker's application data of type T, or nullptr when none of that type is registered.
  template <class T>
  const T* app_data() const {
    return static_cast<const T*>(app_data_of(typeid(T)));
  }

  // The body. content_length() is the declared length (nullopt for chunked or no length);
  // has_body() tells whether any body bytes follow the head. read_body() reads the next bytes into
  // `into`; the first call answers a pending "Expect: 100-continue" with "100 Continue".
  // await_body() waits, as read_body() would, until bytes of the body have arrived, and reads none:
  // `size` is how many are there (framing included, so a read may take fewer), 0 at the end of the
  // body. A reader that holds memory for the bytes waits so first, and sizes what it takes by
  // what came, so that a client holds nothing for bytes it has not sent.
  std::optional<std::uint64_t> content_length() const;
  bool has_body() const;
  bool body_complete() const;
  boost::asio::awaitable<BodyRead> read_body(std::span<char> into);
  boost::asio::awaitable<BodyRead> await_body();

  // What the reply holds of the reply budget: the application's calls to the user service add
  // the room of the messages the reply is rendered from (grpc::UserClient::keep_reply_room), and
  // the writer holds it by the reply's length while the reply waits for its client.
  replies::ReplyRoom& reply_room() const;

  detail::Exchange& exchange() const { return *exchange_; }

 private:
  const void* app_data_of(const std::type_info& type) const;

  detail::Exchange* exchange_;
};

}  // namespace vantor::server::http
