#include "server/v1/files.h"

#include "grpc/bytes_field_body.h"
#include "server/http/content_disposition.h"
#include "server/http/head_check.h"
#include "server/v1/file_infos.h"
#include "server/v1/resource.h"
#include "vantor/user/v1/user.pb.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vantor::server::v1::files {
namespace {

using grpc::StatusCode;
using user::v1::UploadFileRequest;

constexpr log::Target kLog{"vantor_rest_server::v1::files"};

constexpr std::string_view kFileField = "file";
constexpr std::string_view kUnreadableFile = "The uploaded file could not be read";
constexpr std::string_view kBadHeaderValue = "failed to parse header value";
constexpr std::string_view kOctetStream = "application/octet-stream";

// The `chunk` message of an upload: the spooled file's content, read piece by piece as the call
// sends it, so that no file is ever held whole in memory.
class FileChunk final : public grpc::BytesFieldBody {
 public:
  FileChunk(http::body::TempFile content, std::uint64_t size)
      : BytesFieldBody(UploadFileRequest::kChunkFieldNumber, size), content_(std::move(content)) {}

 private:
  grpc::Result<std::size_t> read_content(std::span<char> into) override {
    const ssize_t n = content_.read(into);
    if (n < 0) return grpc::Status(StatusCode::kInternal, std::string(kUnreadableFile));
    return static_cast<std::size_t>(n);
  }

  http::body::TempFile content_;  // removed with the chunk, once its call has ended
};

// The two messages of one file's UploadFile call: its description, then its content.
class UploadStream final : public grpc::RequestStream<UploadFileRequest> {
 public:
  UploadStream(UploadFileRequest description, FileChunk& content)
      : description_(std::move(description)), content_(content) {}

  grpc::MessageBody* piecewise() override {
    if (step_ != Step::content) return nullptr;
    step_ = Step::done;
    return &content_;
  }

  boost::asio::awaitable<std::optional<UploadFileRequest>> next() override {
    if (step_ != Step::description) co_return std::nullopt;
    step_ = Step::content;
    co_return std::move(description_);
  }

 private:
  enum class Step { description, content, done };
  UploadFileRequest description_;
  FileChunk& content_;
  Step step_ = Step::description;
};

UploadFileRequest describe(const http::body::SpooledFile& spooled) {
  UploadFileRequest request;
  user::v1::FileInfo& info = *request.mutable_file_info();
  // A part without a file name is sent with an empty one; the form's total limit keeps every size
  // within 32 bits.
  if (spooled.filename) info.set_filename(*spooled.filename);
  info.set_length(static_cast<std::uint32_t>(spooled.size));
  return request;
}

// The reply body of a download: each non-empty chunk of the stream as it is taken. The connection
// asks for the next chunk only once the last one has been written, so nothing waits unsent when
// the next is taken, and a slow client holds the user service back through the stream's window.
// A stream that fails ends the body without its closing chunk; dropping the body (a client that
// went away) cancels the stream.
class DownloadBody final : public http::BodyStream {
 public:
  explicit DownloadBody(grpc::ReplyStream<user::v1::DownloadFileResponse> stream) : stream_(std::move(stream)) {}
  ~DownloadBody() override { terminate(); }
  DownloadBody(const DownloadBody&) = delete;
  DownloadBody& operator=(const DownloadBody&) = delete;

  boost::asio::awaitable<std::optional<Piece>> next() override {
    while (!terminated_) {
      std::optional<grpc::Result<user::v1::DownloadFileResponse>> item = co_await stream_.next();
      if (!item) break;
      if (!item->ok()) {
        terminate();
        co_return Piece{.data = {}, .failed = true};
      }
      // An empty chunk would end a chunked body early: it is skipped.
      std::string* chunk = item->value().mutable_chunk();
      if (!chunk->empty()) co_return Piece{.data = std::move(*chunk)};
    }
    terminate();
    co_return std::nullopt;
  }

 private:
  void terminate() {
    if (terminated_) return;
    terminated_ = true;
    kLog.debug("Terminating");
  }

  grpc::ReplyStream<user::v1::DownloadFileResponse> stream_;
  bool terminated_ = false;
};

}  // namespace

boost::asio::awaitable<HandlerResult> post(UploadForm form, const AppState& state, http::Request& request) {
  auto client = resource::open_client(state, request);
  if (!client) co_return std::move(client).error();
  for (http::body::SpooledFile& spooled : form.file) {
    // Reading the file takes its name away: only the descriptor holds its content now.
    switch (spooled.file.rewind()) {
      case http::body::SpoolOutcome::kOk: break;
      case http::body::SpoolOutcome::kNoRoom:
        co_return TonicError(StatusCode::kUnavailable, std::string(http::body::kNoRoomForForm));
      case http::body::SpoolOutcome::kFailed:
        co_return TonicError(StatusCode::kInternal, std::string(kUnreadableFile));
    }
    FileChunk chunk(std::move(spooled.file), spooled.size);
    UploadStream requests(describe(spooled), chunk);
    grpc::Result<user::v1::UploadFileResponse> reply = co_await client->upload_file(requests);
    if (!reply) co_return call_error(std::move(reply));
    if (reply->has_file_info()) co_return file_infos::json_file_info(reply->file_info());
  }
  co_return http::Reply::empty(204);
}

boost::asio::awaitable<HandlerResult> get(http::extract::PathId id, const AppState& state, http::Request& /*request*/) {
  resource::trace(kLog, "get", id.value);
  grpc::UserClient client(state.channel.clone());
  user::v1::FindFileInfoRequest find;
  find.set_id(id.value);
  grpc::Result<user::v1::FindFileInfoResponse> found = co_await client.find_file_info(find);
  if (!found) co_return call_error(std::move(found));
  if (!found->has_file_info()) co_return resource::missing_item("fileInfo");

  user::v1::DownloadFileRequest download;
  download.set_id(std::move(id.value));
  auto stream = co_await client.download_file(download);
  if (!stream.ok()) co_return call_error(std::move(stream));
  auto body = std::make_unique<DownloadBody>(std::move(stream).value());

  // A stored name is the uploader's text: written so that it cannot add parameters of its own. A
  // name that no header may carry (a control character) refuses the reply, and dropping the body
  // cancels the stream.
  std::string disposition = http::attachment_disposition(found->file_info().filename());
  if (!http::is_field_value(disposition)) co_return http::Reply::text(500, std::string(kBadHeaderValue));
  http::Reply reply = http::Reply::streamed(200, std::move(body), std::nullopt, kOctetStream);
  reply.header("Content-Disposition", std::move(disposition));
  co_return reply;
}

}  // namespace vantor::server::v1::files

namespace vantor::server::http::extract {

boost::asio::awaitable<Extracted<v1::files::UploadForm>> FromRequest<v1::files::UploadForm>::extract(
    Request& request) {
  auto form = co_await body::read_spooled_form(request, v1::files::kFileField);
  if (auto* refused = std::get_if<Reply>(&form)) co_return std::move(*refused);
  co_return v1::files::UploadForm{std::move(std::get<std::vector<body::SpooledFile>>(form))};
}

}  // namespace vantor::server::http::extract
