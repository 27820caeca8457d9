#include "server/http/body_rate.h"

#include <algorithm>

namespace vantor::server::http {

void BodyRate::restart(Clock::time_point since) {
  since_ = since;
  tenths_ = {};
  newest_ = 0;
  total_ = 0;
  hundredths_ = {};
}

void BodyRate::count(Clock::time_point now, std::uint64_t bytes) {
  if (tenth() <= Clock::duration::zero() || now < since_) return;
  total_ += bytes;
  const auto at = static_cast<std::uint64_t>((now - since_) / tenth());
  // The tenths passed without bytes since the newest one counted hold none.
  for (std::uint64_t i = newest_ + 1; i <= at && i <= newest_ + kKept; ++i) tenths_[i % kKept] = 0;
  newest_ = std::max(newest_, at);
  tenths_[newest_ % kKept] += bytes;
  if (hundredth() > Clock::duration::zero() && at < 2) {
    hundredths_[std::min<std::uint64_t>((now - since_) / hundredth(), kYoungHundredths - 1)] += bytes;
  }
}

BodyRate::Clock::time_point BodyRate::deadline() const {
  if (!enforced_ || rule_.bytes_per_second == 0 || tenth() <= Clock::duration::zero()) {
    return Clock::time_point::max();
  }
  const Clock::time_point grace_end = since_ + rule_.grace;
  // Before a whole window has passed, the rate's worth of the time since the start: the bytes so
  // far last until then.
  const Clock::time_point averaged = since_ + std::chrono::milliseconds(total_ * 1000 / rule_.bytes_per_second);
  if (averaged < since_ + rule_.window) return std::max(grace_end, averaged);
  const std::uint64_t due = rule_.bytes_per_second * static_cast<std::uint64_t>(rule_.window.count()) / 1000;
  // The newest tenth from which on the window's due has come holds up every window that takes it
  // in: those that end before the start of the eleventh tenth after it. Without one, the window
  // that ends now is already short.
  std::uint64_t short_from = newest_;
  std::uint64_t got = 0;
  for (std::uint64_t back = 0; back < kKept && back <= newest_; ++back) {
    got += tenths_[(newest_ - back) % kKept];
    if (got >= due) {
      short_from = newest_ - back + kKept;
      break;
    }
  }
  const auto paid = tenth() * static_cast<Clock::rep>(short_from);
  return std::max(grace_end, since_ + paid);
}

namespace {

// Bytes a second of `got` bytes over `span` less one `part` (the fullest part, left out).
std::uint64_t per_second(std::uint64_t got, BodyRate::Clock::duration span, BodyRate::Clock::duration part) {
  const auto counted = std::chrono::duration_cast<std::chrono::microseconds>(span - part).count();
  return got * 1'000'000 / static_cast<std::uint64_t>(std::max<std::int64_t>(counted, 1));
}

}  // namespace

std::optional<std::uint64_t> BodyRate::young_pace(Clock::time_point now, std::uint64_t pending,
                                                  Clock::time_point pending_at, bool start) const {
  const Clock::duration part = hundredth();
  const bool pending_counts = pending > 0 && pending_at >= since_ && pending_at <= now;
  if (part <= Clock::duration::zero() || (start && now < since_ + 2 * part)) {
    // No history: what came, over the time it took (a hundredth at least).
    const Clock::time_point until = pending_counts ? pending_at : now;
    const Clock::duration took = std::max({until - since_, part, Clock::duration(1)});
    return per_second(total_ + (pending_counts ? pending : 0), took, Clock::duration::zero());
  }
  const auto at = std::min<std::uint64_t>((now - since_) / part, kYoungHundredths - 1);
  std::uint64_t got = 0;
  std::uint64_t fullest = 0;
  for (std::uint64_t i = 0; i <= at; ++i) {
    got += hundredths_[i];
    fullest = std::max(fullest, hundredths_[i]);
  }
  const std::uint64_t shown = got - fullest + (pending_counts ? pending : 0);
  // One lump and nothing since: no pace yet, until its second one is due.
  if (shown == 0 && now < since_ + static_cast<Clock::rep>(kSecondLumpHundredths) * part) return std::nullopt;
  // Over its age less a hundredth, a hundredth at least.
  return per_second(shown, std::max<Clock::duration>(now - since_, 2 * part), part);
}

std::optional<std::uint64_t> BodyRate::pace(Clock::time_point now) const { return pace_of(now, 0, {}, false); }

std::optional<std::uint64_t> BodyRate::asking_pace(Clock::time_point now, std::uint64_t pending,
                                                   Clock::time_point pending_at) const {
  return pace_of(now, pending, pending_at, true);
}

std::optional<std::uint64_t> BodyRate::pace_of(Clock::time_point now, std::uint64_t pending,
                                               Clock::time_point pending_at, bool start) const {
  const Clock::duration tenth_length = tenth();
  if (tenth_length <= Clock::duration::zero() || now < since_) return std::nullopt;
  if (now < since_ + 2 * tenth_length) return young_pace(now, pending, pending_at, start);
  const bool pending_counts = pending > 0 && pending_at >= since_ && pending_at <= now;
  const Clock::duration elapsed = now - since_;
  const Clock::duration span = std::min<Clock::duration>(elapsed, rule_.window);
  const auto at = static_cast<std::uint64_t>(elapsed / tenth_length);
  // The tenths of the span; those past the newest counted hold none, and those no longer kept
  // (when `now` is before the newest) are not looked at.
  std::uint64_t got = 0;
  std::uint64_t fullest = 0;
  for (std::uint64_t back = 0; back < kTenths && back <= at; ++back) {
    const std::uint64_t tenth_at = at - back;
    std::uint64_t bytes = 0;
    if (tenth_at <= newest_ && tenth_at + kKept > newest_) bytes = tenths_[tenth_at % kKept];
    got += bytes;
    fullest = std::max(fullest, bytes);
  }
  const bool pending_within = pending_counts && pending_at >= now - span;
  return per_second(got - fullest + (pending_within ? pending : 0), span, tenth_length);
}

}  // namespace vantor::server::http
