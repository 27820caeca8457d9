#include "server/v1/user_client_factory.h"

#include <optional>

namespace vantor::server::v1 {
namespace {

bool valid_metadata_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

grpc::UserClient new_user_client(grpc::Channel channel, std::string authorization) {
  return grpc::UserClient(
      std::move(channel),
      [authorization = std::move(authorization)](
          grpc::Metadata& metadata,
          const grpc::CallAttributes&) -> std::optional<grpc::Status> {
        if (!valid_metadata_value(authorization)) {
          return grpc::Status(grpc::StatusCode::kInvalidArgument,
                                  std::string(kInvalidMetadataValue));
        }
        metadata.set("authorization", authorization);
        return std::nullopt;
      });
}

}  // namespace vantor::server::v1
