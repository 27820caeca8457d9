// The file infos resource, /v1/fileInfos/{id}: read the description of one stored file (its id,
// length, file name and creation time). File infos are created by uploads only; there is no list,
// create, update or delete route.
#pragma once

#include "server/http/extract/path_id.h"
#include "server/http/reply.h"
#include "server/http/request.h"
#include "server/v1/error.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

namespace vantor::user::v1 {
class FileInfo;
}  // namespace vantor::user::v1

namespace vantor::server::v1::file_infos {

// 200 {"fileInfo":{...}}, the document that describes a stored file (here and in the upload's
// answer); a creation time that JSON cannot express answers 500 "Json serialize error: ...".
http::Reply json_file_info(const user::v1::FileInfo& info);

// GET /v1/fileInfos/{id}: the file info asked for by its id (never by length and hash).
boost::asio::awaitable<HandlerResult> get_single(http::extract::PathId id, const AppState& state,
                                                 http::Request& request);

}  // namespace vantor::server::v1::file_infos
