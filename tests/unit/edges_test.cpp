// The limits behind the connection's edges: the body budget, its workers' shares, and the
// descriptor shares.
#include "server/http/memory/body_budget.h"
#include "server/http/descriptors.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace vantor::server::http {

void PrintTo(const DescriptorShares& shares, std::ostream* out) {
  *out << shares.connections << " connections and " << shares.temp_files << " temporary files";
}

namespace {

TEST(BodyBudget, LeasesGrowWithinTheLimitAndGiveEverythingBack) {
  memory::BodyBudget budget(100);
  {
    memory::BodyBudgetLease first(&budget);
    EXPECT_TRUE(first.cover(40));
    EXPECT_TRUE(first.cover(30));  // never shrinks
    EXPECT_EQ(budget.in_use(), 40u);
    memory::BodyBudgetLease second(&budget);
    EXPECT_TRUE(second.cover(60));
    EXPECT_FALSE(second.cover(61));  // one byte past the limit: refused, nothing more taken
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(first.cover(std::numeric_limits<std::size_t>::max()));
  }
  EXPECT_EQ(budget.in_use(), 0u);
  memory::BodyBudgetLease unlimited(nullptr);
  EXPECT_TRUE(unlimited.cover(std::numeric_limits<std::size_t>::max()));
}

// Buffers that shrink again give back what they no longer hold; growing is checked as by cover().
TEST(BodyBudget, AHeldLeaseFollowsItsBuffersBothWays) {
  memory::BodyBudget budget(100);
  memory::BodyBudgetLease other(&budget);
  ASSERT_TRUE(other.cover(30));
  {
    memory::BodyBudgetLease lease(&budget);
    EXPECT_TRUE(lease.hold(70));
    EXPECT_FALSE(lease.hold(71));  // refused, and the lease keeps what it had
    EXPECT_EQ(lease.held(), 70u);
    EXPECT_TRUE(lease.hold(10));
    EXPECT_EQ(budget.in_use(), 40u);
    lease.release();
    EXPECT_EQ(budget.in_use(), 30u);
    EXPECT_TRUE(lease.hold(5));
  }
  EXPECT_EQ(budget.in_use(), 30u);
}

// A worker's side of the server's budget: a share of its own, which no other worker's bodies can
// take, and beyond it the pool that they all draw on. However much the others hold, each keeps its
// share; one may hold its share and all of the pool; what goes back past the share goes back to
// the pool.
TEST(BodyBudget, EachWorkerKeepsItsShareAndTheyShareThePool) {
  memory::Quota pool(200);
  memory::BodyBudget first(100, pool, 400);
  memory::BodyBudget second(100, pool, 400);
  EXPECT_EQ(first.limit(), 300u);
  EXPECT_EQ(first.whole(), 400u);
  EXPECT_TRUE(first.take(250));  // its share and 150 of the pool
  EXPECT_EQ(pool.in_use(), 150u);
  EXPECT_FALSE(second.take(160));  // its share and more of the pool than is left
  EXPECT_EQ(second.take_up_to(160), 150u);  // its share, and the rest of the pool
  EXPECT_EQ(pool.in_use(), 200u);
  EXPECT_FALSE(first.take(1));
  second.give_back(150);  // what it held of the pool first
  EXPECT_EQ(pool.in_use(), 150u);
  EXPECT_TRUE(first.take(50));
  EXPECT_EQ(first.take_up_to(10), 0u);
  EXPECT_TRUE(second.take(100));  // its share, whatever the other holds
  EXPECT_EQ(pool.in_use(), 200u);
  first.give_back(300);
  second.give_back(100);
  EXPECT_EQ(pool.in_use(), 0u);
  EXPECT_EQ(first.in_use() + second.in_use(), 0u);
}

// The descriptor limit is shared out: the rest of the process first, by its number of workers;
// of what it leaves, temporary files get a quarter, or all that the configured connections leave,
// and connections the rest. Nothing is promised twice.
TEST(Descriptors, EachHasItsShareOfTheLimit) {
  struct Case {
    std::uint64_t limit;
    std::size_t workers;
    DescriptorShares expected;
  };
  constexpr DescriptorShares kConfigured{25'000, 10'000};
  const Case cases[] = {
      {1'048'576, 8, {25'000, 10'000}},
      {35'104, 8, {25'000, 10'000}},  // the least that leaves a descriptor to every file allowed
      {35'103, 8, {25'000, 9'999}},
      {20'000, 8, {14'922, 4'974}},
      {20'000, 64, {14'712, 4'904}},  // each worker keeps five more for the process
      {1'024, 8, {690, 230}},
      {256, 8, {144, 48}},  // a tiny limit keeps at most a quarter for the process
      {100, 1, {57, 18}},
      {3, 1, {3, 0}},
      {0, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    const DescriptorShares shares = share_descriptors(c.limit, c.workers, kConfigured);
    EXPECT_EQ(shares, c.expected) << c.limit << " with " << c.workers << " workers";
    EXPECT_LE(shares.connections + shares.temp_files, c.limit);
  }
  EXPECT_EQ(share_descriptors(std::numeric_limits<std::uint64_t>::max(), 8, {10, 5}), (DescriptorShares{10, 5}));
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  const std::uint64_t raised = raise_descriptor_limit();
  EXPECT_EQ(raised, descriptor_limit());
  EXPECT_GT(raised, 0u);
}

}  // namespace
}  // namespace vantor::server::http
