/*
 * A grpc++ callback generic service that accepts a call of any method, records it (method, peer,
 * client metadata and every request message as raw bytes) and answers with a reply chosen by a
 * per-method script or the fallback script. Impl keeps the scripts, the early-answer set, the
 * recorded calls and the cancel count under one mutex: the test thread writes scripts and reads
 * calls, while grpc++'s callback threads record and answer. Each call gets a heap Reactor that
 * reads the request stream, asks Impl::answer once, then sends metadata, the fixed messages and
 * any generated ones, and finishes with the scripted status. Delays and intervals run on detached
 * threads.
 */
#include "fake_user_service.h"

#include <google/protobuf/message.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace vantor::fakes {

namespace {

// call() strips this; methods of any other service keep their full path.
constexpr std::string_view kServicePrefix = "/vantor.user.v1.User/";

// The slices are joined in order; when Dump fails the result is "", the same as an empty message.
std::string to_string(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const ::grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

}  // namespace

std::string RecordedCall::call() const {
  // For example "/vantor.user.v1.User/Login" gives "Login".
  return method.starts_with(kServicePrefix) ? method.substr(kServicePrefix.size()) : method;
}

// With repeated keys the multimap's find returns one of them; nullptr when the name is absent.
const std::string* RecordedCall::metadata_value(const std::string& name) const {
  const auto it = metadata.find(name);
  return it == metadata.end() ? nullptr : &it->second;
}

struct FakeUserService::Impl final : ::grpc::CallbackGenericService {
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* context) override;

  // Asked by the reactor after every message it reads, so answer_early() also applies to calls
  // already in progress.
  bool answers_early(const std::string& call) const {
    std::lock_guard lock(mutex);
    return early.contains(call);
  }

  // The call is recorded under the lock before its script runs, so calls() shows it only once its
  // request is complete.
  ScriptedReply answer(const RecordedCall& call) {
    CallScript script;
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      const auto it = scripts.find(call.call());
      // The script is copied and then run outside the lock, so a script may call on() or calls()
      // without deadlocking on the non-recursive mutex.
      script = it != scripts.end() ? it->second : fallback;
    }
    // With neither a script nor a fallback the call ends with UNIMPLEMENTED and names the method.
    if (!script) return {.status = ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "no reply scripted for " + call.call())};
    return script(call);
  }

  mutable std::mutex mutex;
  std::map<std::string, CallScript, std::less<>> scripts;
  CallScript fallback;
  std::set<std::string, std::less<>> early;
  std::vector<RecordedCall> calls;
  int cancelled = 0;
  std::unique_ptr<::grpc::Server> server;
};

namespace {

// One call: reads the whole request stream, then sends the scripted reply.
class Reactor final : public ::grpc::ServerGenericBidiReactor {
 public:
  // Method, peer and metadata are copied into owned strings, because the context's string refs
  // belong to the call; the first read starts at once.
  Reactor(FakeUserService::Impl& service, ::grpc::GenericCallbackServerContext* context)
      : service_(service), context_(context) {
    call_.method = context->method();
    call_.peer = context->peer();
    for (const auto& [name, value] : context->client_metadata()) {
      call_.metadata.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    StartRead(&in_);
  }

  // A failed read means either the end of the request stream, which is then answered with every
  // message read, or a cancelled call, which ends without answering.
  void OnReadDone(bool ok) override {
    if (ok) {
      call_.requests.push_back(to_string(in_));
      in_.Clear();
      // With an early answer, a single message read is enough and the rest of the stream is never
      // read.
      if (!service_.answers_early(call_.call())) {
        StartRead(&in_);
        return;
      }
    } else if (context_->IsCancelled()) {
      Finish(::grpc::Status::CANCELLED);
      return;
    }
    reply_ = service_.answer(call_);
    // The reply is kept in the reactor because respond and the later writes run after this
    // callback returns.
    after(reply_.delay, [this] { respond(); });
  }

  // A failed write ends the call as cancelled; otherwise the next message follows after the
  // interval.
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(::grpc::Status::CANCELLED);
      return;
    }
    ++next_;
    after(reply_.interval, [this] { write_next(); });
  }

  void OnCancel() override {
    std::lock_guard lock(service_.mutex);
    ++service_.cancelled;
  }

  // grpc++ calls OnDone once after Finish, which ends the reactor that CreateReactor allocated.
  void OnDone() override { delete this; }

 private:
  // Initial metadata must be added before the first write; trailing metadata goes out with Finish.
  void respond() {
    for (const auto& [name, value] : reply_.initial_metadata) context_->AddInitialMetadata(name, value);
    for (const auto& [name, value] : reply_.trailing_metadata) context_->AddTrailingMetadata(name, value);
    write_next();
  }

  // Fixed messages come first, then generate with an index counted from 0: with 2 fixed messages
  // and next_ 3, generate(1) is called.
  void write_next() {
    std::optional<std::string> message;
    if (next_ < reply_.messages.size()) {
      message = reply_.messages[next_];
    } else if (reply_.generate && !context_->IsCancelled()) {
      message = reply_.generate(next_ - reply_.messages.size());
    }
    if (!message) {
      // Once there is nothing left to send, the scripted status ends the call, or CANCELLED if the
      // client cancelled it.
      Finish(context_->IsCancelled() ? ::grpc::Status::CANCELLED : reply_.status);
      return;
    }
    ::grpc::Slice slice(*message);
    // The buffer is a member because it must live until OnWriteDone.
    out_ = ::grpc::ByteBuffer(&slice, 1);
    StartWrite(&out_);
  }

  // Runs `step` after `pause`, at once when there is none. The reactor lives until Finish, so the
  // waiting thread may use it; a call cancelled by the client stops waiting at once.
  template <class Step>
  void after(std::chrono::milliseconds pause, Step step) {
    // A zero or negative pause runs the step inline on the current callback thread.
    if (pause.count() <= 0) {
      step();
      return;
    }
    std::thread([this, pause, step] {
      const auto until = std::chrono::steady_clock::now() + pause;
      // Polling every 2 ms notices a cancellation soon after it happens.
      while (std::chrono::steady_clock::now() < until && !context_->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      step();
    }).detach();
  }

  FakeUserService::Impl& service_;
  ::grpc::GenericCallbackServerContext* context_;
  RecordedCall call_;
  ScriptedReply reply_;
  // Counts across the fixed messages and then the generated ones.
  std::size_t next_ = 0;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
};

}  // namespace

::grpc::ServerGenericBidiReactor* FakeUserService::Impl::CreateReactor(::grpc::GenericCallbackServerContext* context) {
  return new Reactor(*this, context);
}

FakeUserService::FakeUserService(int port, std::optional<ServerTls> tls, PingPolicy pings)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
  std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::InsecureServerCredentials();
  if (tls) {
    ::grpc::SslServerCredentialsOptions options;
    options.pem_key_cert_pairs.push_back({tls->private_key_pem, tls->certificate_pem});
    credentials = ::grpc::SslServerCredentials(options);
  }
  ::grpc::ServerBuilder builder;
  // With port 0 grpc++ picks a port and writes it to port_ in BuildAndStart.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &port_);
  builder.RegisterCallbackGenericService(impl_.get());
  builder.SetMaxReceiveMessageSize(-1);  // uploads carry a whole file in one message
  // -1 lifts the size limit for replies as well.
  builder.SetMaxSendMessageSize(-1);
  // The PingPolicy fields become grpc++'s channel arguments, converted to the int the call takes.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(pings.min_interval.count()));
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, pings.max_strikes);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, pings.permit_without_calls ? 1 : 0);
  impl_->server = builder.BuildAndStart();
  // port_ stays 0 when binding failed, even if a server object was built.
  if (!impl_->server || port_ == 0) throw std::runtime_error("fake user service: cannot listen");
}

FakeUserService::~FakeUserService() { shutdown(); }

std::string FakeUserService::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeUserService::on(std::string call, CallScript script) {
  std::lock_guard lock(impl_->mutex);
  // A replaced script applies only to calls answered after this; a call already answered keeps the
  // copy it took.
  impl_->scripts[std::move(call)] = std::move(script);
}

void FakeUserService::answer_early(std::string call) {
  std::lock_guard lock(impl_->mutex);
  impl_->early.insert(std::move(call));
}

void FakeUserService::on_any(CallScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(script);
}

void FakeUserService::reply(std::string call, const google::protobuf::Message& message) {
  // The message is serialized once, now, so later changes to it do not affect the reply.
  on(std::move(call), [bytes = message.SerializeAsString()](const RecordedCall&) {
    return ScriptedReply{.messages = {bytes}};
  });
}

void FakeUserService::fail(std::string call, ::grpc::StatusCode code, std::string message) {
  on(std::move(call), [status = ::grpc::Status(code, std::move(message))](const RecordedCall&) {
    return ScriptedReply{.status = status};
  });
}

std::vector<RecordedCall> FakeUserService::calls() const {
  std::lock_guard lock(impl_->mutex);
  // A copy, so the caller may read it while new calls are still being recorded.
  return impl_->calls;
}

int FakeUserService::cancelled_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cancelled;
}

void FakeUserService::shutdown() {
  // Resetting the server below makes a second call, as from the destructor after an explicit
  // shutdown, do nothing.
  if (impl_->server) {
    // Calls still running after a second are cancelled, so a test never hangs here.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

}  // namespace vantor::fakes
