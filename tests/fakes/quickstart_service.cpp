// The quick-start user service: a small in-memory user service for trying the REST server locally.
//
// It answers every resource's Find, FindMany, Create, Update, Delete and Validate calls from one
// store that is generic over the resource messages (through the descriptors, so no per-resource code),
// plus Noop, GetServerInfo, FindAccount "me", the metrics streams, which tick once per cadence, and
// files: UploadFile keeps each file in memory (kFileBytesLimit in all), FindFileInfo finds its
// description like any resource's, DownloadFile streams it back.
//
// One account, kOwnAccountId, stands behind every token, and it is who logs in (Login gives a token
// pair for any code; a refresh token it issued gives a new pair, once) and who accepts an invite
// (joining its team; the invite is used up). The service keeps a file group's member list itself,
// as a real one does. Nothing is persisted; it is not a reference of the real service's rules.
#include "quickstart_service.h"

#include "vantor/user/v1/user.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace gp = google::protobuf;

constexpr std::string_view kServicePrefix = "/vantor.user.v1.User/";
constexpr const char* kOwnAccountId = "quickstart-account";
constexpr const char* kNotOffered = "Not offered by the quick-start user service";

// Files are kept in memory, so their total is capped; an upload that would pass it is refused.
constexpr std::size_t kFileBytesLimit = std::size_t{64} << 20;
constexpr const char* kFilesFull = "The quick-start user service keeps at most 64 MiB of files";
// The content of a download goes out in messages of this size.
constexpr std::size_t kDownloadChunk = std::size_t{64} << 10;

// Issued refresh tokens are remembered up to this many; past it the oldest is forgotten (and no
// longer refreshes), so logins cannot grow the service without bound.
constexpr std::size_t kRefreshTokensKept = 10'000;
// How long an issued access token says it lasts. The service takes any token, expired or not.
constexpr std::int64_t kAccessTokenSeconds = 3600;

namespace v1 = vantor::user::v1;

const gp::ServiceDescriptor& service() {
  return *v1::FindAccountRequest::descriptor()->file()->FindServiceByName("User");
}

std::unique_ptr<gp::Message> new_message(const gp::Descriptor* type) {
  return std::unique_ptr<gp::Message>(
      gp::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

bool parse(const ::grpc::ByteBuffer& buffer, gp::Message& message) {
  std::vector<::grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return message.ParseFromString(bytes);
}

::grpc::ByteBuffer serialize(const gp::Message& message) {
  const std::string bytes = message.SerializeAsString();
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

// Resources by message type, then by id. One mutex: this is a toy for local use.
class Store {
 public:
  using Outcome = ::grpc::Status;

  Outcome call(std::string_view method, const gp::Message& request, gp::Message& reply) {
    std::lock_guard lock(mutex_);
    const gp::FieldDescriptor* out = reply.GetDescriptor()->FindFieldByNumber(1);
    const gp::FieldDescriptor* in = request.GetDescriptor()->FindFieldByNumber(1);
    const gp::Reflection& rr = *reply.GetReflection();
    const gp::Reflection& qr = *request.GetReflection();

    if (method.starts_with("FindMany")) {
      for (const auto& [id, item] : items_[out->message_type()->full_name()]) {
        rr.AddMessage(&reply, out)->CopyFrom(*item);
      }
      return Outcome::OK;
    }
    if (method.starts_with("Validate")) return validate(request, reply);
    if (method.starts_with("Find") || method.starts_with("Delete")) {
      const std::string id = qr.GetString(request, in);
      const std::string type = method.starts_with("Find")
                                   ? out->message_type()->full_name()
                                   : resource_of_delete(method);
      auto& table = items_[type];
      auto it = table.find(id);
      if (it == table.end()) return {::grpc::StatusCode::NOT_FOUND, "Not found"};
      if (method.starts_with("Find")) {
        rr.MutableMessage(&reply, out)->CopyFrom(*it->second);
      } else {
        auto gone = std::move(it->second);
        table.erase(it);
        forget_memberships(*gone);
      }
      return Outcome::OK;
    }
    if (method.starts_with("Create") || method.starts_with("Update")) {
      auto item = new_message(in->message_type());
      item->CopyFrom(qr.GetMessage(request, in));
      const gp::FieldDescriptor* id_field = item->GetDescriptor()->FindFieldByName("id");
      const gp::Reflection& ir = *item->GetReflection();
      std::string id = ir.GetString(*item, id_field);
      auto& table = items_[item->GetDescriptor()->full_name()];
      const bool create = method.starts_with("Create");
      if (const auto* member = dynamic_cast<const v1::FileGroupMember*>(item.get())) {
        if (auto problems = member_problems(*member); !problems.empty()) {
          return {::grpc::StatusCode::FAILED_PRECONDITION, problems.front()};
        }
      }
      const gp::Message* before = nullptr;  // the item that an update replaces
      if (create) {
        if (id.empty()) id = std::to_string(++next_id_);
        if (table.contains(id)) return {::grpc::StatusCode::ALREADY_EXISTS, "Already exists"};
        ir.SetString(item.get(), id_field, id);
        stamp(*item, "created_at", "created_by_account_id");
      } else {
        auto it = table.find(id);
        if (it == table.end()) return {::grpc::StatusCode::NOT_FOUND, "Not found"};
        copy_field(*it->second, *item, "created_at");
        copy_field(*it->second, *item, "created_by_account_id");
        stamp(*item, "updated_at", "updated_by_account_id");
        before = it->second.get();
      }
      // A group's member list is the service's own: writes of the group leave it as it is.
      if (auto* group = dynamic_cast<v1::FileGroup*>(item.get())) {
        group->clear_file_group_member_ids();
        if (before) {
          *group->mutable_file_group_member_ids() =
              static_cast<const v1::FileGroup&>(*before).file_group_member_ids();
        }
      }
      if (before) forget_memberships(*before);
      rr.MutableMessage(&reply, out)->CopyFrom(*item);
      record_membership(*item);
      table[id] = std::move(item);
      return Outcome::OK;
    }
    return {::grpc::StatusCode::UNIMPLEMENTED, kNotOffered};
  }

  // Login: any code (of either grant) gives a new token pair, and so does a refresh token that
  // the service issued and that has not refreshed yet.
  Outcome login(const v1::LoginRequest& request, v1::LoginResponse& reply) {
    std::lock_guard lock(mutex_);
    switch (request.type_case()) {
      case v1::LoginRequest::kAuthorizationCodeGrant:
      case v1::LoginRequest::kDeviceCodeGrant:
        break;
      case v1::LoginRequest::kRefreshTokenGrant:
        if (refresh_tokens_.erase(request.refresh_token_grant().refresh_token()) == 0) {
          return {::grpc::StatusCode::UNAUTHENTICATED, "Unknown refresh token"};
        }
        break;
      case v1::LoginRequest::TYPE_NOT_SET:
        return {::grpc::StatusCode::INVALID_ARGUMENT, "A login names its grant"};
    }
    v1::AccessToken& token = *reply.mutable_access_token();
    token.set_id("access-" + random_hex());
    token.set_owner_account_id(kOwnAccountId);
    token.mutable_expires_in()->set_seconds(kAccessTokenSeconds);
    *token.mutable_expires_at() =
        gp::util::TimeUtil::GetCurrentTime() + gp::util::TimeUtil::SecondsToDuration(kAccessTokenSeconds);
    reply.set_refresh_token("refresh-" + random_hex());
    remember_refresh_token(reply.refresh_token());
    return Outcome::OK;
  }

  // The acceptance of an invite, which names no caller: the service's one account accepts it,
  // joins the invite's team (when it names one) and the invite is used up. Nobody is sent to
  // registration, since that account exists.
  Outcome accept_invite(const std::string& id, v1::AfterAcceptInviteResponse& reply) {
    std::lock_guard lock(mutex_);
    auto& invites = table_of<v1::Invite>();
    auto it = invites.find(id);
    if (it == invites.end()) return {::grpc::StatusCode::NOT_FOUND, "Not found"};
    const auto& invite = static_cast<const v1::Invite&>(*it->second);
    if (!invite.team_id().empty()) {
      auto* team = find<v1::Team>(invite.team_id());
      if (team == nullptr) {
        return {::grpc::StatusCode::FAILED_PRECONDITION, "The invite's team no longer exists"};
      }
      add_once(*team->mutable_member_account_ids(), kOwnAccountId);
    }
    invites.erase(it);
    reply.set_suggest_redirect_to_registration(false);
    return Outcome::OK;
  }

  // Sets aside room for `bytes` more of file content; false when the total would pass the limit.
  bool reserve_file_bytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > kFileBytesLimit - file_bytes_) return false;
    file_bytes_ += bytes;
    return true;
  }

  void release_file_bytes(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    file_bytes_ -= bytes;
  }

  // Stores an uploaded file (its bytes reserved already) under a new id; its description, as
  // FindFileInfo will find it.
  v1::FileInfo add_file(const std::string& filename, std::string content) {
    std::lock_guard lock(mutex_);
    v1::FileInfo info;
    info.set_id(std::to_string(++next_id_));
    info.set_filename(filename);
    info.set_length(static_cast<std::uint32_t>(content.size()));
    *info.mutable_created_at() = gp::util::TimeUtil::GetCurrentTime();
    items_[info.GetDescriptor()->full_name()][info.id()] = std::make_unique<v1::FileInfo>(info);
    files_[info.id()] = std::make_shared<const std::string>(std::move(content));
    return info;
  }

  // Takes back a file stored for an upload whose call turned out cancelled, and its bytes.
  void remove_file(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(id);
    if (it == files_.end()) return;
    file_bytes_ -= it->second->size();
    files_.erase(it);
    items_[v1::FileInfo::descriptor()->full_name()].erase(id);
  }

  std::shared_ptr<const std::string> file(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second;
  }

 private:
  // "DeleteTeam" -> "vantor.user.v1.Team"
  static std::string resource_of_delete(std::string_view method) {
    return "vantor.user.v1." + std::string(method.substr(6));
  }

  using Table = std::map<std::string, std::unique_ptr<gp::Message>>;

  template <class Item>
  Table& table_of() {
    return items_[Item::descriptor()->full_name()];
  }

  template <class Item>
  Item* find(const std::string& id) {
    auto& items = table_of<Item>();
    auto it = items.find(id);
    return it == items.end() ? nullptr : static_cast<Item*>(it->second.get());
  }

  static void add_once(gp::RepeatedPtrField<std::string>& ids, const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) *ids.Add() = id;
  }

  // Everything passes but a file group member whose group or file is not stored.
  Outcome validate(const gp::Message& request, gp::Message& reply) {
    if (const auto* check = dynamic_cast<const v1::ValidateFileGroupMemberRequest*>(&request)) {
      for (std::string& problem : member_problems(check->file_group_member())) {
        v1::ErrorObject& error = *static_cast<v1::ValidateFileGroupMemberResponse&>(reply).add_errors();
        error.set_status("422");
        error.set_title("Invalid file group member");
        error.set_detail(std::move(problem));
      }
    }
    return Outcome::OK;
  }

  std::vector<std::string> member_problems(const v1::FileGroupMember& member) {
    std::vector<std::string> problems;
    if (find<v1::FileGroup>(member.file_group_id()) == nullptr) {
      problems.push_back("No file group has the id \"" + member.file_group_id() + "\"");
    }
    if (find<v1::FileInfo>(member.file_info_id()) == nullptr) {
      problems.push_back("No file has the id \"" + member.file_info_id() + "\"");
    }
    return problems;
  }

  // A stored member shows in its group's member list.
  void record_membership(const gp::Message& item) {
    const auto* member = dynamic_cast<const v1::FileGroupMember*>(&item);
    if (member == nullptr) return;
    if (auto* group = find<v1::FileGroup>(member->file_group_id())) {
      add_once(*group->mutable_file_group_member_ids(), member->id());
    }
  }

  // What goes with an item that is deleted or replaced: a member leaves its group's list, and a
  // deleted group's members go too.
  void forget_memberships(const gp::Message& item) {
    if (const auto* member = dynamic_cast<const v1::FileGroupMember*>(&item)) {
      if (auto* group = find<v1::FileGroup>(member->file_group_id())) {
        auto& ids = *group->mutable_file_group_member_ids();
        ids.erase(std::remove(ids.begin(), ids.end(), member->id()), ids.end());
      }
    } else if (const auto* group = dynamic_cast<const v1::FileGroup*>(&item)) {
      if (find<v1::FileGroup>(group->id()) != nullptr) return;  // replaced, not deleted
      std::erase_if(table_of<v1::FileGroupMember>(), [&](const auto& entry) {
        return static_cast<const v1::FileGroupMember&>(*entry.second).file_group_id() == group->id();
      });
    }
  }

  std::string random_hex() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int word = 0; word < 2; ++word) {
      for (std::uint64_t bits = random_(), n = 0; n < 16; ++n, bits >>= 4) out += kDigits[bits & 0xf];
    }
    return out;
  }

  void remember_refresh_token(const std::string& token) {
    refresh_tokens_.insert(token);
    issued_refresh_tokens_.push_back(token);
    if (issued_refresh_tokens_.size() > kRefreshTokensKept) {
      refresh_tokens_.erase(issued_refresh_tokens_.front());
      issued_refresh_tokens_.pop_front();
    }
  }

  static void stamp(gp::Message& item, const char* at, const char* by) {
    const auto* d = item.GetDescriptor();
    const auto* r = item.GetReflection();
    if (const auto* f = d->FindFieldByName(at)) {
      r->MutableMessage(&item, f)->CopyFrom(gp::util::TimeUtil::GetCurrentTime());
    }
    if (const auto* f = d->FindFieldByName(by)) r->SetString(&item, f, kOwnAccountId);
  }

  static void copy_field(const gp::Message& from, gp::Message& to, const char* name) {
    const auto* f = from.GetDescriptor()->FindFieldByName(name);
    if (f == nullptr) return;
    if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (from.GetReflection()->HasField(from, f)) {
        to.GetReflection()->MutableMessage(&to, f)->CopyFrom(from.GetReflection()->GetMessage(from, f));
      }
    } else {
      to.GetReflection()->SetString(&to, f, from.GetReflection()->GetString(from, f));
    }
  }

  std::mutex mutex_;
  std::map<std::string, Table> items_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::size_t file_bytes_ = 0;
  long next_id_ = 0;
  // Refresh tokens that still refresh, and every one issued, oldest first (kRefreshTokensKept).
  std::set<std::string> refresh_tokens_;
  std::deque<std::string> issued_refresh_tokens_;
  std::mt19937_64 random_{std::random_device{}()};
};

// One reactor per call: reads the one request, then answers once (unary), ticks (metrics streams)
// or sends a file's chunks (DownloadFile); an upload reads its messages until the client is done.
class Call final : public ::grpc::ServerGenericBidiReactor {
 public:
  Call(::grpc::GenericCallbackServerContext* context, Store& store) : context_(context), store_(store) {
    const std::string& path = context->method();
    if (path.starts_with(kServicePrefix)) {
      method_ = service().FindMethodByName(path.substr(kServicePrefix.size()));
    }
    if (method_ == nullptr || (method_->client_streaming() && method_->name() != "UploadFile")) {
      Finish({::grpc::StatusCode::UNIMPLEMENTED, kNotOffered});
      return;
    }
    StartRead(&in_);
  }

  ~Call() override { store_.release_file_bytes(reserved_); }

  void OnReadDone(bool ok) override {
    if (method_->client_streaming()) {
      read_upload(ok);
      return;
    }
    if (!ok) {
      Finish({::grpc::StatusCode::INVALID_ARGUMENT, "Missing request message"});
      return;
    }
    request_ = new_message(method_->input_type());
    reply_ = new_message(method_->output_type());
    if (!parse(in_, *request_)) {
      Finish({::grpc::StatusCode::INVALID_ARGUMENT, "Request message does not decode"});
      return;
    }
    if (method_->name() == "DownloadFile") {
      start_download();
      return;
    }
    if (method_->server_streaming()) {
      tick();
      return;
    }
    const ::grpc::Status status = answer();
    if (!status.ok()) {
      Finish(status);
      return;
    }
    out_ = serialize(*reply_);
    StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::CANCELLED);
      return;
    }
    if (download_) {
      send_chunk();
      return;
    }
    const float cadence = cadence_seconds();
    alarm_.Set(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(cadence * 1000)),
               [this](bool fired) {
                 if (fired) {
                   tick();
                 } else {
                   Finish(::grpc::Status::CANCELLED);
                 }
               });
  }

  void OnCancel() override { alarm_.Cancel(); }
  void OnDone() override {
    // All is known now: an upload whose call was cancelled before its reply went out (the client
    // left, and may never have ended its stream) has stored nothing.
    if (!uploaded_.empty() && context_->IsCancelled()) store_.remove_file(uploaded_);
    delete this;
  }

 private:
  ::grpc::Status answer() {
    const std::string& name = method_->name();
    if (name == "Noop") return ::grpc::Status::OK;
    if (name == "GetServerInfo") {
      auto& info = static_cast<v1::GetServerInfoResponse&>(*reply_);
      (*info.mutable_oauth_client_ids())["githubClientId"] = "quickstart-github-client";
      return ::grpc::Status::OK;
    }
    if (name == "FindAccount" &&
        static_cast<const v1::FindAccountRequest&>(*request_).id() == "me") {
      auto& account = *static_cast<v1::FindAccountResponse&>(*reply_).mutable_account();
      account.set_id(kOwnAccountId);
      account.set_name("Quick Start");
      account.set_email("quickstart@localhost");
      return ::grpc::Status::OK;
    }
    if (name == "Login") {
      return store_.login(static_cast<const v1::LoginRequest&>(*request_),
                          static_cast<v1::LoginResponse&>(*reply_));
    }
    if (name == "AfterAcceptInvite") {
      return store_.accept_invite(static_cast<const v1::AfterAcceptInviteRequest&>(*request_).id(),
                                  static_cast<v1::AfterAcceptInviteResponse&>(*reply_));
    }
    return store_.call(name, *request_, *reply_);
  }

  // One message of an upload: the file's description first, then chunks of its content; the end
  // of the client's stream stores the file. A read also ends when the call is cancelled (the
  // client left): then nothing is stored. The cancellation may be told only after the read has
  // ended, in which case OnDone takes the file back.
  void read_upload(bool ok) {
    if (!ok) {
      if (context_->IsCancelled()) {
        Finish(::grpc::Status::CANCELLED);
        return;
      }
      if (!described_) {
        Finish({::grpc::StatusCode::INVALID_ARGUMENT, "An upload starts with the file's description"});
        return;
      }
      v1::UploadFileResponse reply;
      *reply.mutable_file_info() = store_.add_file(filename_, std::move(content_));
      uploaded_ = reply.file_info().id();
      reserved_ = 0;  // the stored file holds them now
      out_ = serialize(reply);
      StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
      return;
    }
    v1::UploadFileRequest message;
    if (!parse(in_, message)) {
      Finish({::grpc::StatusCode::INVALID_ARGUMENT, "Request message does not decode"});
      return;
    }
    if (message.has_file_info()) {
      described_ = true;
      filename_ = message.file_info().filename();
    } else if (!message.chunk().empty()) {
      if (!store_.reserve_file_bytes(message.chunk().size())) {
        Finish({::grpc::StatusCode::RESOURCE_EXHAUSTED, kFilesFull});
        return;
      }
      reserved_ += message.chunk().size();
      content_ += message.chunk();
    }
    StartRead(&in_);
  }

  void start_download() {
    const auto& request = static_cast<const v1::DownloadFileRequest&>(*request_);
    download_ = store_.file(request.id());
    if (!download_) {
      Finish({::grpc::StatusCode::NOT_FOUND, "Not found"});
      return;
    }
    send_chunk();
  }

  // The next chunk of the download, or the end of the stream after the last one.
  void send_chunk() {
    if (sent_ == download_->size()) {
      Finish(::grpc::Status::OK);
      return;
    }
    v1::DownloadFileResponse chunk;
    const std::size_t size = std::min(kDownloadChunk, download_->size() - sent_);
    chunk.set_chunk(download_->substr(sent_, size));
    sent_ += size;
    out_ = serialize(chunk);
    StartWrite(&out_);
  }

  float cadence_seconds() const {
    const auto* f = request_->GetDescriptor()->FindFieldByName("cadence");
    const float cadence = f == nullptr ? 0.0f : request_->GetReflection()->GetFloat(*request_, f);
    return cadence >= 0.05f && cadence <= 3600.0f ? cadence : 1.0f;
  }

  // One metrics message: counts that move so that a client can see the stream live.
  void tick() {
    ++ticks_;
    reply_->Clear();
    const auto* d = reply_->GetDescriptor();
    const auto* r = reply_->GetReflection();
    if (const auto* f = d->FindFieldByName("device_count")) r->SetUInt64(reply_.get(), f, 3);
    if (const auto* f = d->FindFieldByName("online_device_count")) {
      r->SetUInt64(reply_.get(), f, ticks_ % 4);
    }
    if (const auto* f = d->FindFieldByName("online")) r->SetBool(reply_.get(), f, ticks_ % 2 == 1);
    if (const auto* f = d->FindFieldByName("device_temp_c")) {
      r->SetDouble(reply_.get(), f, 40.0 + static_cast<double>(ticks_ % 10));
    }
    out_ = serialize(*reply_);
    StartWrite(&out_);
  }

  ::grpc::GenericCallbackServerContext* context_;
  Store& store_;
  const gp::MethodDescriptor* method_ = nullptr;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
  std::unique_ptr<gp::Message> request_;
  std::unique_ptr<gp::Message> reply_;
  ::grpc::Alarm alarm_;
  unsigned long ticks_ = 0;
  // UploadFile: what the stream has brought so far, and the file bytes set aside for it.
  bool described_ = false;
  std::string filename_;
  std::string uploaded_;  // the id of the file this upload stored
  std::string content_;
  std::size_t reserved_ = 0;
  // DownloadFile: the file and how much of it went out.
  std::shared_ptr<const std::string> download_;
  std::size_t sent_ = 0;
};

class QuickstartService final : public ::grpc::CallbackGenericService {
 public:
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override {
    return new Call(context, store_);
  }

 private:
  Store store_;
};

}  // namespace

namespace vantor::fakes {

std::unique_ptr<::grpc::CallbackGenericService> make_quickstart_service() {
  return std::make_unique<QuickstartService>();
}

}  // namespace vantor::fakes
