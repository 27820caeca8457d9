#include "server/v1/ws_common.h"

#include "codec/json_record.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace vantor::server::v1 {
namespace {

namespace asio = boost::asio;
namespace json = codec::json;
namespace ws = http::ws;
using grpc::StatusCode;

constexpr auto kAuthMsg = json::record<AuthMsg>("AuthMsg", json::member<&AuthMsg::authorization>("authorization"));

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point when) const override {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

TonicError refused(std::string why) { return TonicError(StatusCode::kInvalidArgument, std::move(why)); }

// The items up to the first text message, without a time limit (receive_bearer_token adds it).
asio::awaitable<Result<std::string>> read_token(ws::MessageStream& messages) {
  for (;;) {
    ws::Item item = co_await messages.next();
    switch (item.kind) {
      case ws::ItemKind::kText: {
        AuthMsg message;
        if (auto error = read_auth_msg(item.payload, message)) co_return refused(error->text());
        if (!message.authorization.starts_with(kBearerPrefix)) co_return refused("not a bearer token");
        co_return message.authorization.substr(kBearerPrefix.size());
      }
      case ws::ItemKind::kClose: co_return TonicError(StatusCode::kInvalidArgument, std::string());
      case ws::ItemKind::kError: co_return TonicError(StatusCode::kInternal, std::move(item.payload));
      case ws::ItemKind::kEnd: co_return refused("the connection ended before the token");
      case ws::ItemKind::kBinary:
      case ws::ItemKind::kContinuation:
      case ws::ItemKind::kPing:
      case ws::ItemKind::kPong: break;
    }
  }
}

// While the token is awaited, and only then: a text message sent in fragments is joined (during the
// relay the client's text messages are ignored, so nothing of them need be held); and the
// connection is idle, a client without credentials, which a full table of connections takes for a
// new one before any connection with a request in progress.
class AwaitingTheToken {
 public:
  explicit AwaitingTheToken(ws::MessageStream& messages) : messages_(messages) {
    messages_.join_text_messages(true);
    messages_.idle(true);
  }
  ~AwaitingTheToken() {
    messages_.idle(false);
    messages_.join_text_messages(false);
  }
  AwaitingTheToken(const AwaitingTheToken&) = delete;
  AwaitingTheToken& operator=(const AwaitingTheToken&) = delete;

 private:
  ws::MessageStream& messages_;
};

}  // namespace

const Clock& Clock::steady() {
  static const SteadyClock clock;
  return clock;
}

std::optional<json::ReadError> read_auth_msg(std::string_view text, AuthMsg& message) {
  return json::read_document(text, kAuthMsg, message);
}

asio::awaitable<Result<std::string>> receive_bearer_token(ws::MessageStream& messages, const Clock& clock,
                                                          Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const AwaitingTheToken awaiting(messages);
  // One deadline around the whole wait, armed once: a client that sends frames before its token
  // costs the decoding of each frame and no timer or cancellation per frame. Made before it is
  // awaited: GCC 12 can destroy an argument built inside a co_await expression twice.
  asio::awaitable<std::variant<Result<std::string>, std::monostate>> first =
      read_token(messages) || clock.sleep_until(deadline);
  std::variant<Result<std::string>, std::monostate> outcome = co_await std::move(first);
  if (outcome.index() == 1) co_return refused("no token in time");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vantor::server::v1
