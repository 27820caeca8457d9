// A body's wait for its client's next bytes while its reader holds of the body budget: among its
// worker's holders for as long as it waits, so that a faster body may make it give way (see
// memory/holders.h). Internal to the HTTP layer.
#pragma once

#include "server/http/body_rate.h"
#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"

#include <functional>

namespace vantor::server::http::detail {

class HeldWait final : public memory::Holder {
 public:
  // `end_wait` ends the wait as the body's pace would when it falls below its minimum; `rate` is
  // the body's, and both outlive the wait.
  HeldWait(memory::Holders& holders, memory::BodyBudgetLease& lease, const BodyRate& rate,
           std::function<void()> end_wait)
      : lease_(lease), rate_(rate), end_wait_(std::move(end_wait)) {
    holders.add(*this);
  }
  ~HeldWait() override { memory::Holders::remove(*this); }
  HeldWait(const HeldWait&) = delete;
  HeldWait& operator=(const HeldWait&) = delete;

  std::size_t held() const override { return lease_.held(); }
  std::uint64_t pace(Clock::time_point now) const override { return rate_.pace(now); }
  // The budget goes back at once, so that the body that asked finds it; the reader, woken as by
  // its pace, refuses the body without taking more.
  void give_way() override {
    lease_.release();
    end_wait_();
  }

 private:
  memory::BodyBudgetLease& lease_;
  const BodyRate& rate_;
  std::function<void()> end_wait_;
};

}  // namespace vantor::server::http::detail
