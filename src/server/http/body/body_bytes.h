// The bytes of a request body held in memory: a JSON body as it arrives or is decoded, a decoded
// step of an upload form.
//
// Unlike a std::string, it grows without filling its new room first: spare() gives room past the
// size, unspecified, for a read or a decoder to write and resize() to take in (filling output
// space that is written at once anyway was a tenth of what a large body cost). Its bytes live on
// the heap, or in a region reserved for the whole limit (see server/http/memory/body_storage.h),
// where it grows in place: no move, no copy, its pages backed as they are written, and counted as
// written only as far as bytes were taken in. capacity() is what it has been grown to (what a reader
// counts against the body budget), never more than is reserved for it.
#pragma once

#include "server/http/memory/body_region.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace vantor::server::http::body {

class BodyBytes {
 public:
  BodyBytes() = default;
  // Grows in `region`, which goes back to `storage` (none: unmapped) with the bytes.
  BodyBytes(memory::BodyRegion region, memory::RegionKeeper* storage);
  ~BodyBytes() {
    if (data_ != nullptr) release();
  }
  BodyBytes(BodyBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        written_(std::exchange(other.written_, 0)),
        region_(std::move(other.region_)),
        storage_(std::exchange(other.storage_, nullptr)) {}
  BodyBytes& operator=(BodyBytes&& other) noexcept;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // The memory the bytes take: the heap block, or in a region, which backs only what is written,
  // the pages they and what a decoder wrote past them reach.
  std::size_t held() const { return held_at(std::max(size_, written_)); }
  // The memory the bytes would take grown to `capacity`: in a region, the whole pages it reaches,
  // which stay resident once written however few of their bytes are.
  std::size_t held_at(std::size_t capacity) const {
    return region_ ? memory::BodyRegion::whole_pages(capacity) : capacity;
  }
  std::string_view view() const { return {data_, size_}; }
  // Whether the bytes stay where they are while the capacity grows up to `capacity`: they are in a
  // region with that much room.
  bool stays_put(std::size_t capacity) const { return region_ && region_.size() >= capacity; }

  // Room for `capacity` bytes in all, exactly (at least what is held).
  void reserve(std::size_t capacity);
  // Bytes past the old size are unspecified until written; in a region, the first `size` bytes
  // count as written from here on (their pages as backed). Growing past the capacity grows it at
  // least twofold.
  void resize(std::size_t size);
  // Room for `n` more bytes after those held, grown as resize() grows it, for a reader or a decoder
  // to write into and then take in with resize(): room given ahead of the bytes, and never written,
  // backs no page and is not counted as written.
  std::span<char> spare(std::size_t n);
  // In a region, the first `bytes` may have been written even where they were not taken in (a
  // decoder that wrote past what it gave): their pages count as backed.
  void may_have_written(std::size_t bytes) {
    if (!region_) return;
    region_.written(bytes);
    written_ = std::max(written_, bytes);
  }
  void append(std::string_view bytes);
  void clear() { size_ = 0; }
  // In a region, the capacity comes back to what these bytes have written: them, and what a
  // decoder may have written past them. The room grown ahead of that stays reserved, grows again
  // in place and is counted no more (a reader about to wait for its next bytes counts what they
  // reach). On the heap, nothing changes.
  void settle() {
    if (region_) capacity_ = std::max(size_, written_);
  }
  // An empty buffer holds nothing afterwards (a region goes back to its storage).
  void shrink_to_fit();
  // Gives up the bytes and their memory.
  void release();

 private:
  // Makes the capacity at least `size`, growing it as resize() does.
  void make_room(std::size_t size);
  void grow(std::size_t capacity);
  // Gives the memory the bytes are in back (a region to its storage), leaving the members as they
  // are for the caller to set.
  void free_memory();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t written_ = 0;  // in a region: how far a decoder may have written past the bytes
  memory::BodyRegion region_;  // empty: the bytes, if any, are on the heap
  memory::RegionKeeper* storage_ = nullptr;
};

}  // namespace vantor::server::http::body
