// File upload and download: POST /v1/fileUpload hands each "file" part of a multipart form to the
// user service's UploadFile stream; GET /v1/files/{id} streams a stored file back.
#pragma once

#include "server/http/extract/handler.h"
#include "server/http/extract/path_id.h"
#include "server/http/request.h"
#include "server/http/body/spooled_form.h"
#include "server/v1/error.h"
#include "server/v1/routes.h"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace vantor::server::v1::files {

// The upload form: its parts named "file", in body order, each spooled to a temporary file.
struct UploadForm {
  std::vector<http::body::SpooledFile> file;
};

// Sends the form's files one at a time, each as one UploadFile call of two messages (its
// description, then its whole content); the first reply that describes a file is the answer
// (200 {"fileInfo":{...}}), later files are not sent; 204 when no reply describes one. Writes no
// log record.
boost::asio::awaitable<HandlerResult> post(UploadForm form, const AppState& state, http::Request& request);

// Streams the file's content, chunk by chunk, as an attachment under its stored name. Needs no
// credentials.
boost::asio::awaitable<HandlerResult> get(http::extract::PathId id, const AppState& state, http::Request& request);

}  // namespace vantor::server::v1::files

namespace vantor::server::http::extract {

// The whole form is read (and its files spooled) before the handler runs; a refused form is
// answered in plain text.
template <>
struct FromRequest<v1::files::UploadForm> {
  static boost::asio::awaitable<Extracted<v1::files::UploadForm>> extract(Request& request);
};

}  // namespace vantor::server::http::extract
