/*
 * Empties a mailbox on its calling io_context: drain delivers each call's batched events outside
 * the lock, and discard drops their waiters undelivered.
 */
#include "grpc/completion_mailbox.h"

#include "grpc/call_state.h"

namespace vantor::grpc::detail {

void Mailbox::drain() {
  {
    const MutexLock lock(mutex_);
    draining_.swap(shared_);
    // Cleared with the swap, so the next flush posts a fresh drain for what it adds.
    drain_posted_ = false;
  }
  for (Delivery& delivery : draining_) delivery.call->deliver(std::move(delivery.events));
  draining_.clear();
}

void Mailbox::discard() {
  std::vector<Delivery> dropped;
  {
    const MutexLock lock(mutex_);
    dropped.swap(shared_);
    drain_posted_ = false;
  }
  for (Delivery& delivery : dropped) delivery.call->drop_waiter();
}

}  // namespace vantor::grpc::detail
