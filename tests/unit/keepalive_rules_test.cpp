// The keepalive's decisions on a clock of the test's own: when the user service is taken as lost,
// by what the link carries, and that the PINGs never draw a gRPC server's too_many_pings, against
// a model of grpc++'s default policy as it behaves (a PING within 5 minutes of the one before, or
// after the first while it has no stream of the connection open, is a strike until it next sends
// HEADERS or DATA; the third strike closes the connection).
#include "grpc/keepalive.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantor::grpc::detail {
namespace {

using namespace std::chrono_literals;
using Time = Keepalive::Time;
using Action = Keepalive::Action;

constexpr Keepalive::Waiting kStreamsAlone{.calls = true, .whole_calls = false, .service_knows_a_call = true};
constexpr Keepalive::Waiting kWholeCall{.calls = true, .whole_calls = true, .service_knows_a_call = true};

// --- Loss, by what the peer's TCP acknowledges while a PING waits. ---

struct LossCase {
  std::string name;
  // The peer's acknowledged offset `s` whole seconds after the PING was sent; the PING's batch
  // ends at 1000 and was handed to the kernel at once.
  std::function<std::uint64_t(int s)> acknowledged;
  // When the service is taken as lost: 10 s after the last second in which the link may have
  // carried the PING forward (it is looked at once a second).
  int lost_after_s;
};

TEST(KeepaliveRules, AServiceIsLostTenSecondsAfterTheLinkLastCarriedItsPingForward) {
  const std::vector<LossCase> cases = {
      {"a fast link: the PING acknowledged at once, never answered", [](int) { return 1000; }, 10},
      {"nothing acknowledged (a black hole)", [](int) { return 0; }, 10},
      {"a slow link that reaches the PING after 30 s", [](int s) { return std::min(1000, s * 1000 / 30); }, 39},
      {"a slow link that stops carrying anything after 5 s", [](int s) { return std::min(5, s) * 10; }, 14},
      {"a peer that takes everything in after the PING as well",
       [](int s) { return std::uint64_t(s < 20 ? s * 50 : 1000 + (s - 20) * 1000); }, 29},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    Keepalive keepalive;
    const Time start{};
    keepalive.received(start);
    ASSERT_EQ(keepalive.step(start + 10s, kStreamsAlone, TcpProgress{0, 0}).action, Action::kPing);
    keepalive.ping_written(1000);
    std::optional<int> lost;
    for (int s = 1; s <= 120 && !lost; ++s) {
      const Keepalive::Step step = keepalive.step(start + 10s + std::chrono::seconds(s), kStreamsAlone,
                                                  TcpProgress{c.acknowledged(s), 2000});
      if (step.action == Action::kLost) lost = s;
      if (!lost) {
        EXPECT_LE(step.at, start + 10s + std::chrono::seconds(s + 1));
      }
    }
    EXPECT_EQ(lost, c.lost_after_s);
  }
}

TEST(KeepaliveRules, WithoutWordFromTheKernelAPingHasTenSeconds) {
  Keepalive keepalive;
  const Time start{};
  keepalive.received(start);
  const Keepalive::Step ping = keepalive.step(start + 10s, kWholeCall, std::nullopt);
  ASSERT_EQ(ping.action, Action::kPing);
  EXPECT_EQ(ping.at, start + 20s);
  EXPECT_EQ(keepalive.step(start + 19s, kWholeCall, std::nullopt).action, Action::kWait);
  EXPECT_EQ(keepalive.step(start + 20s, kWholeCall, std::nullopt).action, Action::kLost);
}

// --- PINGs against grpc++'s default policy. ---

// The server's side: strikes as grpc++ counts them.
class ServerPolicy {
 public:
  void ping(Time at, bool has_streams) {
    if (pinged_ && (at < last_ + kServicePingInterval || !has_streams)) ++strikes_;
    max_strikes_ = std::max(max_strikes_, strikes_);
    pinged_ = true;
    last_ = at;
  }
  void sent_frames() {
    strikes_ = 0;
    pinged_ = false;
  }
  [[nodiscard]] int max_strikes() const { return max_strikes_; }

 private:
  bool pinged_ = false;  // since it last sent HEADERS or DATA
  Time last_{};
  int strikes_ = 0;
  int max_strikes_ = 0;
};

// What happens on the connection, second by second.
struct Second {
  bool streams = false;         // a quiet server stream is open
  bool whole_call = false;      // a unary call waits
  bool whole_call_new = false;  // ... and it started in this second
  bool service_sends = false;   // the service sends HEADERS or DATA (a reply)
};

struct PolicyCase {
  std::string name;
  std::function<Second(int s)> at;
  int seconds;
  // PINGs that went while a unary call had waited 10 s or more since its start or the last
  // receipt, and the least of them the case expects.
  int least_whole_call_pings;
};

struct Outcome {
  int pings = 0;
  int whole_call_pings = 0;
  int max_strikes = 0;
};

// Runs the keepalive as its connection does, against the server model: the timer is armed when a
// call starts on an idle connection and brought forward when unary calls begin among streams; a
// PING reaches the service after 20 ms, and its answer comes back 20 ms later.
Outcome simulate(const PolicyCase& c) {
  Keepalive keepalive;
  ServerPolicy server;
  Outcome outcome;
  const Time start{};
  Time wake = Time::max();
  bool whole_before = false;
  Time whole_start = start;
  for (int s = 0; s < c.seconds; ++s) {
    const Second state = c.at(s);
    const Time second = start + std::chrono::seconds(s);
    if (state.service_sends) {
      server.sent_frames();
      keepalive.received(second);
      keepalive.service_sent_frames();
    }
    const Keepalive::Waiting waiting{.calls = state.streams || state.whole_call,
                                     .whole_calls = state.whole_call,
                                     .service_knows_a_call = true};
    if (waiting.calls && wake == Time::max()) {
      keepalive.received(second);
      wake = second + kKeepaliveIdle;
    }
    if (state.whole_call && !whole_before) {
      keepalive.whole_calls_began(second);
      wake = std::min(wake, second + kKeepaliveIdle);
    }
    if (state.whole_call && (!whole_before || state.whole_call_new)) whole_start = second;
    whole_before = state.whole_call;
    for (Time t = second; t < second + 1s; t += 10ms) {
      if (t < wake) continue;
      const Keepalive::Step step = keepalive.step(t, waiting, TcpProgress{0, 0});
      EXPECT_NE(step.action, Action::kLost) << "at " << s << " s";
      wake = step.action == Action::kLapse ? Time::max() : step.at;
      if (step.action != Action::kPing) continue;
      keepalive.ping_written(0);
      ++outcome.pings;
      if (state.whole_call && t - whole_start >= kKeepaliveIdle) ++outcome.whole_call_pings;
      server.ping(t + 20ms, waiting.calls);
      keepalive.received(t + 40ms);
      keepalive.ping_answered();
    }
  }
  outcome.max_strikes = server.max_strikes();
  return outcome;
}

TEST(KeepaliveRules, PingsNeverDrawTooManyPingsFromAGrpcServerAtItsDefaultPolicy) {
  const std::vector<PolicyCase> cases = {
      {"a quiet stream alone for an hour", [](int) { return Second{.streams = true}; }, 3600, 0},
      {"a quiet stream, and a call every 70 s that waits 40 s for its reply",
       [](int s) {
         const int t = s % 70;
         return Second{.streams = true, .whole_call = t < 40, .whole_call_new = t == 0, .service_sends = t == 40};
       },
       3600, 3600 / 70 - 1},
      {"a quiet stream, and a call every 30 s that waits 25 s and is abandoned (no reply)",
       [](int s) {
         const int t = s % 30;
         return Second{.streams = true, .whole_call = t < 25, .whole_call_new = t == 0};
       },
       3600, 1},
      {"unary calls back to back, each waiting 15 s and then abandoned",
       [](int s) { return Second{.whole_call = true, .whole_call_new = s % 15 == 0}; }, 3600, 1},
      {"a quiet stream that ends after 25 s, then after 5 s a call waiting 5 minutes",
       [](int s) {
         return Second{.streams = s < 25, .whole_call = s >= 30 && s < 330, .whole_call_new = s == 30};
       },
       400, 1},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = simulate(c);
    EXPECT_LE(outcome.max_strikes, 2);
    EXPECT_GE(outcome.whole_call_pings, c.least_whole_call_pings);
    EXPECT_GT(outcome.pings, 0);
  }
}

// After two PINGs of quiet streams (the second one counted), a unary call that waits still gets its
// PING 10 s after its start, and a second one only once the service would not count it.
TEST(KeepaliveRules, AUnaryCallGetsItsPingDuringTheStreamsBackoff) {
  Keepalive keepalive;
  const Time start{};
  keepalive.received(start);
  const auto ping_and_answer = [&](Time at, const Keepalive::Waiting& waiting) {
    const Keepalive::Step step = keepalive.step(at, waiting, TcpProgress{0, 0});
    if (step.action != Action::kPing) return false;
    keepalive.received(at + 10ms);
    keepalive.ping_answered();
    return true;
  };
  ASSERT_TRUE(ping_and_answer(start + 10s, kStreamsAlone));
  ASSERT_TRUE(ping_and_answer(start + 20s + 10ms, kStreamsAlone));
  // The back-off: the streams' next PING waits until 5 minutes after the last answer.
  const Keepalive::Step backoff = keepalive.step(start + 31s, kStreamsAlone, TcpProgress{0, 0});
  ASSERT_EQ(backoff.action, Action::kWait);
  EXPECT_EQ(backoff.at, start + 20s + 20ms + kServicePingInterval);

  keepalive.whole_calls_began(start + 60s);
  const Keepalive::Step before = keepalive.step(start + 61s, kWholeCall, TcpProgress{0, 0});
  ASSERT_EQ(before.action, Action::kWait);
  EXPECT_EQ(before.at, start + 70s);
  ASSERT_TRUE(ping_and_answer(start + 70s, kWholeCall));
  // Two counted: the next waits until the service would not count it.
  const Keepalive::Step third = keepalive.step(start + 80s + 10ms, kWholeCall, TcpProgress{0, 0});
  ASSERT_EQ(third.action, Action::kWait);
  EXPECT_EQ(third.at, start + 70s + 10ms + kServicePingInterval);
  EXPECT_TRUE(ping_and_answer(third.at, kWholeCall));

  // A reply from the service clears the count: the next call's PING goes after 10 s again.
  keepalive.received(start + 400s);
  keepalive.service_sent_frames();
  keepalive.whole_calls_began(start + 400s);
  EXPECT_TRUE(ping_and_answer(start + 410s, kWholeCall));
  EXPECT_TRUE(ping_and_answer(start + 420s + 10ms, kWholeCall));
}

}  // namespace
}  // namespace vantor::grpc::detail
