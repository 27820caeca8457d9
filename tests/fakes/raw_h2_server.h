// A bare HTTP/2 server (nghttp2) that answers every request with a scripted reply, byte for byte:
// it sends what a real gRPC service never would (compressed flags, oversize prefixes, 503 without
// "grpc-status", truncated bodies, RST_STREAM codes, a dropped connection) and records exactly what
// the client sent. Runs on its own thread on 127.0.0.1 with a free port.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::fakes {

struct RawHeader {
  std::string name;
  std::string value;
  friend bool operator==(const RawHeader&, const RawHeader&) = default;
};

struct RawReply {
  // Sent first unless empty (then the stream is only reset, or left without a reply).
  std::vector<RawHeader> headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  std::string body{};  // the DATA bytes, gRPC framing included (see grpc_frame)
  std::optional<std::vector<RawHeader>> trailers{};
  std::optional<std::uint32_t> reset{};  // RST_STREAM with this code after headers and body
  bool end_stream = true;              // false: the stream stays open after the body
  bool close_connection = false;       // drop the TCP connection instead of answering
  bool close_after = false;            // end the connection (FIN) right after this reply is written
};

struct RawRequest {
  std::vector<RawHeader> headers;  // in arrival order, pseudo-headers included
  std::vector<std::string> never_indexed;  // names of the fields sent as never indexed (HPACK)
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  std::int32_t stream_id = 0;  // in the order the client opened its streams
  bool before_settings = false;  // opened before the server's SETTINGS went out (hold_settings)

  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// The 5-byte prefix of a gRPC message.
std::string grpc_prefix(std::uint8_t flag, std::uint32_t length);
// A whole gRPC message: prefix and payload.
std::string grpc_frame(std::string_view payload, std::uint8_t flag = 0);

class RawH2Server {
 public:
  // `max_concurrent_streams`: the SETTINGS_MAX_CONCURRENT_STREAMS announced to each client.
  explicit RawH2Server(std::uint32_t max_concurrent_streams = 1000);
  ~RawH2Server();
  RawH2Server(const RawH2Server&) = delete;
  RawH2Server& operator=(const RawH2Server&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string url() const;  // "http://127.0.0.1:{port}"

  // The reply to every request from now on (the default: a RawReply{}, headers 200 alone).
  void reply(RawReply reply);
  void reply_with(std::function<RawReply(const RawRequest&)> script);

  // For connections accepted from now on: the SETTINGS_MAX_HEADER_LIST_SIZE announced (by default
  // the SETTINGS carry no such entry: no limit).
  void announce_header_list_size(std::uint32_t size);

  // Connections accepted from now on send nothing, their SETTINGS first, until release_settings().
  // Meanwhile a request whose header list (names and values, plus 32 bytes each) is larger than
  // kHeaderListSizeBeforeSettings is refused with RST_STREAM REFUSED_STREAM and counted, as by a
  // peer whose limit is smaller than the client could know: a client must not send it yet.
  static constexpr std::size_t kHeaderListSizeBeforeSettings = 4096;
  void hold_settings();
  void release_settings();
  [[nodiscard]] int refused_before_settings() const;

  // The next `connections` accepted (from now on) answer the connection preface with their
  // SETTINGS and a GOAWAY with `code` (last stream 0) in one write, as a service that is shutting
  // down, and take no request.
  void go_away_at_once(std::uint32_t code, int connections = std::numeric_limits<int>::max());

  // Requests received completely, in order.
  [[nodiscard]] std::vector<RawRequest> requests() const;
  // Waits (at most `timeout`) until `count` requests have been received completely.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Streams the client opened, whether or not their request completed.
  [[nodiscard]] int streams_opened() const;
  [[nodiscard]] int connections_accepted() const;
  // PING frames received from the client (not counting acknowledgements); each is answered.
  [[nodiscard]] int pings_received() const;
  // The largest flow-control window that a stream's WINDOW_UPDATE from the client left the server
  // to send into, unused bytes of it included.
  [[nodiscard]] std::int32_t largest_stream_window() const;
  // The bytes of reply bodies handed to the client's connection so far, as its flow-control
  // windows let them out.
  [[nodiscard]] std::size_t body_bytes_sent() const;
  // Waits (at most `timeout`) until `count` bytes of reply bodies have been handed out.
  bool wait_for_body_bytes(std::size_t count, std::chrono::milliseconds timeout) const;
  // RST_STREAM error codes received from the client.
  [[nodiscard]] std::vector<std::uint32_t> resets_received() const;
  // Waits (at most `timeout`) until `count` resets have arrived.
  bool wait_for_resets(std::size_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace vantor::fakes
