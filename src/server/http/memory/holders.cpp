#include "server/http/memory/holders.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace vantor::server::http::memory {
namespace {

using std::chrono::microseconds;

// A holder gives way to a body still arriving whose measure is at most this part of its own,
constexpr std::int64_t kFarShorter = 2;
// and at most this many of its own windows.
constexpr std::int64_t kMostWindowsAsked = 6;

// The measure of a body that holds `held` with `to_come` still to come: the time its client takes
// at its pace to send as much as it holds, or the rest of the body when that is less (the body has
// come whole then, and gives back all it holds); max() for a pace of nothing.
microseconds measure_of(std::uint64_t held, std::uint64_t to_come, std::uint64_t bytes_per_second) {
  constexpr std::uint64_t kPerSecond = 1'000'000;
  const std::uint64_t bytes = std::min(held, to_come);
  const auto most = static_cast<std::uint64_t>(microseconds::max().count());
  if (bytes == 0) return microseconds(0);
  if (bytes_per_second == 0 || bytes > most / kPerSecond) return microseconds::max();
  return microseconds(static_cast<microseconds::rep>(bytes * kPerSecond / bytes_per_second));
}

// Whether a holder of `measure` (none: no pace yet) at a pace kept over `window` gives way to
// `asker`.
bool gives_way(std::optional<microseconds> measure, std::chrono::milliseconds window, const Asker& asker) {
  if (measure && *measure <= window) return false;  // it pays for what it holds
  if (asker.waits_for_nobody) return true;
  if (!asker.pace.bytes_per_second) return false;
  const microseconds asks_for = measure_of(asker.holding, asker.to_come, *asker.pace.bytes_per_second);
  // Taken to hold just over a window, it gives way to a body that pays for what it asks.
  if (!measure) return asks_for <= asker.pace.window;
  return asks_for <= *measure / kFarShorter && asks_for <= kMostWindowsAsked * asker.pace.window;
}

// A holder that would give way, as it stood when it was chosen (nothing changes it meanwhile: room
// is made without waiting). No measure: it has no pace yet.
struct Candidate {
  std::optional<microseconds> measure;
  std::size_t held = 0;
  Holder* holder = nullptr;
};

// Those that hold most time give way first, and those with no pace yet after every one with a
// pace; of those alike, the one that frees most, so that fewer give way.
bool gives_way_first(const Candidate& a, const Candidate& b) {
  if (a.measure.has_value() != b.measure.has_value()) return a.measure.has_value();
  if (a.measure != b.measure) return *a.measure > *b.measure;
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

// Whether `holder` would give way to `asker`, and how it ranks then.
std::optional<Candidate> candidate(Holder& holder, const Asker& asker, Holder::Clock::time_point now) {
  const std::size_t held = holder.held();
  if (held == 0 || holder.bytes_waiting()) return std::nullopt;
  const Pace pace = holder.pace(now);
  // Without a pace yet its measure is not known (see gives_way), and it goes last.
  const std::optional<microseconds> measure =
      pace.bytes_per_second ? std::optional(measure_of(held, holder.to_come(), *pace.bytes_per_second)) : std::nullopt;
  if (!gives_way(measure, pace.window, asker)) return std::nullopt;
  return Candidate{measure, held, &holder};
}

}  // namespace

void Holders::add(Holder& holder) { list_.push_back(holder); }

void Holders::remove(Holder& holder) { holder.hook_.unlink(); }

MadeRoom Holders::make_room(BodyBudget& budget, std::size_t bytes, const Asker& asker,
                            Holder::Clock::time_point now) noexcept {
  MadeRoom made;
  const std::uint64_t free = budget.room();
  if (free >= bytes && budget.take(bytes)) {
    made.taken = true;
    return made;
  }
  const std::size_t lacking = bytes - static_cast<std::size_t>(std::min<std::uint64_t>(free, bytes));
  // Reused by every room made on this thread: asking costs no allocation once it has grown.
  thread_local std::vector<Candidate> candidates;
  candidates.clear();
  std::size_t would_free = 0;
  try {
    for (Holder& holder : list_) {
      const std::optional<Candidate> found = candidate(holder, asker, now);
      if (!found) continue;
      candidates.push_back(*found);
      would_free += found->held;
    }
  } catch (...) {
    return made;  // no room to choose in: nobody has given way yet
  }
  if (would_free < lacking) return made;
  std::ranges::sort(candidates, gives_way_first);
  Taken taken(budget);
  std::size_t next = 0;
  const auto give_way_next = [&] {
    Holder& holder = *candidates[next++].holder;
    remove(holder);  // it gives way once
    taken.add(holder.give_way());
    ++made.gave_way;
  };
  while (taken.bytes() < lacking && next < candidates.size()) give_way_next();
  // The rest is what was free; should another worker have taken it meanwhile, the next in order
  // give way for it.
  for (;;) {
    if (taken.bytes() < bytes) taken.add(static_cast<std::size_t>(budget.take_up_to(bytes - taken.bytes())));
    if (taken.bytes() >= bytes) break;
    if (next == candidates.size()) return made;
    give_way_next();
  }
  taken.hand_over(bytes);
  made.taken = true;
  return made;
}

}  // namespace vantor::server::http::memory
