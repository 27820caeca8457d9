#include "server/v1/user_client_factory.h"

#include <optional>

namespace vantor::server {
namespace {

bool valid_metadata_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

protocol::UserClient new_user_client(protocol::Channel channel, std::string authorization) {
  return protocol::UserClient(
      std::move(channel),
      [authorization = std::move(authorization)](
          protocol::Metadata& metadata,
          const protocol::CallAttributes&) -> std::optional<protocol::Status> {
        if (!valid_metadata_value(authorization)) {
          return protocol::Status(protocol::StatusCode::kInvalidArgument,
                                  std::string(kInvalidMetadataValue));
        }
        metadata.set("authorization", authorization);
        return std::nullopt;
      });
}

}  // namespace vantor::server
