/*
 * Grows and releases body bytes held either in a heap block or in a reserved region. Every growth
 * goes through make_room() or reserve() into grow(): in a region, growth within its room only
 * raises the capacity, and growth past it moves the bytes to a new heap block. release() and the
 * destructor go through free_memory(), which gives a region back to its storage or frees the heap
 * block.
 */
#include "server/http/body/body_bytes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace vantor::server::http::body {

BodyBytes::BodyBytes(BodyRegion region, RegionKeeper* storage)
    : data_(region.data()), region_(std::move(region)), storage_(storage) {}

BodyBytes& BodyBytes::operator=(BodyBytes&& other) noexcept {
  if (this != &other) {
    release();
    // The source is left with a null data pointer and zero sizes, so its destructor releases
    // nothing.
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    written_ = std::exchange(other.written_, 0);
    region_ = std::move(other.region_);
    storage_ = std::exchange(other.storage_, nullptr);
  }
  return *this;
}

void BodyBytes::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity);
}

void BodyBytes::resize(std::size_t size) {
  make_room(size);
  size_ = size;
  if (region_) region_.written(size);
}

std::span<char> BodyBytes::spare(std::size_t n) {
  make_room(size_ + n);
  return {data_ + size_, n};
}

void BodyBytes::make_room(std::size_t size) {
  if (size <= capacity_) return;
  // Doubling, capped by the region's room: size 100 at capacity 64 grows to max(100, 128) = 128,
  // but in a region of 120 bytes it takes min(128, 120) = 120 and grows in place.
  std::size_t grown = std::max(size, 2 * capacity_);
  if (region_ && size <= region_.size()) grown = std::min(grown, region_.size());
  grow(grown);
}

void BodyBytes::append(std::string_view bytes) {
  const std::size_t before = size_;
  resize(before + bytes.size());
  if (!bytes.empty()) std::memcpy(data_ + before, bytes.data(), bytes.size());
}

void BodyBytes::shrink_to_fit() {
  if (size_ == 0) release();
}

void BodyBytes::release() {
  free_memory();
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  written_ = 0;
}

void BodyBytes::free_memory() {
  if (region_) {
    // Unmapped when there is no storage to take it.
    BodyRegion region = std::move(region_);
    if (storage_ != nullptr) storage_->give_back(std::move(region));
  } else if (data_ != nullptr) {
    // The heap block was allocated at capacity_, so it is deallocated with that same size.
    std::allocator<char>().deallocate(data_, capacity_);
  }
}

void BodyBytes::grow(std::size_t capacity) {
  if (region_ && capacity <= region_.size()) {
    capacity_ = capacity;  // the room is reserved already: nothing moves
    return;
  }
  // On the heap; past a region's room (which no reader asks for) the bytes move there too.
  char* block = std::allocator<char>().allocate(capacity);
  // The copy comes before free_memory(), since the old bytes may sit in the region that
  // free_memory() gives back.
  if (size_ > 0) std::memcpy(block, data_, size_);
  free_memory();
  data_ = block;
  capacity_ = capacity;
}

}  // namespace vantor::server::http::body
