// Room for request bodies read into memory, and the room that each worker keeps for its next ones.
//
// A JSON body near its limit costs little to receive, decode and scan, but memory fresh from the
// kernel costs a page fault on the first write of every 4 KiB, and a buffer that grows by
// reallocation copies what it holds and fills its new room first: most of what such a body cost.
// So a body is read into a region of address space reserved at once for its whole limit: it grows
// in place (never moved, never copied, never filled ahead of the bytes written), and its pages
// are backed only as bytes are written, so that its resident size still follows the bytes
// received. A worker keeps the regions its bodies give back, with their pages, for its next bodies
// (within kKeptResident, and for kIdleRelease at most: see BodyStorage).
#pragma once

#include "server/http/memory/body_region.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantor::server::http::memory {

// The regions one worker keeps for its next bodies. Idle, they are outside the body budget (as
// the decoder states a worker keeps are), so they are bounded: at most kKeptRegions, with at most
// kKeptResident bytes of pages in all (what a JSON body at its limit touches), and a region kept
// for kIdleRelease without being taken again is unmapped, so that the process's resident size
// returns after a burst of large bodies even when the worker has nothing more to do. Touched only
// on its worker's thread; made shared, so that its timer's handler can tell it has gone.
class BodyStorage final : public RegionKeeper, public std::enable_shared_from_this<BodyStorage> {
 public:
  static constexpr std::size_t kKeptRegions = 2;
  static constexpr std::size_t kKeptResident = 2 * 1024 * 1024 + 4096;
  static constexpr std::chrono::seconds kIdleRelease{5};

  explicit BodyStorage(boost::asio::io_context& context, std::chrono::milliseconds idle_release = kIdleRelease)
      : idle_release_(idle_release), idle_timer_(context) {}
  BodyStorage(const BodyStorage&) = delete;
  BodyStorage& operator=(const BodyStorage&) = delete;

  // A kept region of at least `size` bytes, or a new one (empty when none can be mapped).
  BodyRegion take(std::size_t size);
  // Keeps `region` for the next body, its pages trimmed to what the bounds allow, or unmaps it.
  void give_back(BodyRegion region) override;

  // The bytes of pages that the kept regions may hold resident.
  std::size_t kept_resident() const;

 private:
  struct Kept {
    BodyRegion region;
    std::chrono::steady_clock::time_point since;
  };

  void arm_idle_release();
  void release_idle();

  std::chrono::milliseconds idle_release_;
  boost::asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
  std::vector<Kept> kept_;
};

}  // namespace vantor::server::http::memory
