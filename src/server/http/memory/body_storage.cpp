#include "server/http/memory/body_storage.h"

#include <algorithm>
#include <utility>

namespace vantor::server::http::memory {

BodyRegion BodyStorage::take(std::size_t size) {
  // The region given back last first: its pages are the likeliest to be cached.
  for (auto kept = kept_.rbegin(); kept != kept_.rend(); ++kept) {
    if (kept->region.size() < size) continue;
    BodyRegion region = std::move(kept->region);
    kept_.erase(std::next(kept).base());
    return region;
  }
  return BodyRegion::map(size);
}

void BodyStorage::give_back(BodyRegion region) {
  if (!region || kept_.size() == kKeptRegions) return;  // unmapped as it goes
  region.trim(kKeptResident - kept_resident());
  kept_.push_back(Kept{std::move(region), std::chrono::steady_clock::now()});
  arm_idle_release();
}

std::size_t BodyStorage::kept_resident() const {
  std::size_t resident = 0;
  for (const Kept& kept : kept_) resident += kept.region.touched();
  return resident;
}

void BodyStorage::arm_idle_release() {
  if (idle_timer_armed_ || kept_.empty()) return;
  idle_timer_armed_ = true;
  idle_timer_.expires_at(kept_.front().since + idle_release_);
  // The handler may run after the storage has gone (a completion already queued when its worker
  // let it go): it holds only a weak reference.
  idle_timer_.async_wait([storage = weak_from_this()](const boost::system::error_code& ec) {
    const std::shared_ptr<BodyStorage> self = storage.lock();
    if (!self) return;
    self->idle_timer_armed_ = false;
    if (!ec) self->release_idle();
  });
}

void BodyStorage::release_idle() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(kept_, [this, now](const Kept& kept) { return kept.since + idle_release_ <= now; });
  arm_idle_release();
}

}  // namespace vantor::server::http::memory
