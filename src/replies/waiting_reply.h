// A whole reply that waits for its client to take the rest of it, holding its room of the reply
// budget (reply_budget.h), and the rule that tells whether it keeps that room when another reply
// needs it.
//
// A reply keeps its room while its client, at the pace it takes the reply, would take the rest
// before the reply's write limit; otherwise the limit would end its connection anyway, and it
// gives way to a reply that needs room. Its pace is what its client has taken of it (what its TCP
// has acknowledged) from 0.2 s after the reply began to wait, over the time since then: until
// then the client's kernel may still be acknowledging what it took before the reply waited, which
// every client takes whether it reads or not (an acknowledgement delayed; on loopback, segments
// that its full receive buffer dropped and takes again only as it is read). Until a client could
// have read, nothing tells it from one that never will, so:
//   - for its first second a reply keeps its room, whatever asks: a client a round trip of up to
//     half a second away has read by then, and one that reads slowly what its receive buffer took
//     at once has opened its window again (its kernel advertises a larger window only once the
//     client has read a good part of it);
//   - a reply whose client has taken nothing from 0.2 s on gives way after that, before any that
//     has (it would take the rest never);
//   - for its first 1.5 s a reply whose client has taken some keeps its room: a client that reads
//     as TCP's slow start lets it, each round trip twice as much as the one before (14 KB, 28 KB,
//     56 KB, ... every 300 ms), has a low pace at first that says nothing of the pace it reaches;
//   - after that it is judged by its pace.
// A reply whose socket takes more at that moment is passed over: its client has read, and it is
// about to write. Those that would take longest give way first (of those alike, the one that
// frees most, and then the one that has waited longest), as few as free what the reply that asks
// lacks.
#pragma once

#include <boost/intrusive/list_hook.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantor::replies {

using Clock = std::chrono::steady_clock;

// What a reply's client takes counts from this long after the reply began to wait;
inline constexpr std::chrono::milliseconds kSettle{200};
// a reply keeps its room for this long after it began to wait, whatever asks,
inline constexpr std::chrono::milliseconds kFirstRead{1000};
// and is judged by its pace only from this age on, when its client has taken some.
inline constexpr std::chrono::milliseconds kShowPace{1500};

// What a waiting reply's client has done so far.
struct ReplyProgress {
  Clock::time_point began;     // when the reply began to wait (its socket took no more at once)
  Clock::time_point deadline;  // its write limit
  std::uint64_t rest = 0;      // bytes of it that its client has not taken
  std::uint64_t taken = 0;     // bytes its client has taken from kSettle after `began` on
  bool writable = false;       // its socket takes more now
};

// How long the client of a reply that gives way when asked would take, at its pace, to take the
// rest (max() when it takes nothing); nullopt when the reply keeps its room whatever asks.
std::optional<std::chrono::microseconds> time_to_finish(const ReplyProgress& progress, Clock::time_point now);

// A reply among its budget's waiting replies. Every member is called with the budget's lock held,
// from whichever thread makes room.
class WaitingReply {
 public:
  // The room it holds, which its giving way frees.
  virtual std::size_t held() const = 0;
  virtual ReplyProgress progress(Clock::time_point now) const = 0;
  // Gives up what it holds to the caller (held(): not given back to the budget; the caller owns
  // it) and begins to end, as its write limit would end it, on its own thread. It does not wait.
  virtual std::size_t give_way() noexcept = 0;

  virtual ~WaitingReply() = default;

 protected:
  WaitingReply() = default;
  WaitingReply(const WaitingReply&) = delete;
  WaitingReply& operator=(const WaitingReply&) = delete;

 private:
  friend class ReplyBudget;
  boost::intrusive::list_member_hook<> hook_;
};

}  // namespace vantor::replies
