/*
 * Serves the single file info route and the document that describes a file info. The FileInfos
 * traits give the resource templates the item type, the log target, the key "fileInfo" with no
 * list key, the find call and the reply accessor. json_file_info reuses that same key, so every
 * place that describes a file answers with one shape.
 */
#include "server/v1/file_infos.h"

#include "server/v1/resource.h"
#include "vantor/user/v1/user.json.h"
#include "vantor/user/v1/user.pb.h"

namespace vantor::server::v1::file_infos {
namespace {

using grpc::UserClient;
using user::v1::FileInfo;

struct FileInfos {
  using Item = FileInfo;
  static constexpr log::Target kLog{"vantor_rest_server::v1::file_infos"};
  static constexpr resource::DocumentKeys kKeys{.one = "fileInfo", .many = {}};  // no list
  // The request's oneof: its `id` member holds the path id.
  static constexpr auto kFind = &UserClient::find_file_info;
  // Null when the reply has no file info, which keeps an absent info distinct from a default one.
  static const Item* item(const auto& reply) {
    return reply.has_file_info() ? &reply.file_info() : nullptr;
  }
};

}  // namespace

// Takes the key from kKeys.one, so this document and the read route cannot drift apart.
http::Reply json_file_info(const FileInfo& info) {
  return resource::item_reply(FileInfos::kKeys.one, info);
}

boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request) {
  return resource::get_single<FileInfos>(std::move(id), state, request);
}

}  // namespace vantor::server::v1::file_infos
