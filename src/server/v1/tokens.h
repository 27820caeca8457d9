// The token endpoints: POST /v1/tokenAuth trades an OAuth authorization code for the first access
// and refresh tokens, POST /v1/tokenRefresh trades a refresh token for fresh ones. Both answer a
// refused login with an OAuth-style error object instead of the user service's status.
#pragma once

#include "codec/json_reader.h"
#include "codec/json_writer.h"
#include "server/v1/error.h"
#include "server/http/body/json_body.h"
#include "server/http/reply.h"
#include "server/http/request.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vantor::server::v1::tokens {

// The request header that names the tenant to log in to.
inline constexpr std::string_view kTenantHeader = "x-vantor-tenant";

// OAuth error codes and descriptions of the two routes.
inline constexpr std::string_view kServerError = "server_error";
inline constexpr std::string_view kInvalidGrant = "invalid_grant";
inline constexpr std::string_view kLoginFailed = "Login failed";
inline constexpr std::string_view kRefreshFailed = "Refreshing login token failed";
inline constexpr std::string_view kUnknownRefreshToken = "Unknown refresh token";

// What the trace record shows for a code that was sent: the code is a credential.
inline constexpr std::string_view kMaskedCode = "***";

// The token issue's request document: {"code":...,"client_id":...} or ["code","client_id"]; a
// member absent or null leaves its field empty.
struct JsonOAuthParams {
  std::optional<std::string> code{};
  std::optional<std::string> client_id{};
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, JsonOAuthParams& params);

// The form the trace record shows: Json(JsonOAuthParams { code: Some("***"), client_id: Some("x") }),
// None for an empty field. The client id is quoted with debug_quote; the code is never shown.
std::string debug_form(const JsonOAuthParams& params);

// The reply of both routes and the refresh's request document: both members required strings.
struct JsonToken {
  std::string token;
  std::string refresh_token;
};
[[nodiscard]] bool read_json(codec::json::Reader& reader, JsonToken& token);
// {"token":"...","refresh_token":"..."}
[[nodiscard]] codec::json::WriteResult write_json(const JsonToken& token, std::string& out);

// `status` with {"error":"...","error_description":"..."} and no Content-Type header.
http::Reply oauth_error(unsigned status, std::string_view error, std::string_view error_description);

// POST /v1/tokenAuth: Login with the authorization-code grant on the plain channel (no caller
// credential is needed or forwarded).
boost::asio::awaitable<HandlerResult> create_token(const AppState& state,
                                                   http::body::Json<JsonOAuthParams> params,
                                                   http::Request& request);

// POST /v1/tokenRefresh: Login with the refresh-token grant, on behalf of the caller.
boost::asio::awaitable<HandlerResult> refresh_token(const AppState& state, http::Request& request,
                                                    http::body::Json<JsonToken> document);

}  // namespace vantor::server::v1::tokens
