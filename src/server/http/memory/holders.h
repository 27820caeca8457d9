// Who gives way when the body budget is full. What holds of the budget while its client's next
// bytes are awaited (a JSON body, an upload form, a WebSocket frame) is a holder of its worker; a
// body that needs room the budget lacks may make holders of its own worker give way, slowest
// first, and takes what they free for itself.
//
// A client that keeps just above the minimum pace holds a little for a long time at little cost,
// and thousands of them fill the budget; what they hold is not worth the bodies that come faster.
// But a burst is not a pace: a body that sends its first bytes at once (a client's whole buffer)
// and then trickles looks fast for as long as its burst is counted. So a pace is measured without
// the fullest tenth of its window, and only once there is a history to measure (two tenths of the
// window): until then a body has no pace, neither to make others give way nor to keep its room.
//
// A holder gives way, those known to be slowest first (then those without a history),
//   - to a body that waits for nobody (its bytes have come: room for a read piece or a decoded step,
//     given back before it waits again, or for a body that has come whole), when the holder crawls:
//     it has no pace yet, or less than twice the minimum it must keep;
//   - to a body that has truly come faster: one that does not crawl itself and keeps at least
//     twice the holder's pace.
// Only for the memory that its giving way frees, counted whole (its decoder's state and window
// too), and only as many holders as the body needs: what they free is taken for that body at once,
// on the worker's thread, and nobody else can take it first. When the holders that would give way
// do not free enough, nobody gives way and the body is refused.
//
// Everything here runs on one worker's thread, synchronously: no body waits on another worker
// while it holds budget, and no cancellation reaches room being made.
#pragma once

#include "server/http/memory/body_budget.h"

#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vantor::server::http::memory {

// How fast a body's client sends.
struct Pace {
  std::optional<std::uint64_t> sustained;  // bytes a second, once it has a history
  std::uint64_t minimum = 0;               // the least it must keep (bytes a second)

  // Has no pace yet, or less than twice its minimum.
  bool crawls() const { return !sustained || *sustained < 2 * minimum; }
};

// A body that asks for room the budget lacks.
struct Asker {
  bool waits_for_nobody = false;  // its bytes have come (see above)
  Pace pace;
};

// Whether a holder whose client keeps `holder` gives way to `asker`.
bool gives_way(const Pace& holder, const Asker& asker);

// Something that holds of the body budget while it waits for its client's next bytes. Lives on one
// worker's thread, among that worker's holders while it waits.
class Holder {
 public:
  using Clock = std::chrono::steady_clock;

  // The bytes of the budget that its giving way frees: all it holds, its decoder's included.
  virtual std::size_t held() const = 0;
  virtual Pace pace(Clock::time_point now) const = 0;
  // Ends as a holder that falls below the minimum pace ends (the same reply, the same close),
  // and gives up what it holds of the budget to the caller (held(): not given back to the
  // budget; the caller owns it), before it returns. Ending is only begun: it does not wait, and
  // it destroys no other holder.
  virtual std::size_t give_way() = 0;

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
  bool taken = false;     // the bytes asked for are the asker's
  std::size_t gave_way = 0;  // the holders that gave way for them
};

// One worker's holders; touched only on its thread.
class Holders {
 public:
  void add(Holder& holder);
  // Nothing when it is not among them.
  static void remove(Holder& holder);

  // Takes `bytes` of `budget` for `asker`: what is free, and what the slowest holders that give
  // way to it free, as few as cover what is not free. Taken: the asker owns all of `bytes` (what
  // the holders freed beyond them goes back to the budget). Not taken: nothing is taken, and
  // nobody gave way.
  MadeRoom make_room(BodyBudget& budget, std::size_t bytes, const Asker& asker, Holder::Clock::time_point now);

 private:
  boost::intrusive::list<Holder,
                         boost::intrusive::member_hook<Holder, decltype(Holder::hook_), &Holder::hook_>,
                         boost::intrusive::constant_time_size<false>>
      list_;
};

}  // namespace vantor::server::http::memory
