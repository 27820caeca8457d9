// A count shared by every worker thread that may not pass its limit: what the whole process lets
// its requests hold at once (body memory, spooled bytes, temporary files, their descriptors).
#pragma once

#include <atomic>
#include <cstdint>

namespace vantor::server::http::memory {

class Quota {
 public:
  explicit Quota(std::uint64_t limit) : limit_(limit) {}
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  // Takes `amount`; false (and nothing taken) when that would pass the limit.
  bool take(std::uint64_t amount) noexcept;
  // Takes as much of `amount` as the limit leaves; what it took.
  std::uint64_t take_up_to(std::uint64_t amount) noexcept;
  void give_back(std::uint64_t amount) noexcept { used_.fetch_sub(amount, std::memory_order_relaxed); }

  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace vantor::server::http::memory
