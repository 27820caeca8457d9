// A fake user service on grpc++ (an independent gRPC implementation), scripted per call and
// recording every request with its metadata. It serves any method of vantor.user.v1.User through
// grpc++'s generic service, so a test scripts only the calls it makes. Listens on 127.0.0.1.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vantor::fakes {

struct RecordedCall {
  std::string method;                               // "/vantor.user.v1.User/FindTeam"
  std::multimap<std::string, std::string> metadata;  // as grpc++ reports it (no pseudo-headers)
  std::vector<std::string> requests;                 // the request messages, encoded
  std::string peer;                                  // "ipv4:127.0.0.1:54321": one per connection

  [[nodiscard]] std::string call() const;  // "FindTeam"
  [[nodiscard]] const std::string* metadata_value(const std::string& name) const;
};

struct ScriptedReply {
  std::vector<std::string> messages{};  // encoded reply messages, sent in order
  ::grpc::Status status = ::grpc::Status::OK;
  std::multimap<std::string, std::string> initial_metadata{};
  std::multimap<std::string, std::string> trailing_metadata{};
  std::chrono::milliseconds delay{0};     // before the reply is sent
  std::chrono::milliseconds interval{0};  // between two messages
  // Messages after `messages`, made one at a time (index 0, 1, ...) until it returns nullopt or
  // the client cancels the call: a stream that runs as long as its reader wants.
  std::function<std::optional<std::string>(std::size_t index)> generate{};
};

using CallScript = std::function<ScriptedReply(const RecordedCall&)>;

// How the service holds PINGs against a connection, as grpc++'s channel arguments say it; the
// defaults are grpc++'s own. A PING that comes sooner than `min_interval` after the one before (at
// any interval after the first while no call of the connection is open, unless
// `permit_without_calls`) is a strike until the service next sends HEADERS or DATA, and the strike
// past `max_strikes` closes the connection (GOAWAY ENHANCE_YOUR_CALM, "too_many_pings"). Tests
// shorten `min_interval` to run the same rule in less time.
struct PingPolicy {
  std::chrono::milliseconds min_interval{std::chrono::minutes(5)};
  int max_strikes = 2;
  bool permit_without_calls = false;
};

// The certificate and key of a fake service that speaks TLS (see TestAuthority).
struct ServerTls {
  std::string certificate_pem;
  std::string private_key_pem;
};

class FakeUserService {
 public:
  // Listens on 127.0.0.1:`port`; 0 picks a free port. With `tls`, only TLS (ALPN h2) is spoken.
  explicit FakeUserService(int port = 0, std::optional<ServerTls> tls = std::nullopt, PingPolicy pings = {});
  ~FakeUserService();
  FakeUserService(const FakeUserService&) = delete;
  FakeUserService& operator=(const FakeUserService&) = delete;

  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:{port}" ("https://..." with TLS)

  // Answers every later call of `call` ("FindTeam") with the script's reply. Calls without a
  // script end with UNIMPLEMENTED.
  void on(std::string call, CallScript script);
  // Answers every call that has no script of its own.
  void on_any(CallScript script);
  // Calls of `call` are answered as soon as their first request message has arrived, without
  // reading the rest of the request stream (a service refusing an upload early).
  void answer_early(std::string call);
  // Shorthands: one reply message with status OK, or a failure status.
  void reply(std::string call, const google::protobuf::Message& message);
  void fail(std::string call, ::grpc::StatusCode code, std::string message);

  // The calls received so far (each recorded once its request is complete), in order.
  [[nodiscard]] std::vector<RecordedCall> calls() const;
  // Calls that the client cancelled (RST_STREAM) before they finished.
  [[nodiscard]] int cancelled_calls() const;

  // Stops listening and ends every connection; the destructor does this too.
  void shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vantor::fakes
