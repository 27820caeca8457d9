/*
 * Turns the typed operations of the user service into calls of the untyped call layer. Each
 * operation passes its method, pointers to its request and reply, and the encode and decode
 * functions for those message types, then wraps the outcome in a Result. The member templates are
 * defined here and are instantiated only by the operations that the X-macros below generate from
 * the service's call lists; the server-streaming expansion also instantiates ReplyStream for each
 * reply type. Errors travel as Status values.
 */
#include "grpc/user_client.h"

#include "vantor/user/v1/user.pb.h"

namespace vantor::grpc {

namespace {

// A typed request stream as the call layer reads it: each message is kept until it is framed.
template <class Message>
class TypedRequestSource final : public RequestSource {
 public:
  // Borrows the stream, which must outlive this source; client_streaming keeps the source on its
  // own frame for the whole call.
  explicit TypedRequestSource(RequestStream<Message>& stream) : stream_(stream) {}
  boost::asio::awaitable<const void*> next() override {
    // The previous message is dropped before waiting for the next one, so at most one is held at a
    // time; a pointer handed out earlier stays valid only until this call or release().
    current_.reset();
    current_ = co_await stream_.next();
    // An empty optional from the stream is passed on as a null pointer.
    co_return current_ ? &*current_ : nullptr;
  }
  void release() override { current_.reset(); }
  MessageBody* piecewise() override { return stream_.piecewise(); }

 private:
  RequestStream<Message>& stream_;
  std::optional<Message> current_;
};

}  // namespace

template <class Message>
boost::asio::awaitable<std::optional<Result<Message>>> ReplyStream<Message>::next() {
  Message message;
  std::optional<Status> status = co_await call_.next(&decode_message<Message>, &message);
  // An empty optional from the call is passed on as is.
  if (!status) co_return std::nullopt;
  // Only a failed status may go into the Result, whose constructor asserts it is not Ok; an ok
  // status means `message` was decoded.
  if (!status->ok()) co_return Result<Message>(std::move(*status));
  co_return Result<Message>(std::move(message));
}

template <class Reply, class Request>
boost::asio::awaitable<Result<ReplyStream<Reply>>> UserClient::server_streaming(RpcMethod method,
                                                                                const Request& request) {
  Result<StreamingCall> call =
      co_await server_streaming_call(channel_, &interceptor_, method, &encode_message<Request>, &request);
  // The rvalue status() moves the Status out of the failed Result instead of copying it.
  if (!call.ok()) co_return std::move(call).status();
  co_return ReplyStream<Reply>(std::move(call).value());
}

template <class Reply, class Request>
boost::asio::awaitable<Result<Reply>> UserClient::client_streaming(RpcMethod method, RequestStream<Request>& requests) {
  Reply reply;
  // The source and the reply live on this coroutine's frame, so they outlive the awaited call that
  // reads from one and fills the other.
  TypedRequestSource<Request> source(requests);
  Status status = co_await client_streaming_call(channel_, &interceptor_, method, &encode_message<Request>, source,
                                                 &decode_message<Reply>, &reply, reply_room_);
  if (!status.ok()) co_return std::move(status);
  co_return std::move(reply);
}

template <class Reply, class Request>
boost::asio::awaitable<Result<Reply>> UserClient::unary(RpcMethod method, const Request& request) {
  Reply reply;
  Status status = co_await unary_call(channel_, &interceptor_, method, &encode_message<Request>, &request,
                                      &decode_message<Reply>, &reply, reply_room_);
  if (!status.ok()) co_return std::move(status);
  co_return std::move(reply);
}

boost::asio::awaitable<Status> UserClient::call(RpcMethod method, EncodeFn encode, const void* request,
                                                DecodeFn decode, void* reply) {
  // The awaitable from unary_call is returned without being awaited, so the caller's request and
  // reply must stay alive until it is awaited.
  return unary_call(channel_, &interceptor_, method, encode, request, decode, reply, reply_room_);
}

// The method of a call: its service, its name and its path.
#define VANTOR_USER_METHOD(Call) RpcMethod{VANTOR_USER_V1_USER_SERVICE, #Call, "/" VANTOR_USER_V1_USER_SERVICE "/" #Call}

// Defines one operation per unary call; VANTOR_USER_METHOD joins string literals, so a call named
// Ping gets the path "/" followed by the service name and "/Ping".
#define VANTOR_USER_CLIENT_UNARY(Call, operation, Request, Response)                       \
  boost::asio::awaitable<Result<Response>> UserClient::operation(const Request& request) { \
    return unary<Response>(VANTOR_USER_METHOD(Call), request);                             \
  }
// Expands to one definition for every entry of the unary call list, each instantiating unary for
// its request and response types.
VANTOR_USER_V1_USER_UNARY_CALLS(VANTOR_USER_CLIENT_UNARY)
#undef VANTOR_USER_CLIENT_UNARY

#define VANTOR_USER_CLIENT_SERVER_STREAMING(Call, operation, Request, Response)                        \
  template class ReplyStream<Response>;                                                                \
  boost::asio::awaitable<Result<ReplyStream<Response>>> UserClient::operation(const Request& request) { \
    return server_streaming<Response>(VANTOR_USER_METHOD(Call), request);                              \
  }
VANTOR_USER_V1_USER_SERVER_STREAMING_CALLS(VANTOR_USER_CLIENT_SERVER_STREAMING)
#undef VANTOR_USER_CLIENT_SERVER_STREAMING

#define VANTOR_USER_CLIENT_CLIENT_STREAMING(Call, operation, Request, Response)                     \
  boost::asio::awaitable<Result<Response>> UserClient::operation(RequestStream<Request>& requests) { \
    return client_streaming<Response>(VANTOR_USER_METHOD(Call), requests);                          \
  }
VANTOR_USER_V1_USER_CLIENT_STREAMING_CALLS(VANTOR_USER_CLIENT_CLIENT_STREAMING)
#undef VANTOR_USER_CLIENT_CLIENT_STREAMING

#undef VANTOR_USER_METHOD

}  // namespace vantor::grpc
