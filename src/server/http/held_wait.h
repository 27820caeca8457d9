// A body's wait for its client's next bytes while its reader holds of the body budget: among its
// worker's holders for as long as it waits, so that a body that will give its memory back sooner
// may make it give way (see memory/holders.h). Internal to the HTTP layer.
#pragma once

#include "server/http/body_rate.h"
#include "server/http/memory/body_budget.h"
#include "server/http/memory/holders.h"

#include <boost/asio/ip/tcp.hpp>

#include <functional>

namespace vantor::server::http::detail {

// A holder that leaves its client's bytes in its socket until it reads them: they have come when
// they wait there (it is passed over then, about to take them).
class SocketHolder : public memory::Holder {
 public:
  bool bytes_waiting() const final {
    boost::system::error_code ignored;
    return socket_.available(ignored) > 0;
  }

 protected:
  explicit SocketHolder(const boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

 private:
  const boost::asio::ip::tcp::socket& socket_;
};

class HeldWait final : public SocketHolder {
 public:
  // `end_wait` ends the wait as the body's pace would when it falls below its minimum; `lease`,
  // `decoder` (none: the body has no decoder) and `rate` are the body's, and `socket` its
  // connection's, which the wait leaves the client's bytes in until it ends: all outlive the wait.
  // `to_come`: what the client still has to send of the body, in the unit of what it holds
  // (memory::kLengthUnknown: not known).
  HeldWait(memory::Holders& holders, memory::BodyBudgetLease& lease, memory::HeldBudget* decoder,
           const BodyRate& rate, std::uint64_t to_come, const boost::asio::ip::tcp::socket& socket,
           std::function<void()> end_wait)
      : SocketHolder(socket), lease_(lease), decoder_(decoder), rate_(rate), to_come_(to_come),
        end_wait_(std::move(end_wait)) {
    holders.add(*this);
  }
  ~HeldWait() override { memory::Holders::remove(*this); }
  HeldWait(const HeldWait&) = delete;
  HeldWait& operator=(const HeldWait&) = delete;

  // What the body's buffers and its decoder hold.
  std::size_t held() const override {
    return lease_.held() + (decoder_ != nullptr ? decoder_->budget_held() : 0);
  }
  memory::Pace pace(Clock::time_point now) const override { return {rate_.pace(now), rate_.window()}; }
  std::uint64_t to_come() const override { return to_come_; }
  // The budget goes to the body that asked, at once; the reader, woken as by its pace, refuses the
  // body without taking more (its lease and decoder take nothing more).
  std::size_t give_way() noexcept override {
    std::size_t freed = lease_.surrender();
    if (decoder_ != nullptr) freed += decoder_->surrender_budget();
    end_wait_();
    return freed;
  }

 private:
  memory::BodyBudgetLease& lease_;
  memory::HeldBudget* decoder_;
  const BodyRate& rate_;
  const std::uint64_t to_come_;
  std::function<void()> end_wait_;
};

}  // namespace vantor::server::http::detail
