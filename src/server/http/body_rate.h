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
  // The body keeps room that others gave way for: from here on its first bytes buy it no start,
  // and its pace is told from its history alone (see pace()).
  void took_room() { took_room_ = true; }
  bool enforced() const { return enforced_; }

  // Counts the bytes received at `now`.
  void count(Clock::time_point now, std::uint64_t bytes);
  // When the rule would be broken if no more bytes came (max() when nothing is enforced).
  Clock::time_point deadline() const;
  // The window over which the rule looks at the pace.
  std::chrono::milliseconds window() const { return rule_.window; }
  // The pace its bytes have kept, bytes a second: those of the window that ends now (of the time
  // since the start, until a whole window has passed) without its fullest tenth, over that time
  // less a tenth, and with them `pending` bytes that came at `pending_at` within it and wait to be
  // read. A burst is no pace once read: the bytes a client had ready at once count for nothing,
  // however many, once they wait no more. While the body is young (its first two tenths) the same
  // in hundredths of the window, so that a burst that stopped is told from a pace within two
  // hundredths, not two tenths; before those, with no history at all, all its bytes over the time
  // they took to come (to when the pending ones came, or to now), a hundredth at least. A body sent
  // at full speed is as fast as what it sent, and a few bytes sent at once are a few bytes a
  // hundredth. But a body that keeps room others gave way for has no start: until it has a history
  // its pace is that of the bytes waiting to be read alone, over the time they took, and without
  // any, it has none yet. Nothing while nothing is counted (no rule has been enforced). What
  // decides who gives way when the body budget is full (see memory/holders.h).
  std::optional<std::uint64_t> pace(Clock::time_point now, std::uint64_t pending = 0,
                                    Clock::time_point pending_at = {}) const;

 private:
  static constexpr std::uint64_t kTenths = 10;
  // A window that ends within a tenth takes in that tenth's bytes and the ten before it.
  static constexpr std::uint64_t kKept = kTenths + 1;
  // The first two tenths, counted in hundredths of the window too.
  static constexpr std::uint64_t kYoungHundredths = 2 * kTenths;
  Clock::duration tenth() const { return rule_.window / kTenths; }
  Clock::duration hundredth() const { return rule_.window / (kTenths * kTenths); }
  std::optional<std::uint64_t> young_pace(Clock::time_point now, std::uint64_t pending,
                                          Clock::time_point pending_at) const;

  MinimumRate rule_;
  bool enforced_ = false;
  bool took_room_ = false;
  Clock::time_point since_;
  std::array<std::uint64_t, kKept> tenths_{};  // bytes per tenth, the newest at newest_ % kKept
  std::uint64_t newest_ = 0;                   // tenths since `since_`
  std::uint64_t total_ = 0;                    // bytes since `since_`
  std::array<std::uint64_t, kYoungHundredths> hundredths_{};  // bytes per hundredth of the first two tenths
};

}  // namespace vantor::server::http
