#include "server/http/memory/holders.h"

#include <algorithm>
#include <vector>

namespace vantor::server::http::memory {
namespace {

// A holder that would give way, as it stood when it was chosen (nothing changes it meanwhile: room
// is made without waiting).
struct Candidate {
  bool has_pace = false;
  std::uint64_t pace = 0;  // what it has sustained
  std::size_t held = 0;
  Holder* holder = nullptr;
};

// The order in which candidates give way: those known to be slowest first, then those without a
// history yet (slow or not, nobody can tell: a burst is not a pace); of those alike, the one that
// frees most, so that fewer give way.
bool gives_way_first(const Candidate& a, const Candidate& b) {
  if (a.has_pace != b.has_pace) return a.has_pace;
  if (a.pace != b.pace) return a.pace < b.pace;
  return a.held > b.held;
}

// Bytes taken from the budget on the asker's behalf, given back unless the asker takes them.
class Taken {
 public:
  explicit Taken(BodyBudget& budget) : budget_(budget) {}
  ~Taken() { budget_.give_back(bytes_); }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

  void add(std::size_t bytes) { bytes_ += bytes; }
  std::size_t bytes() const { return bytes_; }
  // The asker takes `bytes` of them; the rest goes back to the budget.
  void hand_over(std::size_t bytes) {
    budget_.give_back(bytes_ - bytes);
    bytes_ = 0;
  }

 private:
  BodyBudget& budget_;
  std::size_t bytes_ = 0;
};

}  // namespace

bool gives_way(const Pace& holder, const Asker& asker) {
  if (asker.waits_for_nobody && holder.crawls()) return true;
  // A crawler makes nobody give way; a pace wins only at twice the holder's.
  if (asker.pace.crawls()) return false;
  return !holder.sustained || 2 * *holder.sustained <= *asker.pace.sustained;
}

void Holders::add(Holder& holder) { list_.push_back(holder); }

void Holders::remove(Holder& holder) { holder.hook_.unlink(); }

MadeRoom Holders::make_room(BodyBudget& budget, std::size_t bytes, const Asker& asker, Holder::Clock::time_point now) {
  Taken taken(budget);
  taken.add(static_cast<std::size_t>(budget.take_up_to(bytes)));
  MadeRoom made;
  if (taken.bytes() < bytes) {
    const std::size_t lacking = bytes - taken.bytes();
    // Reused by every room made on this thread: asking costs no allocation once it has grown.
    thread_local std::vector<Candidate> candidates;
    candidates.clear();
    std::size_t would_free = 0;
    for (Holder& holder : list_) {
      const std::size_t held = holder.held();
      if (held == 0) continue;
      const Pace pace = holder.pace(now);
      if (!gives_way(pace, asker)) continue;
      candidates.push_back(Candidate{pace.sustained.has_value(), pace.sustained.value_or(0), held, &holder});
      would_free += held;
    }
    if (would_free < lacking) return made;
    std::ranges::sort(candidates, gives_way_first);
    for (const Candidate& candidate : candidates) {
      if (taken.bytes() >= bytes) break;
      remove(*candidate.holder);  // it gives way once
      taken.add(candidate.holder->give_way());
      ++made.gave_way;
    }
    if (taken.bytes() < bytes) return made;
  }
  taken.hand_over(bytes);
  made.taken = true;
  return made;
}

}  // namespace vantor::server::http::memory
