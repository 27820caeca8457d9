#include "server/http/body/body_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vantor::server::http::body {

BodyBytes::BodyBytes(BodyRegion region, RegionKeeper* storage)
    : data_(region.data()), region_(std::move(region)), storage_(storage) {}

BodyBytes::BodyBytes(BodyBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      region_(std::move(other.region_)),
      storage_(std::exchange(other.storage_, nullptr)) {}

BodyBytes& BodyBytes::operator=(BodyBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    region_ = std::move(other.region_);
    storage_ = std::exchange(other.storage_, nullptr);
  }
  return *this;
}

void BodyBytes::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity);
}

void BodyBytes::resize(std::size_t size) {
  if (size > capacity_) {
    std::size_t grown = std::max(size, 2 * capacity_);
    if (region_ && size <= region_.size()) grown = std::min(grown, region_.size());
    grow(grown);
  }
  size_ = size;
  if (region_) region_.written(size);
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
  if (region_) {
    if (storage_ != nullptr) {
      storage_->give_back(std::move(region_));
    } else {
      region_ = BodyRegion();
    }
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void BodyBytes::grow(std::size_t capacity) {
  if (region_ && capacity <= region_.size()) {
    capacity_ = capacity;  // the room is reserved already: nothing moves
    return;
  }
  char* block = nullptr;
  if (region_) {
    // Past what was reserved (no reader asks for that): the bytes move to the heap.
    block = static_cast<char*>(std::malloc(capacity));
    if (block == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(block, data_, size_);
    BodyRegion region = std::move(region_);
    if (storage_ != nullptr) storage_->give_back(std::move(region));
  } else {
    block = static_cast<char*>(std::realloc(data_, capacity));
    if (block == nullptr) throw std::bad_alloc();
  }
  data_ = block;
  capacity_ = capacity;
}

}  // namespace vantor::server::http::body
