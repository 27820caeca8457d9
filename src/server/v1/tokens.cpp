/*
 * Issues and refreshes tokens. Each route builds a LoginRequest with one grant, calls login, and
 * passes the reply to token_reply, which gives either the token document or an OAuth error.
 * create_token uses a client on a cloned plain channel and copies the tenant header into the
 * grant, while refresh_token opens its client from the request's credential. The rest reads and
 * writes the JSON documents, builds OAuth error bodies, and renders the OAuth parameters for the
 * trace log with the code masked.
 */
#include "server/v1/tokens.h"

#include "codec/json_record.h"
#include "grpc/user_client.h"
#include "server/v1/authorize.h"
#include "text/debug_text.h"
#include "log/log.h"
#include "server/v1/json_reply.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.pb.h"

#include <utility>

namespace vantor::server::v1::tokens {
namespace {

namespace json = codec::json;

// Each route logs under its own target, so tracing can be switched on for one of them alone.
constexpr log::Target kCreateLog("vantor_rest_server::v1::tokens::create_token");
constexpr log::Target kRefreshLog("vantor_rest_server::v1::tokens::refresh_token");

// The JSON keys are snake_case, unlike the camelCase keys of the resource routes.
constexpr auto kJsonOAuthParams = json::record<JsonOAuthParams>(
    "JsonOAuthParams", json::member<&JsonOAuthParams::code>("code"),
    json::member<&JsonOAuthParams::client_id>("client_id"));

constexpr auto kJsonToken =
    json::record<JsonToken>("JsonToken", json::member<&JsonToken::token>("token"),
                            json::member<&JsonToken::refresh_token>("refresh_token"));

// A compact object of two string members, in this order.
void write_two_strings(std::string& out, std::string_view key1, std::string_view value1,
                       std::string_view key2, std::string_view value2) {
  // The members are written in a fixed order, with no white space added by this function.
  out.push_back('{');
  json::write_key(out, key1);
  json::write_string(out, value1);
  json::write_key(out, key2);
  json::write_string(out, value2);
  out.push_back('}');
}

void append_field(std::string& out, std::string_view name, const std::optional<std::string>& value,
                  bool masked) {
  out += name;
  out += ": ";
  // An absent field prints as None and a present one as Some("..."), giving the form that
  // debug_form documents.
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  // With masked set, the value is swapped for kMaskedCode before quoting, so a code never reaches
  // the log.
  out += text::debug_quote(masked ? kMaskedCode : std::string_view(*value));
  out += ')';
}

// The Login reply as the token document; any failed call, whatever its status, and a reply
// without an access token are one OAuth error whose status and text the client never sees.
HandlerResult token_reply(const grpc::Result<user::v1::LoginResponse>& reply,
                          std::string_view failure) {
  // Every failure collapses to 400 server_error with the route's text; for example, an Unavailable
  // status also gives 400.
  if (!reply || !reply->has_access_token()) return oauth_error(400, kServerError, failure);
  // The refresh token is copied as it stands, even when the reply leaves it empty.
  const JsonToken token{reply->access_token().id(), reply->refresh_token()};
  return json_reply(200, [&](std::string& out) { return write_json(token, out); });
}

}  // namespace

bool read_json(json::Reader& reader, JsonOAuthParams& params) {
  return json::read_record(reader, kJsonOAuthParams, params);
}

std::string debug_form(const JsonOAuthParams& params) {
  std::string out = "Json(JsonOAuthParams { ";
  append_field(out, "code", params.code, true);
  out += ", ";
  append_field(out, "client_id", params.client_id, false);
  out += " })";
  return out;
}

bool read_json(json::Reader& reader, JsonToken& token) {
  return json::read_record(reader, kJsonToken, token);
}

json::WriteResult write_json(const JsonToken& token, std::string& out) {
  write_two_strings(out, "token", token.token, "refresh_token", token.refresh_token);
  // Writing cannot fail here, so the result is always nullopt.
  return std::nullopt;
}

http::Reply oauth_error(unsigned status, std::string_view error, std::string_view error_description) {
  std::string body;
  write_two_strings(body, "error", error, "error_description", error_description);
  return http::Reply(status, std::move(body));
}

boost::asio::awaitable<HandlerResult> create_token(const AppState& state,
                                                   http::body::Json<JsonOAuthParams> params,
                                                   http::Request& request) {
  // Checked first so that debug_form builds its string only when tracing is on.
  if (kCreateLog.enabled(log::Level::kTrace)) {
    log::write(log::Level::kTrace, kCreateLog.name(), "create_token(" + debug_form(params.value) + ")");
  }
  auto& code = params.value.code;
  auto& client_id = params.value.client_id;
  // A missing code or client id gets a bare 400 with no OAuth body.
  if (!code || !client_id) co_return http::Reply::empty(400);

  user::v1::LoginRequest login;
  auto& grant = *login.mutable_authorization_code_grant();
  // Sent whenever the header is present, also when empty: the empty tenant is a tenant.
  if (const auto tenant = request.header(kTenantHeader)) {
    auto text = header_text(*tenant);
    // A header value that header_text refuses ends the request with that error's reply.
    if (!text) co_return std::move(text).error();
    grant.set_tenant_id(std::move(*text));
  }
  // The strings are moved out, leaving the parsed parameters empty.
  grant.set_client_id(std::move(*client_id));
  grant.set_code(std::move(*code));

  // The caller has no credential yet: the call goes out on the plain channel.
  grpc::UserClient client(state.channel.clone());
  // The login reply is kept so that token_reply can map it, whether the call succeeded or failed.
  const auto reply = co_await client.login(login);
  co_return token_reply(reply, kLoginFailed);
}

boost::asio::awaitable<HandlerResult> refresh_token(const AppState& state, http::Request& request,
                                                    http::body::Json<JsonToken> document) {
  resource::trace(kRefreshLog, "refresh_token");
  // Refused before authorization, so that also a caller without credentials learns why.
  if (document.value.refresh_token.empty()) {
    co_return oauth_error(400, kInvalidGrant, kUnknownRefreshToken);
  }
  // A failure to open the client is returned as that failure's own reply.
  auto client = resource::open_client(state, request);
  if (!client) co_return std::move(client).error();
  user::v1::LoginRequest login;
  login.mutable_refresh_token_grant()->set_refresh_token(std::move(document.value.refresh_token));
  const auto reply = co_await client->login(login);
  co_return token_reply(reply, kRefreshFailed);
}

}  // namespace vantor::server::v1::tokens
