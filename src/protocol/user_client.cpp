/*
 * Defines one UserClient operation per unary call in the generated list. Each operation names its
 * Method by service, call and the path "/service/Call", then goes through unary(), which hands
 * unary_call the channel, the interceptor, and encode and decode functions instantiated for the
 * request and reply types.
 */
#include "protocol/user_client.h"

#include "vantor/user/v1/user.pb.h"

namespace vantor::protocol {

namespace {

// The generated codec behind the call layer's type-erased encode and decode.
template <class Message>
void encode_message(const void* message, std::string& out) {
  encode(*static_cast<const Message*>(message), out);
}

template <class Message>
std::optional<std::string> decode_message(std::string_view bytes, void* message) {
  std::optional<wire::DecodeError> error;
  // A null message still decodes, into a discarded one, so malformed reply bytes fail the same
  // way; a failure comes back as the error's full text.
  if (message != nullptr) {
    error = decode(bytes, *static_cast<Message*>(message));
  } else {
    Message dropped;
    error = decode(bytes, dropped);
  }
  if (error) return error->text();
  return std::nullopt;
}

}  // namespace

template <class Reply, class Request>
boost::asio::awaitable<Result<Reply>> UserClient::unary(Method method, const Request& request) {
  Reply reply;
  // The reply lives in the coroutine frame and is filled through its pointer. The request is also
  // reached by pointer until the call completes, so it must outlive the awaitable.
  Status status = co_await unary_call(channel_, &interceptor_, method, &encode_message<Request>, &request,
                                      &decode_message<Reply>, &reply);
  if (!status.ok()) co_return std::move(status);
  co_return std::move(reply);
}

#define VANTOR_USER_CLIENT_UNARY(Call, operation, Request, Response)                                   \
  boost::asio::awaitable<Result<Response>> UserClient::operation(const Request& request) {             \
    return unary<Response>(                                                                            \
        Method{VANTOR_USER_V1_USER_SERVICE, #Call, "/" VANTOR_USER_V1_USER_SERVICE "/" #Call}, request); \
  }
VANTOR_USER_V1_USER_UNARY_CALLS(VANTOR_USER_CLIENT_UNARY)
#undef VANTOR_USER_CLIENT_UNARY

}  // namespace vantor::protocol
