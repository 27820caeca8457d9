// The room for bodies read into memory: regions that grow in place, never in huge pages, and the
// ones a worker keeps, whose pages stay resident (as the kernel's mincore tells) within the bounds
// and until they idle.
#include "server/http/memory/body_storage.h"
#include "server/http/body/body_bytes.h"

#include "resident_pages.h"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vantor::server::http {
namespace {

using namespace std::chrono_literals;
using server::testing::mapping_flags;
using server::testing::resident;

constexpr std::size_t kLimit = 2 * 1024 * 1024 + 1;  // a JSON body at its limit, and a byte past it

// A region given its whole size of bytes.
memory::BodyRegion written_region(memory::BodyStorage& storage) {
  memory::BodyRegion region = storage.take(kLimit);
  std::memset(region.data(), 'x', region.size());
  region.written(region.size());
  return region;
}

// A region fresh from the kernel holds nothing resident; bytes grow in it in place, its room never
// written ahead of them: growing from 8 KiB to the limit neither moves the bytes nor backs more
// pages than they take.
TEST(BodyStorage, BytesGrowInPlaceAndBackOnlyWhatIsWritten) {
  body::BodyBytes bytes(memory::BodyRegion::map(kLimit), nullptr);
  bytes.append("first");
  const char* const start = bytes.data();
  for (std::size_t capacity = 8 * 1024; capacity <= 2 * 1024 * 1024; capacity *= 2) {
    bytes.reserve(capacity);
    EXPECT_EQ(bytes.capacity(), capacity);
    EXPECT_EQ(bytes.data(), start);
  }
  bytes.resize(kLimit);
  EXPECT_EQ(bytes.data(), start);
  EXPECT_EQ(bytes.view().substr(0, 5), "first");
  // Growing past the region moves the bytes to the heap, whole.
  bytes.resize(kLimit + 5000);
  EXPECT_EQ(bytes.view().substr(0, 5), "first");
  EXPECT_EQ(bytes.size(), kLimit + 5000);

  memory::BodyRegion region = memory::BodyRegion::map(kLimit);
  EXPECT_EQ(resident(region), 0u);
  std::memset(region.data(), 'x', 100 * 1024);
  EXPECT_LE(resident(region), 104u * 1024);
}

// Regions are never backed by transparent huge pages, whatever the host's setting: their mappings
// are advised so, also where regions mapped side by side merge into one mapping, and a region
// written as far as a stalled body of 8,200 bytes reaches holds those pages alone.
TEST(BodyStorage, RegionsAreNeverBackedByHugePages) {
  std::vector<memory::BodyRegion> regions;
  for (int i = 0; i < 4; ++i) regions.push_back(memory::BodyRegion::map(kLimit));
  for (const memory::BodyRegion& region : regions) {
    std::memset(region.data(), 'x', 8200);
    EXPECT_THAT(mapping_flags(region.data()), ::testing::Contains("nh"));
    EXPECT_THAT(mapping_flags(region.data() + region.size() - 1), ::testing::Contains("nh"));
    EXPECT_EQ(resident(region), memory::BodyRegion::whole_pages(8200));
  }
}

// A worker's next body takes the region the last one gave back, with its pages: nothing is mapped
// or faulted in again. Of two kept regions the pages stay within one body at its limit; a third
// is unmapped.
TEST(BodyStorage, KeptRegionsAreReusedWithinTheirBounds) {
  boost::asio::io_context context;
  auto storage = std::make_shared<memory::BodyStorage>(context);
  {
    memory::BodyRegion first = written_region(*storage);
    const char* const address = first.data();
    storage->give_back(std::move(first));
    EXPECT_EQ(storage->kept_resident(), memory::BodyStorage::kKeptResident);
    const std::uint64_t mapped = memory::BodyRegion::mapped_so_far();
    memory::BodyRegion again = storage->take(kLimit);
    EXPECT_EQ(memory::BodyRegion::mapped_so_far(), mapped);
    EXPECT_EQ(again.data(), address);
    EXPECT_EQ(resident(again), again.size());
    storage->give_back(std::move(again));
  }
  std::vector<memory::BodyRegion> three;
  for (int i = 0; i < 3; ++i) three.push_back(written_region(*storage));
  for (memory::BodyRegion& region : three) storage->give_back(std::move(region));
  EXPECT_EQ(storage->kept_resident(), memory::BodyStorage::kKeptResident);
  memory::BodyRegion a = storage->take(kLimit);
  memory::BodyRegion b = storage->take(kLimit);
  EXPECT_EQ(resident(a) + resident(b), memory::BodyStorage::kKeptResident);
  const std::uint64_t mapped = memory::BodyRegion::mapped_so_far();
  memory::BodyRegion c = storage->take(kLimit);
  EXPECT_EQ(memory::BodyRegion::mapped_so_far(), mapped + 1);
  EXPECT_EQ(resident(c), 0u);
}

// Bytes on a region go back to their storage when released, and kept regions that idle are
// unmapped: the storage ends up holding nothing.
TEST(BodyStorage, IdleRegionsAreGivenBack) {
  boost::asio::io_context context;
  auto storage = std::make_shared<memory::BodyStorage>(context, 50ms);
  {
    body::BodyBytes bytes(storage->take(kLimit), storage.get());
    bytes.resize(1024 * 1024);
    std::memset(bytes.data(), 'x', bytes.size());
  }
  EXPECT_EQ(storage->kept_resident(), 1024u * 1024);
  context.run_for(2s);
  EXPECT_EQ(storage->kept_resident(), 0u);
  const std::uint64_t mapped = memory::BodyRegion::mapped_so_far();
  (void)storage->take(kLimit);
  EXPECT_EQ(memory::BodyRegion::mapped_so_far(), mapped + 1);
}

}  // namespace
}  // namespace vantor::server::http
