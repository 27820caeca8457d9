// The keepalive's decisions on a clock of the test's own: when the user service is taken as lost,
// by what the link carries; which probe goes, a PING or a SETTINGS frame; that the PINGs never draw
// a gRPC server's too_many_pings, against a model of grpc++'s default policy as it behaves (a PING
// within 5 minutes of the one before, or after the first while it has no stream of the connection
// open, is a strike until it next sends HEADERS or DATA; the third strike closes the connection);
// and that a freeze is found in every sequence of calls, whenever it comes.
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
using Probe = Keepalive::Probe;

constexpr Keepalive::Waiting kKnownCalls{.calls = true, .service_knows_a_call = true};
constexpr Keepalive::Waiting kUnknownCalls{.calls = true, .service_knows_a_call = false};
const KeepaliveTimes kTimes{};

// --- Loss, by what the peer's TCP acknowledges while a probe waits. ---

struct LossCase {
  std::string name;
  // The peer's acknowledged offset `s` whole seconds after the probe was sent; the probe's batch
  // ends at 1000 and was handed to the kernel at once.
  std::function<std::uint64_t(int s)> acknowledged;
  // When the service is taken as lost: 10 s after the last second in which the link may have
  // carried the probe forward (it is looked at once a second).
  int lost_after_s;
};

TEST(KeepaliveRules, AServiceIsLostTenSecondsAfterTheLinkLastCarriedItsProbeForward) {
  const std::vector<LossCase> cases = {
      {"a fast link: the probe acknowledged at once, never answered", [](int) { return 1000; }, 10},
      {"nothing acknowledged (a black hole, or a window closed by a stopped service)", [](int) { return 0; }, 10},
      {"a slow link that reaches the probe after 30 s", [](int s) { return std::min(1000, s * 1000 / 30); }, 39},
      {"a slow link that stops carrying anything after 5 s", [](int s) { return std::min(5, s) * 10; }, 14},
      {"a peer that takes everything in after the probe as well",
       [](int s) { return std::uint64_t(s < 20 ? s * 50 : 1000 + (s - 20) * 1000); }, 29},
  };
  for (const Probe probe : {Probe::kPing, Probe::kSettings}) {
    for (const LossCase& c : cases) {
      SCOPED_TRACE(c.name + (probe == Probe::kPing ? " (PING)" : " (SETTINGS)"));
      Keepalive keepalive;
      Time start{};
      keepalive.received(start);
      if (probe == Probe::kSettings) {
        // An answered PING first: the next PING would be counted, so the probe is a SETTINGS frame.
        ASSERT_EQ(keepalive.step(start + 10s, kKnownCalls, TcpProgress{0, 0}).probe, Probe::kPing);
        keepalive.received(start + 10s);
        keepalive.ping_answered();
        start += 10s;
      }
      const Keepalive::Step sent = keepalive.step(start + 10s, kKnownCalls, TcpProgress{0, 0});
      ASSERT_EQ(sent.action, Action::kProbe);
      ASSERT_EQ(sent.probe, probe);
      keepalive.probe_written(1000);
      std::optional<int> lost;
      for (int s = 1; s <= 120 && !lost; ++s) {
        const Keepalive::Step step = keepalive.step(start + 10s + std::chrono::seconds(s), kKnownCalls,
                                                    TcpProgress{c.acknowledged(s), 2000});
        if (step.action == Action::kLost) {
          lost = s;
          EXPECT_EQ(step.probe, probe);
        } else {
          EXPECT_LE(step.at, start + 10s + std::chrono::seconds(s + 1));
        }
      }
      EXPECT_EQ(lost, c.lost_after_s);
    }
  }
}

TEST(KeepaliveRules, WithoutWordFromTheKernelAProbeHasTenSeconds) {
  Keepalive keepalive;
  const Time start{};
  keepalive.received(start);
  const Keepalive::Step ping = keepalive.step(start + 10s, kKnownCalls, std::nullopt);
  ASSERT_EQ(ping.action, Action::kProbe);
  EXPECT_EQ(ping.at, start + 20s);
  EXPECT_EQ(keepalive.step(start + 19s, kKnownCalls, std::nullopt).action, Action::kWait);
  EXPECT_EQ(keepalive.step(start + 20s, kKnownCalls, std::nullopt).action, Action::kLost);
}

// --- Which probe goes. ---

// Sends the probe that is due at `at` and has it answered at once; the probe that went, if any.
std::optional<Probe> probe_and_answer(Keepalive& keepalive, Time at, const Keepalive::Waiting& waiting) {
  const Keepalive::Step step = keepalive.step(at, waiting, TcpProgress{0, 0});
  if (step.action != Action::kProbe) return std::nullopt;
  keepalive.received(at + 10ms);
  if (step.probe == Probe::kPing) {
    keepalive.ping_answered();
  } else {
    keepalive.settings_answered();
  }
  return step.probe;
}

// A probe goes after every 10 s of quiet while calls wait; it is a PING only when the service would
// not count it: the first since the service last sent HEADERS or DATA, or one 5 minutes after the
// last PING's answer while the service knows a call of ours. Without a call it knows of (streams
// whose HEADERS wait behind a full window, or none left open at the service), a gRPC server counts
// every PING after the first, however long after: a SETTINGS frame goes instead.
TEST(KeepaliveRules, APingGoesOnlyWhereTheServiceWouldNotCountIt) {
  Keepalive keepalive;
  const Time start{};
  keepalive.received(start);
  EXPECT_EQ(keepalive.step(start + 9s, kKnownCalls, TcpProgress{0, 0}).at, start + 10s);
  EXPECT_EQ(probe_and_answer(keepalive, start + 10s, kKnownCalls), Probe::kPing);
  const Keepalive::Step next = keepalive.step(start + 11s, kKnownCalls, TcpProgress{0, 0});
  EXPECT_EQ(next.action, Action::kWait);
  EXPECT_EQ(next.at, start + 20s + 10ms);
  EXPECT_EQ(probe_and_answer(keepalive, start + 20s + 10ms, kKnownCalls), Probe::kSettings);
  EXPECT_EQ(probe_and_answer(keepalive, start + 30s + 20ms, kKnownCalls), Probe::kSettings);

  // 5 minutes after the PING's answer: a PING again while the service knows a call, not while it
  // knows none.
  keepalive.received(start + 5min);
  EXPECT_EQ(probe_and_answer(keepalive, start + 5min + 10s, kUnknownCalls), Probe::kSettings);
  EXPECT_EQ(probe_and_answer(keepalive, start + 5min + 20s + 10ms, kKnownCalls), Probe::kPing);
  EXPECT_EQ(probe_and_answer(keepalive, start + 5min + 30s + 20ms, kKnownCalls), Probe::kSettings);

  // HEADERS or DATA from the service: it forgets the PINGs, and the next probe is a PING again,
  // whether it knows a call or not.
  keepalive.received(start + 6min);
  keepalive.service_sent_frames();
  EXPECT_EQ(probe_and_answer(keepalive, start + 6min + 10s, kUnknownCalls), Probe::kPing);
  EXPECT_EQ(probe_and_answer(keepalive, start + 6min + 20s + 10ms, kUnknownCalls), Probe::kSettings);
  EXPECT_EQ(probe_and_answer(keepalive, start + 20min, kUnknownCalls), Probe::kSettings);

  // No call waits: nothing goes.
  EXPECT_EQ(keepalive.step(start + 30min, Keepalive::Waiting{}, TcpProgress{0, 0}).action, Action::kLapse);
}

// The answer of a probe of one kind does not answer the other: a PING's answer (one of the
// service's own PINGs is answered by the session, not by this) leaves a SETTINGS probe waiting.
TEST(KeepaliveRules, OnlyTheAnswerToItsOwnKindAnswersAProbe) {
  Keepalive keepalive;
  const Time start{};
  keepalive.received(start);
  ASSERT_EQ(probe_and_answer(keepalive, start + 10s, kKnownCalls), Probe::kPing);
  const Keepalive::Step settings = keepalive.step(start + 20s + 10ms, kKnownCalls, std::nullopt);
  ASSERT_EQ(settings.probe, Probe::kSettings);
  keepalive.received(start + 21s);
  keepalive.ping_answered();
  EXPECT_EQ(keepalive.step(start + 30s + 10ms, kKnownCalls, std::nullopt).action, Action::kLost);
}

// --- Sequences of calls, against grpc++'s default policy. ---

// The server's side: strikes as grpc++ counts them.
class ServerPolicy {
 public:
  void ping(Time at, bool has_streams) {
    if (pinged_ && (at < last_ + kTimes.service_ping_interval || !has_streams)) ++strikes_;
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
  bool streams = false;        // a quiet server stream is open
  bool whole_call = false;     // a unary call waits
  bool known = true;           // the service knows the calls that wait (their HEADERS went out)
  bool service_sends = false;  // the service sends HEADERS or DATA (a reply)
  bool stopped = false;        // the service is stopped: its kernel takes our bytes in, it answers nothing
};

struct Sequence {
  std::string name;
  std::function<Second(int s)> at;
  int seconds;
};

struct Outcome {
  int pings = 0;
  int settings = 0;
  int max_strikes = 0;
  std::optional<int> lost_ms;  // since the start
};

// Runs the keepalive as its connection does, against the server model: the timer is armed when a
// call starts on an idle connection; a probe reaches a running service after 20 ms, and its answer
// comes back 20 ms later; a stopped service takes the probe in at once and answers it when it
// runs again. Ends at the end of the sequence, or when the service is taken as lost.
Outcome simulate(const Sequence& sequence) {
  Keepalive keepalive;
  ServerPolicy server;
  Outcome outcome;
  const Time start{};
  Time wake = Time::max();
  // A probe sent and not yet answered: its kind, and when it reaches the service (not yet while
  // the service is stopped).
  bool pending = false;
  Probe sent = Probe::kPing;
  bool reached = false;
  Time reaches{};
  for (int s = 0; s < sequence.seconds; ++s) {
    const Second state = sequence.at(s);
    const Time second = start + std::chrono::seconds(s);
    if (state.service_sends && !state.stopped) {
      server.sent_frames();
      keepalive.received(second);
      keepalive.service_sent_frames();
    }
    const bool calls = state.streams || state.whole_call;
    const Keepalive::Waiting waiting{.calls = calls, .service_knows_a_call = calls && state.known};
    if (waiting.calls && wake == Time::max()) {
      keepalive.received(second);
      wake = second + kTimes.idle;
    }
    for (Time t = second; t < second + 1s; t += 10ms) {
      if (pending && !reached && !state.stopped) {
        reached = true;
        reaches = t;
      }
      if (pending && reached && t >= reaches + 20ms) {
        if (sent == Probe::kPing) server.ping(reaches, waiting.service_knows_a_call);
        keepalive.received(reaches + 20ms);
        if (sent == Probe::kPing) {
          keepalive.ping_answered();
        } else {
          keepalive.settings_answered();
        }
        pending = false;
      }
      if (t < wake) continue;
      const Keepalive::Step step = keepalive.step(t, waiting, TcpProgress{0, 0});
      if (step.action == Action::kLost) {
        outcome.lost_ms = static_cast<int>((t - start) / 1ms);
        outcome.max_strikes = server.max_strikes();
        return outcome;
      }
      wake = step.action == Action::kLapse ? Time::max() : step.at;
      if (step.action != Action::kProbe) continue;
      keepalive.probe_written(0);
      ++(step.probe == Probe::kPing ? outcome.pings : outcome.settings);
      pending = true;
      sent = step.probe;
      reached = !state.stopped;
      reaches = t;
    }
  }
  outcome.max_strikes = server.max_strikes();
  return outcome;
}

// Three stops of the service of 17 s each (a health check, whose client gives up after 15 s, waits
// through each), then a stop for good with a health check waiting: PINGs that calls given up left
// counted, and nothing that the service sent cleared them.
Second hiccups_then_a_stop(int s) {
  if (s >= 180) return Second{.whole_call = true, .stopped = true};
  const int t = s % 60;
  return Second{.whole_call = t < 15, .stopped = t < 17};
}

std::vector<Sequence> sequences() {
  return {
      {"a quiet stream alone for an hour", [](int) { return Second{.streams = true}; }, 3600},
      {"a quiet stream, and a call every 70 s that waits 40 s for its reply",
       [](int s) {
         const int t = s % 70;
         return Second{.streams = true, .whole_call = t < 40, .service_sends = t == 40};
       },
       3600},
      {"a quiet stream, and a call every 30 s that waits 25 s and is abandoned (no reply)",
       [](int s) { return Second{.streams = true, .whole_call = s % 30 < 25}; }, 3600},
      {"unary calls back to back, each waiting 15 s and then abandoned",
       [](int) { return Second{.whole_call = true}; }, 3600},
      {"a quiet stream that ends after 25 s, then after 5 s a call waiting 5 minutes",
       [](int s) { return Second{.streams = s < 25, .whole_call = s >= 30 && s < 330}; }, 400},
      {"calls whose HEADERS wait behind a full window for an hour (the service knows none)",
       [](int) { return Second{.whole_call = true, .known = false}; }, 3600},
      {"three stops of 17 s, each with a call given up after 15 s, and the service running after",
       [](int s) {
         const Second hiccup = hiccups_then_a_stop(s % 180);
         return Second{.whole_call = hiccup.whole_call || s >= 180, .stopped = hiccup.stopped && s < 180};
       },
       900},
  };
}

// Over each sequence of a running service (or one that stops and runs again), no PING that the
// service counts goes, so the connection lives: never too_many_pings, never taken for lost.
TEST(KeepaliveRules, PingsNeverDrawTooManyPingsFromAGrpcServerAtItsDefaultPolicy) {
  for (const Sequence& sequence : sequences()) {
    SCOPED_TRACE(sequence.name);
    const Outcome outcome = simulate(sequence);
    EXPECT_EQ(outcome.max_strikes, 0);
    EXPECT_EQ(outcome.lost_ms, std::nullopt);
    EXPECT_GT(outcome.pings, 0);
  }
}

// Whenever the service stops for good in each of those sequences, with a call waiting from then on,
// the service is found lost within 20 s (a probe after 10 s of quiet, 10 s for its answer).
TEST(KeepaliveRules, AServiceStoppedForGoodIsFoundWithinTwentySecondsInEverySequence) {
  for (const Sequence& sequence : sequences()) {
    for (int stop = 7; stop < sequence.seconds; stop += 53) {
      SCOPED_TRACE(sequence.name + ", stopped at " + std::to_string(stop) + " s");
      const Outcome outcome = simulate({sequence.name,
                                        [&](int s) {
                                          Second second = sequence.at(s);
                                          if (s >= stop) {
                                            second.whole_call = true;
                                            second.service_sends = false;
                                            second.stopped = true;
                                          }
                                          return second;
                                        },
                                        stop + 600});
      ASSERT_TRUE(outcome.lost_ms);
      EXPECT_LE(*outcome.lost_ms, stop * 1000 + 20'000);
    }
  }
}

// The sequence of the report: three stops of 17 s with a health check each, then a stop for good
// with the next health check waiting, is found 20 s after that stop.
TEST(KeepaliveRules, AStopForGoodAfterThreeHiccupsIsFoundWithinTwentySeconds) {
  const Outcome outcome = simulate({"hiccups", hiccups_then_a_stop, 900});
  ASSERT_TRUE(outcome.lost_ms);
  EXPECT_LE(*outcome.lost_ms, 180'000 + 20'000);
  EXPECT_EQ(outcome.max_strikes, 0);
}

}  // namespace
}  // namespace vantor::grpc::detail
