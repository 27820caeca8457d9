// The lambda trigger templates resource, /v1/lambdaTriggerTemplates: read-only access to the
// ready-made lambda trigger scripts that the user service keeps.
#pragma once

#include "server/v1/error.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

namespace vantor::user::v1 {
class LambdaTriggerTemplateFilter;
}  // namespace vantor::user::v1

namespace vantor::server::v1::lambda_trigger_templates {

// The filter of the list: "filter[name]", "filter[ownerAccount]" and "filter[ownerTeam]".
// Never fails.
user::v1::LambdaTriggerTemplateFilter parse_filter(const http::Request& request);

boost::asio::awaitable<HandlerResult> get_many(const AppState& state, http::Request& request);
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);

}  // namespace vantor::server::v1::lambda_trigger_templates
