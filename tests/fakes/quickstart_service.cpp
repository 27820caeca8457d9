#include "quickstart_service.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

namespace vantor::fakes {

namespace {

namespace gp = google::protobuf;
using Message = std::unique_ptr<gp::Message>;

constexpr std::string_view package = "vantor.user.v1.";

Message make(const gp::Descriptor* type) {
  return Message(gp::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

ScriptedReply reply_with(const gp::Message& message) { return ScriptedReply{.messages = {message.SerializeAsString()}}; }

ScriptedReply failure(grpc::StatusCode code, std::string message) {
  return ScriptedReply{.status = grpc::Status(code, std::move(message))};
}

std::string string_field(const gp::Message& message, const char* name) {
  const gp::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  return field != nullptr && field->type() == gp::FieldDescriptor::TYPE_STRING
             ? message.GetReflection()->GetString(message, field)
             : std::string();
}

// Sets the named field when the message has it with that type.
void set_string(gp::Message& message, const char* name, const std::string& value) {
  const gp::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  if (field != nullptr && field->type() == gp::FieldDescriptor::TYPE_STRING && !field->is_repeated()) {
    message.GetReflection()->SetString(&message, field, value);
  }
}

void set_number(gp::Message& message, const char* name, double value) {
  const gp::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  if (field == nullptr || field->is_repeated()) return;
  const gp::Reflection* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_UINT64: reflection->SetUInt64(&message, field, static_cast<std::uint64_t>(value)); break;
    case gp::FieldDescriptor::CPPTYPE_DOUBLE: reflection->SetDouble(&message, field, value); break;
    case gp::FieldDescriptor::CPPTYPE_BOOL: reflection->SetBool(&message, field, value != 0); break;
    default: break;
  }
}

// Sets a google.protobuf.Timestamp field to now.
void stamp(gp::Message& message, const char* name) {
  const gp::FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
  if (field == nullptr || field->message_type() == nullptr ||
      field->message_type()->full_name() != "google.protobuf.Timestamp") {
    return;
  }
  gp::Message* timestamp = message.GetReflection()->MutableMessage(&message, field);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  timestamp->GetReflection()->SetInt64(timestamp, timestamp->GetDescriptor()->FindFieldByName("seconds"), seconds);
}

// Every resource, stored encoded by message type and id.
class Store {
 public:
  ScriptedReply answer(const RecordedCall& call) {
    const std::string name = call.call();
    const gp::MethodDescriptor* method =
        gp::DescriptorPool::generated_pool()->FindMethodByName(std::string(package) + "User." + name);
    if (method == nullptr) return failure(grpc::StatusCode::UNIMPLEMENTED, "no such call: " + name);
    Message request = make(method->input_type());
    request->ParseFromString(call.requests.empty() ? std::string() : call.requests.front());
    Message reply = make(method->output_type());

    if (name == "Noop" || name == "GetServerInfo") return reply_with(*reply);
    if (name.starts_with("Stream")) return metrics(method->output_type(), *request);
    if (name == "FindAccount" && string_field(*request, "id") == "me") {
      gp::Message* account = reply->GetReflection()->MutableMessage(reply.get(), method->output_type()->field(0));
      set_string(*account, "id", "me");
      set_string(*account, "name", "Quick Start");
      set_string(*account, "email", "quickstart@localhost");
      return reply_with(*reply);
    }
    for (const std::string_view verb : {"FindMany", "Find", "Create", "Update", "Delete", "Validate"}) {
      if (name.starts_with(verb)) return resource_call(verb, name.substr(verb.size()), *request, *reply);
    }
    return failure(grpc::StatusCode::UNIMPLEMENTED, name + " is not served by the quick-start user service");
  }

 private:
  // The call's resource: field 1 of the request (Create, Update, Validate), of the reply (Find,
  // FindMany), or the message named by the call (Delete).
  static const gp::Descriptor* resource_of(std::string_view verb, const std::string& noun, const gp::Message& request,
                                           const gp::Message& reply) {
    if (verb == "Delete") return gp::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(package) + noun);
    const gp::Descriptor* carrier = verb == "Find" || verb == "FindMany" ? reply.GetDescriptor() : request.GetDescriptor();
    const gp::FieldDescriptor* field = carrier->FindFieldByNumber(1);
    return field != nullptr ? field->message_type() : nullptr;
  }

  ScriptedReply resource_call(std::string_view verb, const std::string& noun, const gp::Message& request,
                              gp::Message& reply) {
    const gp::Descriptor* type = resource_of(verb, noun, request, reply);
    if (type == nullptr) return failure(grpc::StatusCode::UNIMPLEMENTED, "no resource behind " + std::string(verb) + noun);
    if (verb == "Validate") return reply_with(reply);  // everything passes

    const gp::FieldDescriptor* slot = reply.GetDescriptor()->FindFieldByNumber(1);
    std::lock_guard lock(mutex_);
    auto& stored = resources_[type->full_name()];
    if (verb == "FindMany") {
      for (const auto& [id, bytes] : stored) reply.GetReflection()->AddMessage(&reply, slot)->ParseFromString(bytes);
      return reply_with(reply);
    }
    if (verb == "Find" || verb == "Delete") {
      const std::string id = string_field(request, "id");
      const auto found = stored.find(id);
      if (found == stored.end()) return failure(grpc::StatusCode::NOT_FOUND, type->name() + " " + id + " not found");
      if (verb == "Delete") {
        stored.erase(found);
      } else {
        reply.GetReflection()->MutableMessage(&reply, slot)->ParseFromString(found->second);
      }
      return reply_with(reply);
    }
    // Create and Update carry the resource in field 1.
    Message resource = make(type);
    resource->CopyFrom(request.GetReflection()->GetMessage(request, request.GetDescriptor()->FindFieldByNumber(1)));
    std::string id = string_field(*resource, "id");
    if (verb == "Create") {
      char generated[40];
      std::snprintf(generated, sizeof generated, "00000000-0000-4000-8000-%012llx", ++next_id_);
      if (id.empty()) id = generated;
      set_string(*resource, "id", id);
      stamp(*resource, "created_at");
    } else if (!stored.contains(id)) {
      return failure(grpc::StatusCode::NOT_FOUND, type->name() + " " + id + " not found");
    } else {
      stamp(*resource, "updated_at");
    }
    stored[id] = resource->SerializeAsString();
    reply.GetReflection()->MutableMessage(&reply, slot)->CopyFrom(*resource);
    return reply_with(reply);
  }

  // A metrics stream that ticks at the request's cadence, counting the stored devices.
  ScriptedReply metrics(const gp::Descriptor* type, const gp::Message& request) {
    const gp::FieldDescriptor* cadence = request.GetDescriptor()->FindFieldByName("cadence");
    const float seconds = cadence != nullptr ? request.GetReflection()->GetFloat(request, cadence) : 0;
    return ScriptedReply{.interval = std::chrono::milliseconds(seconds > 0 ? static_cast<long>(seconds * 1000) : 1000),
                         .generate = [this, type](std::size_t tick) -> std::optional<std::string> {
                           std::size_t devices = 0;
                           {
                             std::lock_guard lock(mutex_);
                             devices = resources_[std::string(package) + "Device"].size();
                           }
                           Message metrics = make(type);
                           set_number(*metrics, "device_count", static_cast<double>(devices));
                           set_number(*metrics, "online_device_count", static_cast<double>(devices));
                           set_number(*metrics, "online", 1);
                           set_number(*metrics, "device_temp_c", 20.0 + static_cast<double>(tick % 10) / 10);
                           return metrics->SerializeAsString();
                         }};
  }

  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> resources_;
  unsigned long long next_id_ = 0;
};

}  // namespace

void serve_quickstart(FakeUserService& service) {
  auto store = std::make_shared<Store>();
  service.on_any([store](const RecordedCall& call) { return store->answer(call); });
}

}  // namespace vantor::fakes
