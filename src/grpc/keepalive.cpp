#include "grpc/keepalive.h"

#include <algorithm>

namespace vantor::grpc::detail {

void Keepalive::service_sent_frames() noexcept {
  // A PING in flight may reach the service after it forgot: its answer sets the time again.
  last_answer_.reset();
}

void Keepalive::ping_answered() noexcept {
  last_answer_ = last_receipt_;
  if (in_flight_ && in_flight_->probe == Probe::kPing) in_flight_.reset();
}

void Keepalive::settings_answered() noexcept {
  if (in_flight_ && in_flight_->probe == Probe::kSettings) in_flight_.reset();
}

void Keepalive::probe_written(std::uint64_t written) noexcept {
  if (in_flight_ && !in_flight_->end) in_flight_->end = written;
}

bool Keepalive::counted(Time now, const Waiting& waiting) const noexcept {
  if (!last_answer_) return false;
  // Without a call it knows of, the service counts every PING after the first.
  return !waiting.service_knows_a_call || now < *last_answer_ + times_.service_ping_interval;
}

Keepalive::Step Keepalive::step(Time now, const Waiting& waiting, const std::optional<TcpProgress>& progress) noexcept {
  if (in_flight_) return judge(now, progress);
  if (!waiting.calls) return {Action::kLapse};
  const Time due = last_receipt_ + times_.idle;
  if (now < due) return {Action::kWait, due};

  const Probe probe = counted(now, waiting) ? Probe::kSettings : Probe::kPing;
  in_flight_ = InFlight{.probe = probe,
                        .clock = now,
                        .looked = now,
                        .acknowledged = progress ? std::optional(progress->acknowledged) : std::nullopt};
  return {Action::kProbe, now + (progress ? times_.progress_interval : times_.timeout), probe};
}

Keepalive::Step Keepalive::judge(Time now, const std::optional<TcpProgress>& progress) noexcept {
  InFlight& probe = *in_flight_;
  if (progress) {
    if (!probe.acknowledged) {
      probe.acknowledged = progress->acknowledged;
    } else if (progress->acknowledged > *probe.acknowledged) {
      // The link carried our bytes forward since it was last looked at: while the probe is not yet
      // acknowledged itself, it is on its way. The clock restarts from the earliest that can have
      // been, so that the service is found `timeout` after the probe reached it, not later.
      if (!probe.end || *probe.acknowledged < *probe.end) probe.clock = probe.looked;
      probe.acknowledged = progress->acknowledged;
    }
    probe.looked = now;
  }
  const Time deadline = probe.clock + times_.timeout;
  if (now >= deadline) return {Action::kLost, {}, probe.probe};
  return {Action::kWait, progress ? std::min(deadline, now + times_.progress_interval) : deadline, probe.probe};
}

}  // namespace vantor::grpc::detail
