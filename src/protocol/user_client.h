// UserClient: the client of the user service vantor.user.v1.User, one coroutine operation per
// call, named by the snake case of the call (FindTeam -> find_team). The operations come from the
// call lists that protoc-gen-vantor generates from the service (vantor/user/v1/user.calls.h).
//
// A client is cheap: it holds a channel handle and, optionally, an interceptor. It never contacts
// the user service when built. Each operation needs the client to itself while it runs (concurrent
// calls use separate clients over clones of the one channel), and the request must stay alive
// until the operation's awaitable is done.
#pragma once

#include "protocol/channel.h"
#include "protocol/grpc_call.h"
#include "protocol/status.h"
#include "vantor/user/v1/user.calls.h"
#include "vantor/user/v1/user.wire.h"  // declares the message classes without their definitions

#include <boost/asio/awaitable.hpp>

namespace vantor::protocol {

class UserClient {
 public:
  // Calls carry nothing but the standard gRPC headers.
  explicit UserClient(Channel channel) : channel_(std::move(channel)) {}
  // Every call is first handed to `interceptor` (see Interceptor in grpc_call.h).
  UserClient(Channel channel, Interceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}

  // The unary calls: the reply message, or the status the call ended with.
#define VANTOR_USER_CLIENT_UNARY(Call, operation, Request, Response) \
  boost::asio::awaitable<Result<Response>> operation(const Request& request);
  VANTOR_USER_V1_USER_UNARY_CALLS(VANTOR_USER_CLIENT_UNARY)
#undef VANTOR_USER_CLIENT_UNARY

  // The server-streaming calls (VANTOR_USER_V1_USER_SERVER_STREAMING_CALLS) return, once the reply
  // headers have arrived, a reply stream of messages ending in a status; upload_file
  // (VANTOR_USER_V1_USER_CLIENT_STREAMING_CALLS) takes a stream of requests. Both run on the same
  // call state as the unary calls, with the receive window credited as the caller reads.

 private:
  template <class Reply, class Request>
  boost::asio::awaitable<Result<Reply>> unary(Method method, const Request& request);

  Channel channel_;
  Interceptor interceptor_;  // empty: the plain channel
};

}  // namespace vantor::protocol
