/*
 * Builds UserClient objects whose interceptor writes one fixed authorization value into each
 * call's metadata. The two public builders differ only in the check that the interceptor applies
 * to that value on every call; when the check fails, the call returns InvalidArgument and is never
 * sent.
 */
#include "server/v1/user_client_factory.h"

#include "server/v1/authorize.h"

#include <optional>

namespace vantor::server::v1 {
namespace {

bool valid_metadata_value(std::string_view value) {
  for (unsigned char c : value) {
    // Refuses C0 controls other than TAB, and DEL; bytes of 0x80 and above pass. Example: "ab\x01"
    // is refused, "ab\tc" passes.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool rest_header_value(std::string_view value) {
  // Adds to is_header_text a ban on trailing SP or TAB, so "abc " is refused.
  return is_header_text(value) && !value.ends_with(' ') && !value.ends_with('\t');
}

// A client whose every call carries `authorization`, when `valid` takes it.
grpc::UserClient client_with(grpc::Channel channel, std::string authorization, bool (*valid)(std::string_view)) {
  return grpc::UserClient(
      std::move(channel),
      [authorization = std::move(authorization), valid](
          grpc::Metadata& metadata,
          const grpc::CallAttributes&) -> std::optional<grpc::Status> {
        // The check runs on each call rather than when the client is built, so a bad value makes
        // every call fail.
        if (!valid(authorization)) {
          return grpc::Status(grpc::StatusCode::kInvalidArgument,
                                  std::string(kInvalidMetadataValue));
        }
        // Setting the entry replaces any entry of the same name rather than adding a second one.
        metadata.set("authorization", authorization);
        return std::nullopt;
      });
}

}  // namespace

grpc::UserClient new_user_client(grpc::Channel channel, std::string authorization) {
  return client_with(std::move(channel), std::move(authorization), &valid_metadata_value);
}

grpc::UserClient new_metrics_client(grpc::Channel channel, std::string authorization) {
  return client_with(std::move(channel), std::move(authorization), &rest_header_value);
}

}  // namespace vantor::server::v1
