// The landing point of an invite's acceptance, GET /v1/actionAcceptInvites/{id}: served without
// credentials, it tells the user service that the invite was followed and either names the invite
// or sends the invitee to the web console's registration page.
#pragma once

#include "server/v1/error.h"
#include "server/http/extract/path_id.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace vantor::server::v1::action_accept_invites {

// The web console's base address: an absolute URL, read on every request that needs it.
inline constexpr const char* kConsoleUrlVariable = "CONSOLE_URL";

inline constexpr std::string_view kVariableNotFound = "environment variable not found";
inline constexpr std::string_view kVariableNotUnicode = "environment variable was not valid unicode: ";

// The console's registration page for the invite `id`: the base's scheme, user info, host and port
// with the path "/register" and the query "invite=" + the form-encoded id. `console_url` is the
// variable's value, nullptr when it is not set. A missing or non-UTF-8 value fails with
// Unavailable, a value that is no base for "/register" with InvalidArgument and the URL parser's
// message.
Result<std::string> registration_url(const char* console_url, std::string_view id);

// 200 {"actionAcceptInvite":{"id":<id>}}, or 302 to registration_url() when the user service
// suggests registration. The request's headers are not read: no authorization.
boost::asio::awaitable<HandlerResult> get(http::extract::PathId id, const AppState& state);

}  // namespace vantor::server::v1::action_accept_invites
