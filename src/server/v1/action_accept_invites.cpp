/*
 * Handles an invite's acceptance. get reports it to the user service with after_accept_invite and,
 * following the reply's suggestion, answers either with a JSON object naming the invite or with a
 * redirect whose target registration_url builds from CONSOLE_URL. A failure of the call or of the
 * URL becomes the handler's error result.
 */
#include "server/v1/action_accept_invites.h"

#include "text/debug_text.h"
#include "codec/utf8.h"
#include "server/v1/resource.h"
#include "text/whatwg_url.h"
#include "vantor/user/v1/user.pb.h"

#include <cstdlib>
#include <variant>

namespace vantor::server::v1::action_accept_invites {
namespace {

constexpr log::Target kLog{"vantor_rest_server::v1::action_accept_invites"};
constexpr std::string_view kRegisterPath = "/register";
constexpr std::string_view kInviteQueryName = "invite";

TonicError url_error(text::UrlError error) {
  return TonicError(grpc::StatusCode::kInvalidArgument, std::string(text::error_text(error)));
}

}  // namespace

Result<std::string> registration_url(const char* console_url, std::string_view id) {
  // An unset variable and non-UTF-8 bytes both yield Unavailable; the bytes are quoted into the
  // message.
  if (console_url == nullptr) {
    return TonicError(grpc::StatusCode::kUnavailable, std::string(kVariableNotFound));
  }
  const std::string_view value(console_url);
  if (!codec::is_utf8(value)) {
    return TonicError(grpc::StatusCode::kUnavailable,
                      std::string(kVariableNotUnicode) + text::debug_quote_bytes(value));
  }
  text::UrlParse base = text::parse_url(value);
  if (const auto* error = std::get_if<text::UrlError>(&base)) return url_error(*error);
  // Resolving the absolute path "/register" against the base keeps its scheme, user info, host and
  // port and drops its path, query and fragment.
  text::UrlParse page = text::parse_url(kRegisterPath, &std::get<text::Url>(base));
  if (const auto* error = std::get_if<text::UrlError>(&page)) return url_error(*error);
  text::Url& url = std::get<text::Url>(page);
  // The id is form-encoded into the query, so characters such as '&' or spaces cannot break it.
  text::append_query_pair(url, kInviteQueryName, id);
  return text::serialize(url);
}

boost::asio::awaitable<HandlerResult> get(http::extract::PathId id, const AppState& state) {
  resource::trace(kLog, "get", id.value);
  grpc::UserClient client(state.channel.clone());
  user::v1::AfterAcceptInviteRequest accepted;
  accepted.set_id(id.value);
  auto reply = co_await client.after_accept_invite(accepted);
  if (!reply) co_return call_error(std::move(reply));
  // Without the suggestion, the reply names the id exactly as the path gave it.
  if (!reply->suggest_redirect_to_registration()) {
    co_return json_reply(200, [&](std::string& out) {
      return codec::json::write_single_member_object(out, "actionAcceptInvite", [&](std::string& o) {
        o += '{';
        codec::json::write_key(o, "id");
        codec::json::write_string(o, id.value);
        o += '}';
        return codec::json::WriteResult{};
      });
    });
  }
  // Read only here: a server whose invites never lead to registration needs no console address.
  auto location = registration_url(std::getenv(kConsoleUrlVariable), id.value);
  if (!location) co_return std::move(location).error();
  http::Reply redirect = http::Reply::empty(302);
  redirect.header("Location", std::move(*location));
  co_return redirect;
}

}  // namespace vantor::server::v1::action_accept_invites
