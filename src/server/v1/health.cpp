/*
 * Answers the health route by sending an empty Noop request through a client built on a clone of
 * the shared channel. A failed call becomes its error result.
 */
#include "server/v1/health.h"

#include "grpc/user_client.h"
#include "log/log.h"
#include "server/v1/routes.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::health {
namespace {
constexpr log::Target kLog("vantor_rest_server::v1::health");
}

boost::asio::awaitable<HandlerResult> get(const AppState& state) {
  kLog.trace("get()");
  grpc::UserClient client(state.channel.clone());
  user::v1::NoopRequest request;
  auto reply = co_await client.noop(request);
  if (!reply) co_return call_error(std::move(reply));
  co_return http::Reply::empty(200);
}

}  // namespace vantor::server::v1::health
