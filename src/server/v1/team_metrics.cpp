/*
 * Serves the team metrics WebSocket: get_ws passes the path id to metrics_upgrade, and handler
 * runs the connection through run_metrics_connection. Both use kCall, which pairs this log target
 * with open_metrics over stream_team_metrics.
 */
#include "server/v1/team_metrics.h"

#include "server/v1/metrics_relay.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::team_metrics {
namespace {

namespace v1 = user::v1;

constexpr MetricsCall kCall{
    log::Target("vantor_rest_server::v1::team_metrics"),
    &open_metrics<v1::StreamTeamMetricsRequest, v1::StreamTeamMetricsResponse, &grpc::UserClient::stream_team_metrics>};

}  // namespace

// The request itself is unused; only the path id reaches the upgrade.
boost::asio::awaitable<http::Reply> get_ws(http::extract::PathId id, const AppState& state, http::Request& /*request*/) {
  co_return metrics_upgrade(kCall, state, std::move(id.value));
}

boost::asio::awaitable<void> handler(http::ws::Sender sender, http::ws::MessageStream messages, AppState state,
                                     std::string id, const Clock& clock) {
  return run_metrics_connection(kCall, std::move(sender), std::move(messages), std::move(state), std::move(id),
                                clock);
}

}  // namespace vantor::server::v1::team_metrics
