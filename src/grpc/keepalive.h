// The keepalive of the shared connection, apart from its timer and its socket: when the user
// service is asked for a sign of life, and when it is taken as lost. A frozen service (a stopped
// process, a black-holed network) keeps its TCP connection open and answers nothing; without a
// keepalive every call would wait for ever.
//
// Probes: after `idle` without a received byte while calls wait, the connection sends a frame that
// the service's HTTP/2 layer answers at once, whatever its calls are doing. A PING is HTTP/2's own
// such frame, but gRPC servers hold PINGs against a connection: grpc++ by default counts one that
// arrives within 5 minutes of the one before (or, at any interval, while it has no stream of the
// connection open), until it next sends HEADERS or DATA (or a window update, not counted on here),
// and at the third closes the connection (GOAWAY ENHANCE_YOUR_CALM, "too_many_pings"), failing
// every call it had taken. So a PING goes only when the service would not count it; else the probe
// is an empty SETTINGS frame, whose acknowledgement the service owes as promptly (RFC 9113, section
// 6.5.3) and which gRPC servers do not count. Whether the service would count a PING is judged on
// the safe side: an interval counts from when the earlier PING's answer arrived (after the service
// had the PING), and the service is taken to remember PINGs until HEADERS or DATA arrive from it
// (which it sent before anything sent after them reaches it). So the connection never draws
// too_many_pings, and a freeze is found within `idle` and `timeout` of the last byte received while
// calls wait, whatever went before: PINGs that calls given up left counted, or streams that the
// service does not know (their HEADERS waiting behind the full window of a stopped service).
//
// Lost: a probe stays unanswered for `timeout` after the link last carried it forward. Its clock
// starts when it is sent, and starts again whenever the peer's TCP acknowledges more of our bytes
// while the probe itself is not yet acknowledged: a slow link that still moves our bytes, the probe
// among them, is not lost. Once the peer's TCP has acknowledged the probe, only its answer counts:
// a stopped process whose kernel takes everything in is found `timeout` later, and a path that
// carries nothing (no acknowledgement at all, or a window closed by a stopped process whose buffers
// are full) `timeout` after it last carried anything. A link that itself holds more than that of
// our traffic before delivering it cannot be told from a freeze.
#pragma once

#include "grpc/tcp_progress.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantor::grpc {

// The keepalive's times. Only tests change them, shortening them together with the policy of the
// service they run against.
struct KeepaliveTimes {
  // A probe after this long without a received byte while calls wait,
  std::chrono::milliseconds idle{std::chrono::seconds(10)};
  // and the service is lost when the probe is not answered within this long of the link last
  // carrying it forward.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // While a probe waits for its answer, what the peer's TCP has acknowledged is looked at this often.
  std::chrono::milliseconds progress_interval{std::chrono::seconds(1)};
  // A gRPC server counts a PING that comes sooner than this after the one before.
  std::chrono::milliseconds service_ping_interval{std::chrono::minutes(5)};
};

}  // namespace vantor::grpc

namespace vantor::grpc::detail {

// Thread: used by its connection alone, under the connection's thread rules.
class Keepalive {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // What waits on the connection when the timer runs.
  struct Waiting {
    bool calls = false;                 // any call: an open stream
    bool service_knows_a_call = false;  // a stream whose HEADERS went out before, not yet reset
  };

  enum class Probe : std::uint8_t { kPing, kSettings };

  enum class Action : std::uint8_t {
    kLapse,  // no call waits: nothing until one does
    kWait,   // run the step again at `at`
    kProbe,  // send `probe` now (it counts as sent), and run the step again at `at`
    kLost,   // the service is gone: `probe` went unanswered
  };
  struct Step {
    Action action = Action::kLapse;
    Time at{};
    Probe probe = Probe::kPing;
  };

  explicit Keepalive(const KeepaliveTimes& times = {}) : times_(times) {}

  [[nodiscard]] const KeepaliveTimes& times() const noexcept { return times_; }

  // Bytes arrived; also the start of a call on an idle connection, whose quiet time counts from it.
  void received(Time now) noexcept { last_receipt_ = now; }
  // HEADERS or DATA from the service: it has forgotten the PINGs it counted.
  void service_sent_frames() noexcept;
  // Our PING was answered, at the last receipt.
  void ping_answered() noexcept;
  // The service acknowledged every SETTINGS frame we sent, at the last receipt.
  void settings_answered() noexcept;
  // The probe in flight has been handed to the kernel, in bytes that end at `written` (an offset of
  // TcpProgress), or at most that far.
  void probe_written(std::uint64_t written) noexcept;

  // The timer's step at `now`, with what the kernel says of the socket (nullopt: it says nothing).
  Step step(Time now, const Waiting& waiting, const std::optional<TcpProgress>& progress) noexcept;

 private:
  struct InFlight {
    Probe probe = Probe::kPing;
    Time clock{};                                  // the timeout runs from here
    Time looked{};                                 // when the peer's progress was last looked at
    std::optional<std::uint64_t> acknowledged{};   // the peer's progress when last looked at
    std::optional<std::uint64_t> end{};            // where the probe ends in the bytes written
  };

  Step judge(Time now, const std::optional<TcpProgress>& progress) noexcept;
  // Whether the service would count a PING sent at `now`.
  [[nodiscard]] bool counted(Time now, const Waiting& waiting) const noexcept;

  KeepaliveTimes times_;
  Time last_receipt_{};
  std::optional<InFlight> in_flight_;
  // When the answer of the last PING that the service may remember arrived (unset: none since it
  // last sent HEADERS or DATA).
  std::optional<Time> last_answer_{};
};

}  // namespace vantor::grpc::detail
