// The pace a client must keep while the server holds something for the bytes it sends: a body
// read into memory or spooled to disk, a WebSocket frame or message that is still arriving. A
// client that stops bringing bytes gives back what it holds within about a window, however much it
// sent before.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vantor::server::http {

// A minimum rate of bytes, looked at once a grace time has passed since they began to count.
struct MinimumRate {
  std::uint64_t bytes_per_second = 0;  // 0: no minimum
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds window{0};  // 0: no minimum
};

// Keeps a minimum rate once it is enforced: from the grace on, every window must have brought the
// rate's worth, and a window that would reach back before the start asks for the rate's worth of
// the time since the start (an average from the start, then, until a whole window has passed). An
// average from the start over the whole time would not do: an early burst would buy the time for
// a trickle. Bytes are counted per tenth of the window, as if they came at its end, so a window is
// looked at up to a tenth late, never early.
class BodyRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts from `since` (what was counted before is forgotten), enforcing nothing yet. Bytes are
  // counted in tenths of the rule's window, so only once a rule is enforced: a reader enforces its
  // rule before it reads.
  void restart(Clock::time_point since);
  // Enforces `rule` from here on, over the bytes counted since the start: one rule per start, whose
  // window the tenths counted so far are of.
  void enforce(const MinimumRate& rule) {
    rule_ = rule;
    enforced_ = true;
  }
  // Enforces nothing (what is counted goes on being counted).
  void relax() { enforced_ = false; }
  bool enforced() const { return enforced_; }

  // Counts the bytes received at `now`.
  void count(Clock::time_point now, std::uint64_t bytes);
  // When the rule would be broken if no more bytes came (max() when nothing is enforced).
  Clock::time_point deadline() const;
  // The window over which the rule looks at the pace.
  std::chrono::milliseconds window() const { return rule_.window; }
  // The pace its bytes have kept, bytes a second, while it holds memory and waits for its next
  // ones: those of the window that ends now (of the time since the start, until a whole window has
  // passed) without its fullest tenth, over that time less a tenth. A burst is no pace: the bytes a
  // client had ready at once count for nothing, however many. While the body is young (its first
  // two tenths) the same in hundredths of the window, over its age less a hundredth (a hundredth
  // at least), so that a burst that stopped is told from a pace within two hundredths, not two
  // tenths. A young body whose bytes so far came within one hundredth (one lump, and nothing
  // since) has not shown a pace until six hundredths have passed (0.6 s of a 10 s window): a
  // client that sends a lump a round trip, up to half a second, shows its second one by then.
  // From then on such a lump is a burst, and its pace nothing. Nothing while nothing is counted (no
  // rule has been enforced). What decides who gives way when the body budget is full (see
  // memory/holders.h).
  std::optional<std::uint64_t> pace(Clock::time_point now) const;
  // The pace with which it asks for room, `pending` bytes having come at `pending_at` and waiting
  // to be read: the same, with those bytes counted as of when they came; and before it has two
  // hundredths of history, all its bytes (those too) over the time they took to come (a hundredth
  // at least). It asks for room for bytes that have come, and is as fast as they came: a body sent
  // at full speed is as fast as what it sent from its first read, and a few bytes sent at once are
  // a few bytes a hundredth. (Such a start buys nothing while it holds: a client that sends its
  // burst anew, again and again, would keep the room with bodies that are always new.)
  std::optional<std::uint64_t> asking_pace(Clock::time_point now, std::uint64_t pending,
                                           Clock::time_point pending_at) const;

 private:
  static constexpr std::uint64_t kTenths = 10;
  // A window that ends within a tenth takes in that tenth's bytes and the ten before it.
  static constexpr std::uint64_t kKept = kTenths + 1;
  // The first two tenths, counted in hundredths of the window too.
  static constexpr std::uint64_t kYoungHundredths = 2 * kTenths;
  // The hundredths within which a young body shows its second lump.
  static constexpr std::uint64_t kSecondLumpHundredths = 6;
  Clock::duration tenth() const { return rule_.window / kTenths; }
  Clock::duration hundredth() const { return rule_.window / (kTenths * kTenths); }
  std::optional<std::uint64_t> pace_of(Clock::time_point now, std::uint64_t pending, Clock::time_point pending_at,
                                       bool start) const;
  std::optional<std::uint64_t> young_pace(Clock::time_point now, std::uint64_t pending, Clock::time_point pending_at,
                                          bool start) const;

  MinimumRate rule_;
  bool enforced_ = false;
  Clock::time_point since_;
  std::array<std::uint64_t, kKept> tenths_{};  // bytes per tenth, the newest at newest_ % kKept
  std::uint64_t newest_ = 0;                   // tenths since `since_`
  std::uint64_t total_ = 0;                    // bytes since `since_`
  std::array<std::uint64_t, kYoungHundredths> hundredths_{};  // bytes per hundredth of the first two tenths
};

}  // namespace vantor::server::http
