// Address space for one request body held in memory (see body_storage.h for why): a mapping
// reserved whole, whose pages are backed only as they are first written. Apart from the storage
// that keeps regions, so that code without an event loop (the decoders' fuzz target) can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vantor::server::http::memory {

// A private anonymous mapping of fixed size; what has been written to it is resident, in pages of
// the base size (never transparent huge pages).
class BodyRegion {
 public:
  BodyRegion() = default;
  // A region of at least `size` bytes (page-rounded); an empty one when it cannot be mapped.
  static BodyRegion map(std::size_t size);
  // The bytes of the whole pages that `bytes` bytes of a region reach.
  static std::size_t whole_pages(std::size_t bytes);
  // Regions mapped by every thread so far (a kept region taken again is not mapped again): read
  // by tests to see reuse.
  static std::uint64_t mapped_so_far();
  ~BodyRegion() {
    if (data_ != nullptr) unmap();
  }
  BodyRegion(BodyRegion&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        touched_(std::exchange(other.touched_, 0)) {}
  BodyRegion& operator=(BodyRegion&& other) noexcept;

  explicit operator bool() const { return data_ != nullptr; }
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

  // The first `bytes` may have been written: their pages may be resident.
  void written(std::size_t bytes) {
    if (bytes > touched_) touched_ = bytes;
  }
  std::size_t touched() const { return touched_; }
  // Gives the pages beyond the first `keep` bytes back to the system; the region stays reserved.
  void trim(std::size_t keep);

 private:
  void unmap();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t touched_ = 0;
};

// Where a region goes once its body is done with it.
class RegionKeeper {
 public:
  virtual void give_back(BodyRegion region) = 0;

 protected:
  ~RegionKeeper() = default;
};

}  // namespace vantor::server::http::memory
