#include "replies/waiting_reply.h"

namespace vantor::replies {

std::optional<std::chrono::microseconds> time_to_finish(const ReplyProgress& progress, Clock::time_point now) {
  using std::chrono::microseconds;
  const auto age = now - progress.began;
  if (age < kFirstRead) return std::nullopt;
  if (progress.taken == 0) return microseconds::max();
  if (age < kShowPace) return std::nullopt;
  const auto waited = std::chrono::duration_cast<microseconds>(age - kSettle).count();
  // The rest at the pace of what was taken over the time it took: rest / (taken / waited). Long
  // double keeps the product of a 4 GiB rest and an hour's microseconds exact enough and finite.
  const long double needs = static_cast<long double>(progress.rest) * static_cast<long double>(waited) /
                            static_cast<long double>(progress.taken);
  if (needs >= static_cast<long double>(microseconds::max().count())) return microseconds::max();
  const microseconds finish(static_cast<microseconds::rep>(needs));
  if (progress.deadline - now >= finish) return std::nullopt;
  return finish;
}

}  // namespace vantor::replies
