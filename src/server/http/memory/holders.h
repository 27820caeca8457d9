// Who gives way when the body budget is full. What holds of the budget while its client's next
// bytes are awaited (a JSON body, an upload form, a WebSocket frame) is a holder of its worker; a
// body that needs room the budget lacks may make holders of its own worker give way, and takes
// what they free for itself. (Replies that wait for their clients have a budget and a rule of
// their own, the whole server's: replies/reply_budget.h and replies/waiting_reply.h.)
//
// Memory should go to bodies that give it back soon, and a body gives back what it holds once its
// client has sent the rest; so what a body holds is paid for by the pace at which its client
// sends. Its measure is the time its client takes, at its own pace, to send as much as the body
// holds, or what is left of the body when that is less (then it has come whole, and gives back all
// it holds): a body read at a steady pace holds its own age, or less as its end nears, one that
// sent a burst and then trickles holds its burst over the trickle, and a decoder window fed a few
// bytes a second holds hours. What is left counts only where it is in the unit of what the body
// holds: the rest of a body with a content coding is unknown (its bytes stand for any number of
// decoded ones), so a declared length buys nothing that the bytes do not pay for.
//   - A holder whose measure is no more than a window of its own pace (the window over which its
//     pace is kept: 10 s) keeps its room, whatever asks.
//   - One whose measure is more gives way to a body that waits for nobody (its bytes have come:
//     room for a read piece or a decoded step, given back before it waits again, or a body that
//     has come whole), and to one whose own measure, with the room it asks for, is at most half of
//     its and at most six of its own windows (a minute: no body that keeps a pace holds more
//     before its whole-body limit; a few bytes that stand for megabytes of decoded body do).
//   - A holder that has not shown a pace yet (one lump and nothing since, see below) is not judged
//     by one: its measure is not known, and it is taken to hold just over a window, so that it
//     gives way to a body that waits for nobody and to one that pays for what it asks (at most a
//     window of its own pace); but only after every holder that has shown a pace. So an honest
//     body whose second lump is not due yet gives way only when every burst and trickle that can
//     has given way, and a crowd of young holders that come back at once keeps no room from the
//     bodies that pay for it.
//   - A holder whose client's next bytes have come (they wait in its socket) is passed over: it is
//     about to take them.
// Those that hold most time go first (of those alike, and of those with no pace yet, the one that
// frees most), and only as many as free what the body lacks, each for all that its giving way
// frees (its decoder's state and window too): what they free is taken for the body at once, on
// the worker's thread, and nobody else can take it first. When those that would give way do not
// free enough, nobody gives way and the body is refused.
//
// A pace is what BodyRate says. A holder's is what its bytes have shown: that of its window without
// the fullest tenth (in its first two tenths, in hundredths, without the fullest hundredth), so
// that a burst is no pace, however large and however fresh. A holder whose bytes so far came within
// one hundredth of its window (one lump, and nothing since) has not shown a pace until six
// hundredths have passed (0.6 s): a client a round trip away, up to half a second, shows its
// second lump by then; from then on such a lump is a burst, and its pace nothing. A body that asks
// for room is as fast as its bytes came, those that wait to be read too (before it has two
// hundredths of history, all of them over the time they took), so that a body sent at full speed
// takes the room of those that hold most time from its first read; but that start buys nothing
// while it holds, whatever way it took its room, or a client that sends its burst anew, again and
// again, would keep the budget with bodies that are always new. And a body for which others gave
// way keeps of what they freed only what its bytes take once it waits for its client (a JSON body
// keeps the rest of its length while its bytes come one read after another), so that room made for
// it never makes it hold more than its pace pays for.
//
// Everything here runs on one worker's thread, synchronously: no body waits on another worker
// while it holds budget, and no cancellation reaches room being made.
#pragma once

#include "server/http/memory/body_budget.h"

#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace vantor::server::http::memory {

// How fast a body's client sends, and the window over which it must keep its pace.
struct Pace {
  // Bytes a second; none while the body has not shown a pace yet (see above).
  std::optional<std::uint64_t> bytes_per_second;
  std::chrono::milliseconds window{0};
};

// What a body's client still has to send, when its length is not known.
inline constexpr std::uint64_t kLengthUnknown = std::numeric_limits<std::uint64_t>::max();

// A body that asks for room the budget lacks.
struct Asker {
  bool waits_for_nobody = false;  // its bytes have come (see above)
  std::size_t holding = 0;        // what it holds with the room it asks for
  Pace pace;
  std::uint64_t to_come = kLengthUnknown;  // in the unit of what it holds (see above)
};

// Something that holds of the body budget while it waits for its client's next bytes. Lives on one
// worker's thread, among that worker's holders while it waits.
class Holder {
 public:
  using Clock = std::chrono::steady_clock;

  // The bytes of the budget that its giving way frees: all it holds, its decoder's included.
  virtual std::size_t held() const = 0;
  virtual Pace pace(Clock::time_point now) const = 0;
  // What its client still has to send, in the unit of what it holds (kLengthUnknown: not known).
  virtual std::uint64_t to_come() const { return kLengthUnknown; }
  // Whether its client's next bytes have come: they wait to be taken, and it is passed over.
  virtual bool bytes_waiting() const = 0;
  // Ends as a holder that falls below the minimum pace ends (the same reply, the same close),
  // and gives up what it holds of the budget to the caller (held(): not given back to the
  // budget; the caller owns it), before it returns. Ending is only begun: it does not wait, and
  // it destroys no other holder.
  virtual std::size_t give_way() noexcept = 0;

  virtual ~Holder() = default;

 protected:
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  friend class Holders;
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook_;
};

// Room made among a worker's holders.
struct MadeRoom {
  bool taken = false;        // the bytes asked for are the asker's
  std::size_t gave_way = 0;  // the holders that gave way for them
};

// One worker's holders; touched only on its thread.
class Holders {
 public:
  void add(Holder& holder);
  // Nothing when it is not among them.
  static void remove(Holder& holder);

  // Takes `bytes` of `budget` for `asker`: what is free, and what the holders that give way to it
  // free, as few as cover what is not free, chosen before anything is taken (the free room stays
  // free for other workers meanwhile). Taken: the asker owns all of `bytes` (what the holders freed
  // beyond them goes back to the budget). Not taken: nothing is taken, and nobody gave way (unless
  // another worker took the free room while they did). Never throws: a C library's allocator may
  // be what asks.
  MadeRoom make_room(BodyBudget& budget, std::size_t bytes, const Asker& asker,
                     Holder::Clock::time_point now) noexcept;

 private:
  boost::intrusive::list<Holder,
                         boost::intrusive::member_hook<Holder, decltype(Holder::hook_), &Holder::hook_>,
                         boost::intrusive::constant_time_size<false>>
      list_;
};

}  // namespace vantor::server::http::memory
