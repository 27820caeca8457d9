/*
 * Tracks how many bytes, and whether a file and a descriptor, one lease holds of a spool budget,
 * taking each from its quota and giving them back on release, move or destruction.
 */
#include "server/http/memory/spool_budget.h"

#include <utility>

namespace vantor::server::http::memory {

SpoolLease::SpoolLease(SpoolLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      file_(std::exchange(other.file_, false)),
      descriptor_(std::exchange(other.descriptor_, false)) {}

// Gives back what this lease held before taking over the other's; the other is left without a
// budget, so its own release gives nothing back.
SpoolLease& SpoolLease::operator=(SpoolLease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    file_ = std::exchange(other.file_, false);
    descriptor_ = std::exchange(other.descriptor_, false);
  }
  return *this;
}

bool SpoolLease::take_file() {
  if (file_) return true;
  if (budget_ != nullptr && !budget_->files.take(1)) return false;
  file_ = true;
  return true;
}

// Unlike a file or a descriptor, bytes add up with every call; with no budget they are counted but
// always granted.
bool SpoolLease::take_bytes(std::uint64_t count) {
  if (budget_ != nullptr && !budget_->bytes.take(count)) return false;
  bytes_ += count;
  return true;
}

bool SpoolLease::take_descriptor() {
  if (descriptor_) return true;
  if (budget_ != nullptr && !budget_->descriptors.take(1)) return false;
  descriptor_ = true;
  return true;
}

void SpoolLease::give_descriptor() {
  if (descriptor_ && budget_ != nullptr) budget_->descriptors.give_back(1);
  descriptor_ = false;
}

void SpoolLease::release() noexcept {
  give_descriptor();
  if (budget_ == nullptr) return;
  if (file_) budget_->files.give_back(1);
  budget_->bytes.give_back(bytes_);
  file_ = false;
  bytes_ = 0;
}

}  // namespace vantor::server::http::memory
