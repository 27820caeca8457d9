// The limits behind the connection's edges: the shared body budget and the descriptor cap.
#include "server/http/body_budget.h"
#include "server/http/descriptors.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantor::server::http {
namespace {

TEST(BodyBudget, LeasesGrowWithinTheLimitAndGiveEverythingBack) {
  BodyBudget budget(100);
  {
    BodyBudgetLease first(&budget);
    EXPECT_TRUE(first.cover(40));
    EXPECT_TRUE(first.cover(30));  // never shrinks
    EXPECT_EQ(budget.in_use(), 40u);
    BodyBudgetLease second(&budget);
    EXPECT_TRUE(second.cover(60));
    EXPECT_FALSE(second.cover(61));  // one byte past the limit: refused, nothing more taken
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(first.cover(std::numeric_limits<std::size_t>::max()));
  }
  EXPECT_EQ(budget.in_use(), 0u);
  BodyBudgetLease unlimited(nullptr);
  EXPECT_TRUE(unlimited.cover(std::numeric_limits<std::size_t>::max()));
}

// Buffers that shrink again give back what they no longer hold; growing is checked as by cover().
TEST(BodyBudget, AHeldLeaseFollowsItsBuffersBothWays) {
  BodyBudget budget(100);
  BodyBudgetLease other(&budget);
  ASSERT_TRUE(other.cover(30));
  {
    BodyBudgetLease lease(&budget);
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

TEST(Descriptors, TheCapLeavesRoomForEverythingElse) {
  EXPECT_EQ(connection_cap(1'048'576, 25'000), 25'000u);
  EXPECT_EQ(connection_cap(1024, 25'000), 768u);
  EXPECT_EQ(connection_cap(100, 25'000), 50u);
  EXPECT_EQ(connection_cap(0, 25'000), 0u);
  EXPECT_EQ(connection_cap(std::numeric_limits<std::uint64_t>::max(), 10), 10u);
}

// Temporary files take their descriptors from what connections leave, less what the process
// needs besides: a few where descriptors are short, never one that a connection counts on.
TEST(Descriptors, TemporaryFilesTakeWhatConnectionsLeave) {
  struct Case {
    std::uint64_t limit;
    std::size_t expected;
  };
  for (const Case& c : {Case{1'048'576, 10'000}, Case{40'000, 10'000}, Case{20'000, 192}, Case{1024, 192},
                        Case{256, 64}, Case{100, 25}, Case{3, 1}, Case{0, 0}}) {
    const std::size_t connections = connection_cap(c.limit, 25'000);
    const std::size_t files = temp_file_descriptor_cap(c.limit, connections, 10'000);
    EXPECT_EQ(files, c.expected) << c.limit;
    EXPECT_LE(connections + files, c.limit) << c.limit;
  }
  EXPECT_EQ(temp_file_descriptor_cap(1000, 2000, 10'000), 0u);  // connections already past the limit
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  const std::uint64_t raised = raise_descriptor_limit();
  EXPECT_EQ(raised, descriptor_limit());
  EXPECT_GT(raised, 0u);
}

}  // namespace
}  // namespace vantor::server::http
