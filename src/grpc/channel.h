// The channel to the user service: one HTTP/2 connection, served by its own thread, shared by
// every handle. Handles are cheap to copy; every copy (clone) uses the same connection. Calls are
// multiplexed as HTTP/2 streams and complete on the calling coroutine's own executor.
#pragma once

#include "grpc/keepalive.h"
#include "grpc/status.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::replies {
class ReplyBudget;
}

namespace vantor::grpc {

namespace detail {
class CallState;
class ChannelCore;
}  // namespace detail

// Unknown "Service was not ready: transport error": how a call ends on a channel whose task ended.
Status channel_not_ready_status();

// Where Debian's ca-certificates keeps the Mozilla set of public web root authorities (without the
// local additions that the system's certificate store may hold).
inline constexpr std::string_view kPublicWebRootsDirectory = "/usr/share/ca-certificates/mozilla";

// Reads that took reply bytes from the channel's plain connections since it opened, by the thread
// that did them: which thread carries the traffic, for tests and diagnostics.
struct ChannelReads {
  std::uint64_t channel_thread = 0;
  std::uint64_t calling_threads = 0;  // workers that read the replies of their own calls
};

// A dial (resolving the host, the TCP connection, for https the TLS handshake, and the user
// service's first SETTINGS, without which no HTTP/2 connection is made) that has not ended after
// this long fails: an address that drops connection attempts (a host gone from the network, a full
// listen queue) would otherwise hold its calls for the kernel's SYN retries, over two minutes, and
// one that takes the connection and says nothing would hold them until the keepalive gave up.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// A dial whose connection goes away as it is made (the user service's GOAWAY comes with its
// SETTINGS, as from a service that is shutting down) is followed by this many more for the calls
// that wait, all within the first one's connect time; when each goes away so, those calls end with
// Unavailable. Few, so that such a service is not dialed in a loop while calls wait.
inline constexpr int kDialsAfterGoingAway = 1;

// How long the channel waits for the user service. Only tests change them, to run the same rules
// on a shorter scale (with a service whose own times they shorten alike).
struct ChannelTimes {
  std::chrono::milliseconds connect = kConnectTimeout;
  KeepaliveTimes keepalive{};
};

// The room that the messages of whole replies (every call but a server-streaming one) take of a
// reply budget, shared with what renders and writes the replies (replies/reply_budget.h). A
// message takes its room as its length prefix arrives, and hands it to its caller with the
// message. One that fits a stream window has arrived before anything could hold it back: it takes
// its room whatever is left. A larger one that finds no room waits for it with its stream window's
// worth received, its window held back, behind those that wait before it; once it has room its
// window opens for all of it. A message that would wait beside too many others, or that waits too
// long, is refused: its call ends with Unavailable "no memory left for the reply, try again
// later" (retry_after set), and its stream is reset, so that the user service lets its reply go.
struct ReplyRoomOptions {
  replies::ReplyBudget* budget = nullptr;  // none: messages take no room. One channel per budget.
  std::size_t most_waiting = 256;               // messages waiting for room at once
  std::uint64_t most_waiting_bytes = 256 << 20;  // of what their prefixes announce, at once
  std::chrono::milliseconds most_wait{std::chrono::seconds(20)};
};

// How the channel reaches the user service beyond its address.
struct ChannelOptions {
  // The certificate authorities (PEM) an https user service must be vouched for by. Empty: the
  // public web root authorities from kPublicWebRootsDirectory. Not used for http addresses.
  std::string trust_anchors_pem;
  // Told, on the channel's thread, when a step of the channel failed with an exception (out of
  // memory), with the exception's description; then the calls in flight end with Unknown and the
  // next call dials anew. Must not throw.
  std::function<void(std::string_view description)> on_failure = nullptr;
  ChannelTimes times{};
  ReplyRoomOptions reply_room{};
};

class Channel {
 public:
  // Parses `url`, an absolute http or https URL with a host, prepares TLS for https (ALPN "h2",
  // the certificate checked against the trust anchors and the URL's host, which is also sent as
  // the server name), and starts the channel's thread. No connection is made yet. Fails with
  // InvalidArgument and a description of what is wrong.
  static Result<Channel> open(std::string_view url, ChannelOptions options = {});

  // One connection attempt (every address the host resolves to is tried, all within the connect
  // time, which ends with the user service's first SETTINGS), waiting for its outcome: Ok, or
  // Unavailable with the description of the failure. Ok also when a GOAWAY came with the SETTINGS:
  // the HTTP/2 connection was made, and the calls that follow dial anew (kDialsAfterGoingAway).
  // Blocks the calling thread: for start-up, not for coroutines. Later calls reconnect by
  // themselves when needed.
  [[nodiscard]] Status connect() const;

  // Ends the channel's task: its connection closes, calls in flight end with Unknown, and every
  // later call ends with Unknown "Service was not ready: transport error". Blocks until the
  // channel's thread has ended the calls in flight and handed their ends to the callers'
  // executors: after it returns the channel touches those executors only for calls started
  // later, so that a process may stop its workers and then destroy their io_contexts.
  void close() const;
  [[nodiscard]] bool closed() const noexcept;

  // Waits for the channel's session lock.
  [[nodiscard]] ChannelReads reads() const;

  // Another handle on the same channel (a copy does the same).
  [[nodiscard]] Channel clone() const { return *this; }

  // The call layer's entry points (grpc_call.cpp).
  void start_call(std::shared_ptr<detail::CallState> call) const;
  void abandon_call(std::shared_ptr<detail::CallState> call) const;
  // Queues framed request bytes on a started call; `last` ends the request body.
  void send_body(std::shared_ptr<detail::CallState> call, std::string chunk, bool last) const;
  // Returns the window of reply bytes the caller has taken (server streaming).
  void credit_call(std::shared_ptr<detail::CallState> call, std::size_t bytes) const;

 private:
  explicit Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace vantor::grpc
