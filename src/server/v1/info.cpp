/*
 * Answers the info route. It makes one GetServerInfo call, picks the GitHub and GitLab client ids
 * out of the reply's map, and writes them as a fixed two-key JSON object through json_reply.
 */
#include "server/v1/info.h"

#include "grpc/user_client.h"
#include "log/log.h"
#include "server/v1/json_reply.h"
#include "server/v1/routes.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::info {
namespace {

constexpr log::Target kLog("vantor_rest_server::v1::info");

// Copies out the value under the key; a missing key gives nullopt, which is written as null.
std::optional<std::string> lookup(const google::protobuf::Map<std::string, std::string>& ids,
                                  const std::string& key) {
  auto found = ids.find(key);
  if (found == ids.end()) return std::nullopt;
  return found->second;
}

void write_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    codec::json::write_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

// The output is built entirely by hand, and this function always returns nullopt, so this document
// never takes json_reply's failure path.
codec::json::WriteResult write_json(const JsonInfo& info, std::string& out) {
  out.push_back('{');
  codec::json::write_key(out, "githubClientId");
  write_optional_string(out, info.github_client_id);
  codec::json::write_key(out, "gitlabClientId");
  write_optional_string(out, info.gitlab_client_id);
  out.push_back('}');
  return std::nullopt;
}

boost::asio::awaitable<HandlerResult> get(const AppState& state) {
  kLog.trace("get()");
  grpc::UserClient client(state.channel.clone());
  user::v1::GetServerInfoRequest request;
  auto reply = co_await client.get_server_info(request);
  if (!reply) co_return call_error(std::move(reply));
  const auto& ids = reply->oauth_client_ids();
  // The map keys are the same texts as the JSON keys, and the member order here must match
  // JsonInfo's declaration.
  JsonInfo info{lookup(ids, "githubClientId"), lookup(ids, "gitlabClientId")};
  co_return json_reply(200, [&](std::string& out) { return write_json(info, out); });
}

}  // namespace vantor::server::v1::info
