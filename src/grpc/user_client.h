// UserClient: the client of the user service vantor.user.v1.User, one coroutine operation per
// call, named by the snake case of the call (FindTeam -> find_team). The operations come from the
// call lists that protoc-gen-vantor generates from the service (vantor/user/v1/user.calls.h).
//
// A client is cheap: it holds a channel handle and, optionally, an interceptor. It never contacts
// the user service when built. Each operation needs the client to itself while it runs (concurrent
// calls use separate clients over clones of the one channel), and the request must stay alive
// until the operation's awaitable is done.
#pragma once

#include "grpc/channel.h"
#include "grpc/grpc_call.h"
#include "grpc/status.h"
#include "vantor/user/v1/user.calls.h"
#include "vantor/user/v1/user.wire.h"  // declares the message classes without their definitions

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace vantor::grpc {

// The reply stream of a server-streaming operation. Dropping it before its end cancels the call at
// the user service (RST_STREAM).
template <class Message>
class ReplyStream {
 public:
  explicit ReplyStream(StreamingCall call) : call_(std::move(call)) {}

  // The reply's header metadata.
  [[nodiscard]] const Metadata& headers() const noexcept { return call_.headers(); }

  // The next item: a reply message, or the status that ended the stream (never Ok, and the last
  // item); nullopt at the normal end and after a status.
  boost::asio::awaitable<std::optional<Result<Message>>> next();

 private:
  StreamingCall call_;
};

// The request stream of a client-streaming operation. The operation asks for each message only
// once the one before it has gone out.
template <class Message>
class RequestStream {
 public:
  virtual ~RequestStream() = default;
  // The next message, or nullopt when the stream has ended.
  virtual boost::asio::awaitable<std::optional<Message>> next() = 0;
  // Asked before each next(): the next message given by its encoding, read piece by piece (see
  // MessageBody in grpc_call.h), in place of asking next() for it; nullptr when next() gives it.
  virtual MessageBody* piecewise() { return nullptr; }
};

// A request stream of messages known in advance; each is handed over (moved) when its turn comes.
template <class Message>
class RequestList final : public RequestStream<Message> {
 public:
  explicit RequestList(std::vector<Message> messages) : messages_(std::move(messages)) {}
  boost::asio::awaitable<std::optional<Message>> next() override {
    if (next_ == messages_.size()) co_return std::nullopt;
    co_return std::move(messages_[next_++]);
  }

 private:
  std::vector<Message> messages_;
  std::size_t next_ = 0;
};

class UserClient {
 public:
  // Calls carry nothing but the standard gRPC headers.
  explicit UserClient(Channel channel) : channel_(std::move(channel)) {}
  // Every call is first handed to `interceptor` (see Interceptor in grpc_call.h).
  UserClient(Channel channel, Interceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  // The room of the reply budget that the messages of whole replies hold (ReplyRoomOptions) goes
  // to `room` as each is decoded, for the reply rendered from them to hold (none: it goes back
  // with the message). `room` must outlive the client's calls.
  void keep_reply_room(replies::ReplyRoom* room) { reply_room_ = room; }

  // The unary calls: the reply message, or the status the call ended with.
#define VANTOR_USER_CLIENT_UNARY(Call, operation, Request, Response) \
  boost::asio::awaitable<Result<Response>> operation(const Request& request);
  VANTOR_USER_V1_USER_UNARY_CALLS(VANTOR_USER_CLIENT_UNARY)
#undef VANTOR_USER_CLIENT_UNARY

  // The server-streaming calls: the reply stream, handed out once the reply's headers have arrived,
  // or the status the call ended with before that.
#define VANTOR_USER_CLIENT_SERVER_STREAMING(Call, operation, Request, Response) \
  boost::asio::awaitable<Result<ReplyStream<Response>>> operation(const Request& request);
  VANTOR_USER_V1_USER_SERVER_STREAMING_CALLS(VANTOR_USER_CLIENT_SERVER_STREAMING)
#undef VANTOR_USER_CLIENT_SERVER_STREAMING

  // The client-streaming call: the request messages come from `requests` (which must stay alive
  // until the operation is done); the reply message, or the status the call ended with.
#define VANTOR_USER_CLIENT_CLIENT_STREAMING(Call, operation, Request, Response) \
  boost::asio::awaitable<Result<Response>> operation(RequestStream<Request>& requests);
  VANTOR_USER_V1_USER_CLIENT_STREAMING_CALLS(VANTOR_USER_CLIENT_CLIENT_STREAMING)
#undef VANTOR_USER_CLIENT_CLIENT_STREAMING

  // A unary call whose reply is read by `decode` into *reply rather than into its message (a list
  // reply written as its JSON document while it is read): the status the call ended with, Ok when
  // `decode` took the reply. As unary_call in grpc_call.h, with this client's channel and
  // interceptor.
  boost::asio::awaitable<Status> call(RpcMethod method, EncodeFn encode, const void* request,
                                      DecodeFn decode, void* reply);

 private:
  template <class Reply, class Request>
  boost::asio::awaitable<Result<Reply>> unary(RpcMethod method, const Request& request);
  template <class Reply, class Request>
  boost::asio::awaitable<Result<ReplyStream<Reply>>> server_streaming(RpcMethod method, const Request& request);
  template <class Reply, class Request>
  boost::asio::awaitable<Result<Reply>> client_streaming(RpcMethod method, RequestStream<Request>& requests);

  Channel channel_;
  Interceptor interceptor_;  // empty: the plain channel
  replies::ReplyRoom* reply_room_ = nullptr;
};

// The generated codec behind the call layer's type-erased encode and decode (a null `message`
// to decode into: the reply is decoded and dropped). Instantiated where the message is complete.
template <class Message>
void encode_message(const void* message, std::string& out) {
  encode(*static_cast<const Message*>(message), out);
}

template <class Message>
std::optional<std::string> decode_message(std::string_view bytes, void* message) {
  std::optional<codec::wire::DecodeError> error;
  if (message != nullptr) {
    error = decode(bytes, *static_cast<Message*>(message));
  } else {
    Message dropped;
    error = decode(bytes, dropped);
  }
  if (error) return error->text();
  return std::nullopt;
}

// The method of each unary operation: kMethodOf<&UserClient::find_team> is FindTeam's.
template <auto Operation>
inline constexpr RpcMethod kMethodOf{};
#define VANTOR_USER_METHOD_OF(Call, operation, Request, Response)        \
  template <>                                                            \
  inline constexpr RpcMethod kMethodOf<&UserClient::operation>{          \
      VANTOR_USER_V1_USER_SERVICE, #Call, "/" VANTOR_USER_V1_USER_SERVICE "/" #Call};
VANTOR_USER_V1_USER_UNARY_CALLS(VANTOR_USER_METHOD_OF)
#undef VANTOR_USER_METHOD_OF

// ReplyStream::next is compiled once, in user_client.cpp, for each server-streaming reply.
#define VANTOR_USER_CLIENT_EXTERN_STREAM(Call, operation, Request, Response) extern template class ReplyStream<Response>;
VANTOR_USER_V1_USER_SERVER_STREAMING_CALLS(VANTOR_USER_CLIENT_EXTERN_STREAM)
#undef VANTOR_USER_CLIENT_EXTERN_STREAM

}  // namespace vantor::grpc
