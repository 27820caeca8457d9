// The quick-start user service: a small in-memory user service for trying the REST server locally.
//
// It answers every resource's Find, FindMany, Create, Update, Delete and Validate calls from one
// store that is generic over the resource messages (through the descriptors, so no per-resource code),
// plus Noop, GetServerInfo, FindAccount "me" and the metrics streams, which tick once per cadence.
// Nothing is persisted; it is not a reference of the real service's rules.
#include "quickstart_service.h"

#include "vantor/user/v1/user.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/time_util.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace {

namespace gp = google::protobuf;

constexpr std::string_view kServicePrefix = "/vantor.user.v1.User/";
constexpr const char* kOwnAccountId = "quickstart-account";

const gp::ServiceDescriptor& service() {
  return *vantor::user::v1::FindAccountRequest::descriptor()->file()->FindServiceByName("User");
}

std::unique_ptr<gp::Message> new_message(const gp::Descriptor* type) {
  return std::unique_ptr<gp::Message>(
      gp::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

bool parse(const grpc::ByteBuffer& buffer, gp::Message& message) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return message.ParseFromString(bytes);
}

grpc::ByteBuffer serialize(const gp::Message& message) {
  const std::string bytes = message.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Resources by message type, then by id. One mutex: this is a toy for local use.
class Store {
 public:
  using Outcome = grpc::Status;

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
    if (method.starts_with("Validate")) return Outcome::OK;  // everything passes here
    if (method.starts_with("Find") || method.starts_with("Delete")) {
      const std::string id = qr.GetString(request, in);
      const std::string type = method.starts_with("Find")
                                   ? out->message_type()->full_name()
                                   : resource_of_delete(method);
      auto& table = items_[type];
      auto it = table.find(id);
      if (it == table.end()) return {grpc::StatusCode::NOT_FOUND, "Not found"};
      if (method.starts_with("Find")) {
        rr.MutableMessage(&reply, out)->CopyFrom(*it->second);
      } else {
        table.erase(it);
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
      if (create) {
        if (id.empty()) id = std::to_string(++next_id_);
        if (table.contains(id)) return {grpc::StatusCode::ALREADY_EXISTS, "Already exists"};
        ir.SetString(item.get(), id_field, id);
        stamp(*item, "created_at", "created_by_account_id");
      } else {
        auto it = table.find(id);
        if (it == table.end()) return {grpc::StatusCode::NOT_FOUND, "Not found"};
        copy_field(*it->second, *item, "created_at");
        copy_field(*it->second, *item, "created_by_account_id");
        stamp(*item, "updated_at", "updated_by_account_id");
      }
      rr.MutableMessage(&reply, out)->CopyFrom(*item);
      table[id] = std::move(item);
      return Outcome::OK;
    }
    return {grpc::StatusCode::UNIMPLEMENTED, "Not offered by the quick-start user service"};
  }

 private:
  // "DeleteTeam" -> "vantor.user.v1.Team"
  static std::string resource_of_delete(std::string_view method) {
    return "vantor.user.v1." + std::string(method.substr(6));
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
  std::map<std::string, std::map<std::string, std::unique_ptr<gp::Message>>> items_;
  long next_id_ = 0;
};

// One reactor per call: reads the one request, then answers once (unary) or ticks (metrics streams).
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(grpc::GenericCallbackServerContext* context, Store& store) : store_(store) {
    const std::string& path = context->method();
    if (path.starts_with(kServicePrefix)) {
      method_ = service().FindMethodByName(path.substr(kServicePrefix.size()));
    }
    if (method_ == nullptr || method_->client_streaming()) {
      Finish({grpc::StatusCode::UNIMPLEMENTED, "Not offered by the quick-start user service"});
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish({grpc::StatusCode::INVALID_ARGUMENT, "Missing request message"});
      return;
    }
    request_ = new_message(method_->input_type());
    reply_ = new_message(method_->output_type());
    if (!parse(in_, *request_)) {
      Finish({grpc::StatusCode::INVALID_ARGUMENT, "Request message does not decode"});
      return;
    }
    if (method_->server_streaming()) {
      tick();
      return;
    }
    const grpc::Status status = answer();
    if (!status.ok()) {
      Finish(status);
      return;
    }
    out_ = serialize(*reply_);
    StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::CANCELLED);
      return;
    }
    const float cadence = cadence_seconds();
    alarm_.Set(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(cadence * 1000)),
               [this](bool fired) {
                 if (fired) {
                   tick();
                 } else {
                   Finish(grpc::Status::CANCELLED);
                 }
               });
  }

  void OnCancel() override { alarm_.Cancel(); }
  void OnDone() override { delete this; }

 private:
  grpc::Status answer() {
    const std::string& name = method_->name();
    if (name == "Noop") return grpc::Status::OK;
    if (name == "GetServerInfo") {
      auto& info = static_cast<vantor::user::v1::GetServerInfoResponse&>(*reply_);
      (*info.mutable_oauth_client_ids())["githubClientId"] = "quickstart-github-client";
      return grpc::Status::OK;
    }
    if (name == "FindAccount" &&
        static_cast<const vantor::user::v1::FindAccountRequest&>(*request_).id() == "me") {
      auto& account = *static_cast<vantor::user::v1::FindAccountResponse&>(*reply_).mutable_account();
      account.set_id(kOwnAccountId);
      account.set_name("Quick Start");
      account.set_email("quickstart@localhost");
      return grpc::Status::OK;
    }
    return store_.call(name, *request_, *reply_);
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

  Store& store_;
  const gp::MethodDescriptor* method_ = nullptr;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::unique_ptr<gp::Message> request_;
  std::unique_ptr<gp::Message> reply_;
  grpc::Alarm alarm_;
  unsigned long ticks_ = 0;
};

class QuickstartService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Call(context, store_);
  }

 private:
  Store store_;
};

}  // namespace

namespace vantor::fakes {

std::unique_ptr<grpc::CallbackGenericService> make_quickstart_service() {
  return std::make_unique<QuickstartService>();
}

}  // namespace vantor::fakes
