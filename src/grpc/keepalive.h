// The keepalive of the shared connection, apart from its timer and its socket: when a PING goes to
// the user service, and when the service is taken as lost. A frozen service (a stopped process, a
// black-holed network) keeps its TCP connection open and answers nothing; without a keepalive every
// call would wait for ever.
//
// Lost: a PING stays unanswered for kKeepaliveTimeout after the link last carried it forward. Its
// clock starts when it is sent, and starts again whenever the peer's TCP acknowledges more of our
// bytes while the PING itself is not yet acknowledged: a slow link that still moves our bytes, the
// PING among them, is not lost. Once the peer's TCP has acknowledged the PING, only its answer
// counts: a stopped process whose kernel takes everything in is found 10 s later, and a path that
// carries nothing (no acknowledgement at all) 10 s after it last carried anything. A link that
// itself holds more than that of our traffic before delivering it cannot be told from a freeze.
//
// PINGs: after kKeepaliveIdle without a received byte while calls wait. gRPC servers hold PINGs
// against a connection: grpc++ by default counts one that arrives within 5 minutes of the one
// before (or, at any interval, while it has no stream of the connection open), until it next sends
// HEADERS or DATA, and closes the connection (GOAWAY ENHANCE_YOUR_CALM, "too_many_pings") at the
// third. The PINGs the service may count are tracked here, on the safe side: an interval counts
// from when the earlier PING's answer arrived (after the service had it), and the count is cleared
// only by HEADERS or DATA received (which the service sent before anything sent after them
// reaches it). A PING goes only while the count stays within what its reason allows:
//   - any call waiting: kPingsCountedForAnyCall, so with server streams alone (a quiet metrics
//     stream) PINGs go at 10 s and 20 s of quiet, then one every 5 minutes (the back-off);
//   - a unary or client-streaming call that has waited kKeepaliveIdle with nothing received:
//     kPingsCountedForWholeCalls, so such a call gets its PING during the back-off too, and a freeze
//     is found within about 20 s of its start unless calls without replies have used the count up.
// The count belongs to the service's side of the connection, not to its calls: calls that end do
// not clear it, and a later quiet stream waits out 5 minutes from the last PING that counted.
#pragma once

#include "grpc/tcp_progress.h"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vantor::grpc::detail {

// A PING after this long without a received byte while calls wait,
inline constexpr std::chrono::seconds kKeepaliveIdle{10};
// and the service is lost when the PING is not answered within this long of the link last
// carrying it forward.
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
// While a PING waits for its answer, what the peer's TCP has acknowledged is looked at this often.
inline constexpr std::chrono::seconds kKeepaliveProgressInterval{1};
// A gRPC server counts a PING that comes sooner than this after the one before.
inline constexpr std::chrono::minutes kServicePingInterval{5};
// The PINGs the service may count at most, by what a PING is for (grpc++ closes at the third).
inline constexpr int kPingsCountedForAnyCall = 1;
inline constexpr int kPingsCountedForWholeCalls = 2;

// Thread: used by its connection alone, under the connection's thread rules.
class Keepalive {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // What waits on the connection when the timer runs.
  struct Waiting {
    bool calls = false;          // any call: an open stream, or a call waiting for the SETTINGS
    bool whole_calls = false;    // a unary or client-streaming call (read to its end at once)
    bool service_knows_a_call = false;  // a stream whose HEADERS went out before, not yet reset
  };

  enum class Action : std::uint8_t {
    kLapse,  // no call waits: nothing until one does
    kWait,   // run the step again at `at`
    kPing,   // send a PING now (it counts as sent), and run the step again at `at`
    kLost,   // the service is gone
  };
  struct Step {
    Action action = Action::kLapse;
    Time at{};
  };

  // Bytes arrived; also the start of a call on an idle connection, whose quiet time counts from it.
  void received(Time now) noexcept { last_receipt_ = now; }
  // Unary or client-streaming calls wait again, after none did.
  void whole_calls_began(Time now) noexcept { whole_since_ = now; }
  // HEADERS or DATA from the service: it has forgotten the PINGs it counted.
  void service_sent_frames() noexcept;
  // The PING in flight was answered, at the last receipt.
  void ping_answered() noexcept;
  // The PING in flight has been handed to the kernel, in bytes that end at `written` (an offset of
  // TcpProgress), or at most that far.
  void ping_written(std::uint64_t written) noexcept;

  [[nodiscard]] bool ping_in_flight() const noexcept { return ping_.in_flight; }

  // The timer's step at `now`, with what the kernel says of the socket (nullopt: it says nothing).
  Step step(Time now, const Waiting& waiting, const std::optional<TcpProgress>& progress) noexcept;

 private:
  struct Ping {
    bool in_flight = false;
    Time clock{};                                  // the timeout runs from here
    Time looked{};                                 // when the peer's progress was last looked at
    std::optional<std::uint64_t> acknowledged{};   // the peer's progress when last looked at
    std::optional<std::uint64_t> end{};            // where the PING ends in the bytes written
  };

  Step judge(Time now, const std::optional<TcpProgress>& progress) noexcept;
  // Whether the service would count a PING sent at `now`.
  [[nodiscard]] bool counted(Time now, const Waiting& waiting) const noexcept;

  Time last_receipt_{};
  Time whole_since_{};
  Ping ping_;
  // PINGs the service may hold against the connection, and when the last one it may remember was
  // answered (unset: none since it last sent HEADERS or DATA).
  int counted_ = 0;
  std::optional<Time> last_answer_{};
};

}  // namespace vantor::grpc::detail
