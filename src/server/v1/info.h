// GET /v1/info: the OAuth client ids that the user service holds for GitHub and GitLab.
#pragma once

#include "codec/json_writer.h"
#include "server/v1/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace vantor::server::v1 {
struct AppState;
}

namespace vantor::server::v1::info {

// {"githubClientId":...,"gitlabClientId":...}: both keys always, null for an absent id.
struct JsonInfo {
  std::optional<std::string> github_client_id;
  std::optional<std::string> gitlab_client_id;
};
[[nodiscard]] codec::json::WriteResult write_json(const JsonInfo& info, std::string& out);

// GetServerInfo on the plain channel (no authorization): 200 with JsonInfo, or the call's status.
boost::asio::awaitable<HandlerResult> get(const AppState& state);

}  // namespace vantor::server::v1::info
