// Who gives way when the body budget is full: the holders whose bytes have come slowest, and only
// those slower than the body that asks, until they hold what it lacks.
#include "server/http/memory/holders.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vantor::server::http::memory {
namespace {

class FakeHolder final : public Holder {
 public:
  FakeHolder(Holders& holders, std::size_t held, std::uint64_t pace) : held_(held), pace_(pace) { holders.add(*this); }
  std::size_t held() const override { return held_; }
  std::uint64_t pace(Clock::time_point) const override { return pace_; }
  void give_way() override { ++gave_way; }

  int gave_way = 0;

 private:
  std::size_t held_;
  std::uint64_t pace_;
};

// The paces of the candidates, in their order.
std::vector<std::uint64_t> paces(const std::vector<Candidate>& candidates) {
  std::vector<std::uint64_t> found;
  for (const Candidate& candidate : candidates) found.push_back(candidate.pace);
  return found;
}

// A worker's holders: an upload over a slow link (80 KB/s) holding 1 MiB, trickles just above the
// minimum pace holding 16 KiB each, one that holds nothing yet, and a young body that came fast.
TEST(Holders, TheSlowestOfThoseSlowerThanTheAskerUntilTheyHoldWhatItLacks) {
  Holders holders;
  FakeHolder upload(holders, 1 << 20, 80'000);
  FakeHolder trickle_a(holders, 16 * 1024, 310);
  FakeHolder trickle_b(holders, 16 * 1024, 300);
  FakeHolder trickle_c(holders, 16 * 1024, 320);
  FakeHolder empty(holders, 0, 1);
  FakeHolder young(holders, 4096, 600'000);
  struct Case {
    const char* what;
    std::size_t bytes;
    std::uint64_t faster_than;
    std::vector<std::uint64_t> paces;
  } cases[] = {
      {"a page, for a fast body: the slowest trickle", 4096, 25'000, {300}},
      {"more than one holds: the two slowest", 20'000, 25'000, {300, 310}},
      {"more than the trickles hold: the upload too", 100'000, 100'000, {300, 310, 320, 80'000}},
      {"for a body as slow as the trickles: none", 4096, 300, {}},
      {"for a body a little faster: the slower ones only", 100'000, 315, {300, 310}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Candidate> found = holders.slowest(c.bytes, c.faster_than, Holder::Clock::now(), 3);
    EXPECT_EQ(paces(found), c.paces);
    for (const Candidate& candidate : found) EXPECT_EQ(candidate.worker, 3u);
  }
}

// A holder gives way once, when it is still there; one that has gone is passed over.
TEST(Holders, AHolderGivesWayOnceAndOnlyWhileItIsThere) {
  Holders holders;
  FakeHolder slow(holders, 8192, 250);
  auto gone = std::make_unique<FakeHolder>(holders, 8192, 240);
  const std::vector<Candidate> found = holders.slowest(16'384, 1000, Holder::Clock::now(), 0);
  ASSERT_EQ(paces(found), (std::vector<std::uint64_t>{240, 250}));
  gone.reset();
  EXPECT_FALSE(holders.give_way(found[0].serial));
  EXPECT_TRUE(holders.give_way(found[1].serial));
  EXPECT_FALSE(holders.give_way(found[1].serial));
  EXPECT_EQ(slow.gave_way, 1);
  EXPECT_TRUE(holders.slowest(16'384, 1000, Holder::Clock::now(), 0).empty());
}

// Across workers the slowest of all give way, whichever worker holds them, until they hold what
// the asker lacks.
TEST(Holders, TheSlowestOfEveryWorkerAreChosen) {
  const std::vector<Candidate> candidates = {
      {300, 16'384, 0, 1}, {320, 16'384, 0, 2}, {290, 12'288, 1, 1}, {305, 20'480, 2, 7}, {80'000, 1 << 20, 2, 8},
  };
  struct Case {
    std::size_t bytes;
    std::vector<std::uint64_t> paces;
  } cases[] = {
      {1, {290}},
      {12'288, {290}},
      {12'289, {290, 300}},
      {40'000, {290, 300, 305}},
      {10'000'000, {290, 300, 305, 320, 80'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(paces(choose_slowest(candidates, c.bytes)), c.paces);
  }
}

}  // namespace
}  // namespace vantor::server::http::memory
