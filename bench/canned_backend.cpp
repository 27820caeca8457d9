// A user service stand-in for load tests: an HTTP/2 server (nghttp2) that answers every gRPC
// call at once with a canned reply message chosen by the call's path, status 0. It reads nothing
// of the request but its path, so that the backend costs as little as possible and the figures
// measure the server in front of it. One io_context and one SO_REUSEPORT listener per thread.
//
// The four metrics streams (Stream*Metrics) stay open and send one StreamTeamMetricsResponse
// every 100 ms from the call's start until the client cancels: `device_count` holds the time it was
// sent (microseconds of the machine's monotonic clock, which every process shares), so that a
// client can tell how long each message took to reach it; `online_device_count` counts up.
//
// With TEAM_NAME_BYTES, FindManyTeams answers two teams whose names are that long instead (a list
// of megabytes, as any authenticated client can make one), from the same one copy for every call.
// With TAG_NAME_CHARS, FindManyTags answers twelve tags whose names are that many U+0001 characters,
// which JSON writes as six bytes each (\u0001): 348,000 make a message of 4.18 MB, just under the
// 4 MiB that a reply message may be, and 25 MB of JSON, again from one copy for every call.
//
//   canned_backend PORT THREADS [TEAM_NAME_BYTES [TAG_NAME_CHARS]]
#include "vantor/user/v1/user.pb.h"

#include "reuseport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// gRPC framing: a zero compression flag, the length (big-endian) and the message.
std::string framed(const google::protobuf::Message& message) {
  std::string bytes = message.SerializeAsString();
  std::string out(5, '\0');
  auto size = static_cast<std::uint32_t>(bytes.size());
  out[1] = static_cast<char>(size >> 24);
  out[2] = static_cast<char>(size >> 16);
  out[3] = static_cast<char>(size >> 8);
  out[4] = static_cast<char>(size);
  return out + bytes;
}

// A team of the size a real one has: a description, a few members and devices, audit fields.
void fill_team(vantor::user::v1::Team& team, int n) {
  const std::string suffix = std::to_string(100000000000 + n);
  team.set_id("5e8a1c3f-2b7d-4f6e-8a9c-" + suffix);
  team.set_name("Cold store operations " + std::to_string(n));
  team.set_description("Keeps the north wing below 4 degrees; on call around the clock");
  for (int i = 0; i < 4; ++i) {
    team.add_member_account_ids("7d2f0c1e-5b4a-4e8f-9c3d-2a1b0e9f8d" + std::to_string(10 + i));
    team.add_device_ids("1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c" + std::to_string(10 + i));
  }
  team.mutable_created_at()->set_seconds(1700000000);
  team.set_created_by_account_id("7d2f0c1e-5b4a-4e8f-9c3d-2a1b0e9f8d7c");
  team.set_owner_account_id("7d2f0c1e-5b4a-4e8f-9c3d-2a1b0e9f8d7c");
}

// A lambda as a real one looks: a script, where it runs, modules, an enum, audit fields.
void fill_lambda(vantor::user::v1::Lambda& lambda, int n) {
  lambda.set_id("3c9e7a21-6d4b-4f0a-b8e2-" + std::to_string(100000000000 + n));
  lambda.set_name("Defrost cycle " + std::to_string(n));
  lambda.set_description("Runs the defrost cycle when the coil sensor reads ice");
  lambda.set_script("local t = sensor.read('coil')\nif t < -2 then relay.pulse('defrost', 900) end\n");
  auto& devices = *lambda.mutable_run_at()->mutable_devices();
  for (int i = 0; i < 3; ++i) devices.add_device_ids("1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c" + std::to_string(10 + i));
  for (const char* name : {"lua-cjson", "luasocket"}) {
    auto& module = *lambda.add_luarocks_modules();
    module.set_module(name);
    module.set_version("2.1.0-1");
  }
  lambda.set_script_content_type(vantor::user::v1::Lambda::Lua);
  lambda.mutable_created_at()->set_seconds(1700000000);
  lambda.set_created_by_account_id("7d2f0c1e-5b4a-4e8f-9c3d-2a1b0e9f8d7c");
  lambda.set_owner_team_id("5e8a1c3f-2b7d-4f6e-8a9c-100000000000");
}

// The length of the team names of the large list (0: the list of 100).
std::size_t large_team_names = 0;
// The length of the tag names of the large tag list, in characters (0: no tags).
std::size_t large_tag_names = 0;

std::map<std::string, std::string, std::less<>> canned_replies() {
  std::map<std::string, std::string, std::less<>> replies;
  replies["/vantor.user.v1.User/Noop"] = framed(vantor::user::v1::NoopResponse());
  vantor::user::v1::GetServerInfoResponse info;
  (*info.mutable_oauth_client_ids())["githubClientId"] = "Iv1.8a61f9b3a7aba766";
  (*info.mutable_oauth_client_ids())["gitlabClientId"] =
      "9f1d0c0b4c6a4e0c8f0b7f3f1e2d3c4b5a69788796a5b4c3d2e1f00112233445";
  replies["/vantor.user.v1.User/GetServerInfo"] = framed(info);

  // The teams resource: one team as every read and write returns it, a list of 100, the caller's
  // account; ValidateTeam answers with no errors (the empty reply).
  vantor::user::v1::FindTeamResponse found;
  fill_team(*found.mutable_team(), 0);
  replies["/vantor.user.v1.User/FindTeam"] = framed(found);
  vantor::user::v1::CreateTeamResponse created;
  fill_team(*created.mutable_team(), 0);
  replies["/vantor.user.v1.User/CreateTeam"] = framed(created);
  vantor::user::v1::FindManyTeamsResponse many;
  for (int i = 0; i < (large_team_names > 0 ? 2 : 100); ++i) {
    fill_team(*many.add_teams(), i);
    if (large_team_names > 0) many.mutable_teams(i)->set_name(std::string(large_team_names, i == 0 ? 'a' : 'b'));
  }
  replies["/vantor.user.v1.User/FindManyTeams"] = framed(many);
  if (large_tag_names > 0) {
    vantor::user::v1::FindManyTagsResponse tags;
    for (int i = 0; i < 12; ++i) {
      auto& tag = *tags.add_tags();
      tag.set_id("9b4e2d7a-1c3f-4a6e-8d5b-" + std::to_string(100000000000 + i));
      tag.set_name(std::string(large_tag_names, '\x01'));
      tag.mutable_created_at()->set_seconds(1700000000);
      tag.set_created_by_account_id("7d2f0c1e-5b4a-4e8f-9c3d-2a1b0e9f8d7c");
      tag.set_owner_account_id("7d2f0c1e-5b4a-4e8f-9c3d-2a1b0e9f8d7c");
    }
    replies["/vantor.user.v1.User/FindManyTags"] = framed(tags);
  }
  vantor::user::v1::FindManyLambdasResponse lambdas;
  for (int i = 0; i < 100; ++i) fill_lambda(*lambdas.add_lambdas(), i);
  replies["/vantor.user.v1.User/FindManyLambdas"] = framed(lambdas);
  vantor::user::v1::FindAccountResponse me;
  me.mutable_account()->set_id("7d2f0c1e-5b4a-4e8f-9c3d-2a1b0e9f8d7c");
  me.mutable_account()->set_email("operator@example.com");
  replies["/vantor.user.v1.User/FindAccount"] = framed(me);
  return replies;
}

const std::map<std::string, std::string, std::less<>>& replies() {
  static const auto table = canned_replies();
  return table;
}

const std::string& empty_reply() {
  static const std::string bytes(5, '\0');
  return bytes;
}

constexpr auto kMetricsPeriod = std::chrono::milliseconds(100);

bool is_metrics_path(std::string_view path) {
  return path.starts_with("/vantor.user.v1.User/Stream") && path.ends_with("Metrics");
}

std::uint64_t monotonic_micros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct Stream {
  std::string path;
  const std::string* reply = nullptr;
  std::size_t sent = 0;
  // A metrics stream: framed messages not yet handed to nghttp2, and when the next is due.
  bool metrics = false;
  std::string pending;
  std::chrono::steady_clock::time_point due{};
  std::uint64_t count = 0;
};

nghttp2_nv header(const char* name, const char* value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
          std::strlen(value), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

class Session {
 public:
  Session() {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 10000},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 30);
  }
  ~Session() { nghttp2_session_del(session_); }

  nghttp2_session* get() { return session_; }

  // Queues the metrics messages that have fallen due.
  void tick() {
    const auto now = std::chrono::steady_clock::now();
    for (std::int32_t id : metrics_) {
      auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
      if (stream == nullptr || now < stream->due) continue;
      vantor::user::v1::StreamTeamMetricsResponse message;
      message.set_device_count(monotonic_micros());
      message.set_online_device_count(++stream->count);
      stream->pending += framed(message);
      stream->due += kMetricsPeriod;
      nghttp2_session_resume_data(session_, id);
    }
  }
  bool has_metrics() const { return !metrics_.empty(); }

 private:
  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, new Stream());
    }
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void*) {
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream != nullptr &&
        std::string_view(reinterpret_cast<const char*>(name), name_length) == ":path") {
      stream->path.assign(reinterpret_cast<const char*>(value), value_length);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr) return 0;
    std::array<nghttp2_nv, 2> headers{header(":status", "200"),
                                      header("content-type", "application/grpc")};
    nghttp2_data_provider provider{};
    if (is_metrics_path(stream->path)) {
      stream->metrics = true;
      stream->due = std::chrono::steady_clock::now();
      static_cast<Session*>(self)->metrics_.insert(frame->hd.stream_id);
      provider.read_callback = &read_metrics;
      nghttp2_submit_response(session, frame->hd.stream_id, headers.data(), headers.size(), &provider);
      return 0;
    }
    auto found = replies().find(stream->path);
    stream->reply = found == replies().end() ? &empty_reply() : &found->second;
    provider.read_callback = &read_reply;
    nghttp2_submit_response(session, frame->hd.stream_id, headers.data(), headers.size(), &provider);
    return 0;
  }

  static ssize_t read_reply(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                            std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void*) {
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    std::size_t n = std::min(length, stream->reply->size() - stream->sent);
    std::memcpy(buffer, stream->reply->data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->reply->size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::array<nghttp2_nv, 1> trailers{header("grpc-status", "0")};
      nghttp2_submit_trailer(session, stream_id, trailers.data(), trailers.size());
    }
    return static_cast<ssize_t>(n);
  }

  static ssize_t read_metrics(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t*, nghttp2_data_source*, void*) {
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (stream->pending.empty()) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(length, stream->pending.size());
    std::memcpy(buffer, stream->pending.data(), n);
    stream->pending.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* self) {
    static_cast<Session*>(self)->metrics_.erase(stream_id);
    delete static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::set<std::int32_t> metrics_;  // open metrics streams
};

constexpr std::size_t kWriteBatch = 1 << 20;

asio::awaitable<void> serve(tcp::socket socket) {
  Session session;
  asio::steady_timer tick(socket.get_executor());
  std::array<std::uint8_t, 64 * 1024> input;
  std::string output;
  for (;;) {
    output.clear();
    // In batches, so that thousands of streams of large replies are not gathered into one write.
    while (output.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session.get(), &data);
      if (n <= 0) break;
      output.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!output.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(output), kTuple);
      if (ec) co_return;
      if (output.size() >= kWriteBatch) continue;  // more may wait to be sent
    }
    if (!nghttp2_session_want_read(session.get()) && !nghttp2_session_want_write(session.get())) {
      co_return;
    }
    if (!session.has_metrics()) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(input), kTuple);
      if (ec) co_return;
      if (nghttp2_session_mem_recv(session.get(), input.data(), n) < 0) co_return;
      continue;
    }
    // With metrics streams open, the connection also wakes every 10 ms to send what fell due.
    using namespace asio::experimental::awaitable_operators;
    tick.expires_after(std::chrono::milliseconds(10));
    auto either = socket.async_read_some(asio::buffer(input), kTuple) || tick.async_wait(kTuple);
    auto woken = co_await std::move(either);
    if (woken.index() == 0) {
      auto [ec, n] = std::get<0>(woken);
      if (ec) co_return;
      if (nghttp2_session_mem_recv(session.get(), input.data(), n) < 0) co_return;
    }
    session.tick();
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: canned_backend PORT THREADS [TEAM_NAME_BYTES [TAG_NAME_CHARS]]\n";
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  int threads = std::atoi(argv[2]);
  if (argc > 3) large_team_names = static_cast<std::size_t>(std::atoll(argv[3]));
  if (argc > 4) large_tag_names = static_cast<std::size_t>(std::atoll(argv[4]));
  replies();  // build the table before the threads start

  vantor::bench::run_reuseport("127.0.0.1", port, threads,
                               [](tcp::acceptor& acceptor) { return listen(acceptor); });
}
