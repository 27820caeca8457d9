#include "grpc/keepalive.h"

#include <algorithm>

namespace vantor::grpc::detail {

void Keepalive::service_sent_frames() noexcept {
  counted_ = 0;
  // A PING in flight may reach the service after it forgot: its answer sets the time again.
  last_answer_.reset();
}

void Keepalive::ping_answered() noexcept {
  ping_ = {};
  last_answer_ = last_receipt_;
}

void Keepalive::ping_written(std::uint64_t written) noexcept {
  if (ping_.in_flight && !ping_.end) ping_.end = written;
}

bool Keepalive::counted(Time now, const Waiting& waiting) const noexcept {
  if (!last_answer_) return false;
  // Without a call it knows of, the service counts every PING after the first.
  return !waiting.service_knows_a_call || now < *last_answer_ + kServicePingInterval;
}

Keepalive::Step Keepalive::step(Time now, const Waiting& waiting, const std::optional<TcpProgress>& progress) noexcept {
  if (ping_.in_flight) return judge(now, progress);
  if (!waiting.calls) return {Action::kLapse};

  const Time any_call_due = last_receipt_ + kKeepaliveIdle;
  const Time whole_call_due = std::max(last_receipt_, whole_since_) + kKeepaliveIdle;
  const bool counts = counted(now, waiting);
  const bool any_call_ping = now >= any_call_due && (!counts || counted_ < kPingsCountedForAnyCall);
  const bool whole_call_ping =
      waiting.whole_calls && now >= whole_call_due && (!counts || counted_ < kPingsCountedForWholeCalls);
  if (any_call_ping || whole_call_ping) {
    if (counts) ++counted_;
    ping_ = {.in_flight = true,
             .clock = now,
             .looked = now,
             .acknowledged = progress ? std::optional(progress->acknowledged) : std::nullopt};
    return {Action::kPing, progress ? now + kKeepaliveProgressInterval : now + kKeepaliveTimeout};
  }

  // The next time something changes: a PING falls due, or stops being counted.
  Time next = Time::max();
  const auto consider = [&](Time at) {
    if (at > now) next = std::min(next, at);
  };
  consider(any_call_due);
  if (waiting.whole_calls) consider(whole_call_due);
  if (counts) {
    // A service without a call of ours becomes one with a call as soon as a HEADERS goes out.
    consider(waiting.service_knows_a_call ? *last_answer_ + kServicePingInterval : now + kKeepaliveProgressInterval);
  }
  return {Action::kWait, next};
}

Keepalive::Step Keepalive::judge(Time now, const std::optional<TcpProgress>& progress) noexcept {
  if (progress) {
    if (!ping_.acknowledged) {
      ping_.acknowledged = progress->acknowledged;
    } else if (progress->acknowledged > *ping_.acknowledged) {
      // The link carried our bytes forward since it was last looked at: while the PING is not yet
      // acknowledged itself, it is on its way. The clock restarts from the earliest that can have
      // been, so that the service is found 10 s after the PING reached it, not later.
      if (!ping_.end || *ping_.acknowledged < *ping_.end) ping_.clock = ping_.looked;
      ping_.acknowledged = progress->acknowledged;
    }
    ping_.looked = now;
  }
  const Time deadline = ping_.clock + kKeepaliveTimeout;
  if (now >= deadline) return {Action::kLost};
  return {Action::kWait, progress ? std::min(deadline, now + kKeepaliveProgressInterval) : deadline};
}

}  // namespace vantor::grpc::detail
