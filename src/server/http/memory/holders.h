// Who gives way when the body budget is full. What holds of the budget while its client's next
// bytes are awaited (a JSON body, an upload form, a WebSocket frame) is a holder; a body that needs
// room the budget lacks makes the holders that have come slowest give way, across every worker,
// before it is refused. A client that keeps just above the minimum pace holds a little for a
// long time at little cost, and thousands of them fill the budget; what they hold is not worth
// the bodies that come faster. So the holders whose bytes have come slowest lately give way first,
// and only for a body that comes faster than they do: a few hundred bytes a second lose their
// room to a body that arrives, never a fast upload to a trickle.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantor::server::http::memory {

// Something that holds of the body budget while it waits for its client's next bytes. Lives on one
// worker's thread, among that worker's holders while it waits.
class Holder {
 public:
  using Clock = std::chrono::steady_clock;

  // The bytes of the budget it holds.
  virtual std::size_t held() const = 0;
  // The bytes a second its client has sent lately.
  virtual std::uint64_t pace(Clock::time_point now) const = 0;
  // Ends as a holder that falls below the minimum pace ends (the same reply, the same close), its
  // budget given back before it returns.
  virtual void give_way() = 0;

  virtual ~Holder() = default;

 protected:
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  friend class Holders;
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook_;
  std::uint64_t serial_ = 0;
};

// A holder that may give way, as its worker tells another: found again by its serial, since it
// may have gone meanwhile.
struct Candidate {
  std::uint64_t pace = 0;
  std::size_t held = 0;
  std::size_t worker = 0;
  std::uint64_t serial = 0;
};

// One worker's holders; touched only on its thread.
class Holders {
 public:
  void add(Holder& holder);
  // Nothing when it is not among them.
  static void remove(Holder& holder);

  // Those slower than `faster_than`, slowest first, until they hold `bytes` together (all of them
  // when they hold less), marked as `worker`'s.
  std::vector<Candidate> slowest(std::size_t bytes, std::uint64_t faster_than, Holder::Clock::time_point now,
                                 std::size_t worker) const;
  // Makes the holder of `serial` give way; false when it is no longer here.
  bool give_way(std::uint64_t serial);

 private:
  boost::intrusive::list<Holder,
                         boost::intrusive::member_hook<Holder, decltype(Holder::hook_), &Holder::hook_>,
                         boost::intrusive::constant_time_size<false>>
      list_;
  std::uint64_t next_serial_ = 1;
};

// Of every worker's candidates, the slowest until they hold `bytes` together (all of them when they
// hold less), slowest first.
std::vector<Candidate> choose_slowest(std::vector<Candidate> candidates, std::size_t bytes);

// Makes room in the body budget for a body that needs it, as slower holders give way.
class BodyRoom {
 public:
  // Takes up to `bytes` of the budget for a body: what is free, and what the slowest holders
  // slower than `pace` give back as they give way (taken at once on their workers, so that other
  // bodies do not take it first). What it took, for the body's lease to adopt: less than `bytes`
  // when the holders were not enough.
  virtual boost::asio::awaitable<std::size_t> make_room(std::size_t bytes, std::uint64_t pace) = 0;

 protected:
  ~BodyRoom() = default;
};

}  // namespace vantor::server::http::memory
