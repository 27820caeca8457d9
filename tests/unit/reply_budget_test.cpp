// The budget of whole replies: when a waiting reply keeps its room, and who gives way when a reply
// needs room.
#include "replies/reply_budget.h"
#include "replies/reply_room.h"
#include "replies/waiting_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vantor::replies {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr std::uint64_t kKB = 1000;
constexpr std::uint64_t kMB = 1000 * kKB;

const Clock::time_point kStart = Clock::now();

// A reply of `length` that began to wait at kStart, with a write limit of 30 s, as seen `age`
// later, when its client has taken `taken` since it began to wait.
ReplyProgress seen(std::uint64_t length, std::uint64_t taken) {
  return {.began = kStart, .deadline = kStart + 30s, .rest = length - taken, .taken = taken, .writable = false};
}

struct Case {
  std::string name;
  ReplyProgress progress;
  Clock::duration age;
  bool gives_way;
};

TEST(WaitingReply, KeepsItsRoomWhileItsClientWouldTakeTheRestInTime) {
  const std::vector<Case> cases = {
      // Nobody can tell a client that never reads from one a round trip away, or one that reads
      // slowly what its buffer took at once, for a second.
      {"nothing taken, 0.9 s", seen(3 * kMB, 0), 900ms, false},
      {"nothing taken, 1 s", seen(3 * kMB, 0), 1000ms, true},
      // A client in TCP's slow start, 300 ms away: 14 KB, then twice as much each round trip.
      {"slow start, 0.6 s", seen(3 * kMB, 42 * kKB), 600ms, false},
      {"slow start, 1.2 s", seen(3 * kMB, 210 * kKB), 1200ms, false},
      {"slow start, 1.5 s", seen(3 * kMB, 434 * kKB), 1500ms, false},
      {"slow start, 1.8 s", seen(3 * kMB, 882 * kKB), 1800ms, false},
      // A byte now and then buys the first 1.5 s, and no more.
      {"a byte a second, 1.4 s", seen(3 * kMB, 1), 1400ms, false},
      {"a byte a second, 1.5 s", seen(3 * kMB, 1), 1500ms, true},
      // About 100 KB/s: 1 MB of 3 MB in 9.8 s, the rest in 19.6 s, before its limit ends.
      {"100 KB/s, just in time", seen(3 * kMB, 1 * kMB), 10s, false},
      {"100 KB/s, a twentieth too slow", seen(3 * kMB + 100 * kKB, 1 * kMB), 10s, true},
      {"fast, its limit passed", seen(3 * kMB, 2 * kMB), 31s, true},
      {"all taken", seen(3 * kMB, 3 * kMB), 29s, false},
  };
  for (const Case& c : cases) {
    const auto finish = time_to_finish(c.progress, kStart + c.age);
    EXPECT_EQ(finish.has_value(), c.gives_way) << c.name;
  }
  // Nothing taken is the longest there is: such a reply goes before any that reads.
  EXPECT_EQ(time_to_finish(seen(3 * kMB, 0), kStart + 1200ms), microseconds::max());
  // The pace counts from 0.2 s on: a byte in 1.8 s.
  EXPECT_EQ(time_to_finish(seen(3 * kMB, 1), kStart + 2s), microseconds((3 * kMB - 1) * 1'800'000));
}

class FakeWait final : public WaitingReply {
 public:
  FakeWait(ReplyBudget& budget, std::string name, std::size_t bytes, ReplyProgress progress)
      : name_(std::move(name)), budget_(budget), held_(bytes), progress_(progress) {
    budget.take_anyway(bytes);
    budget.add(*this);
  }
  ~FakeWait() override {
    budget_.remove(*this);
    budget_.give_back(held_);
  }

  std::size_t held() const override { return held_; }
  ReplyProgress progress(Clock::time_point) const override { return progress_; }
  void progress_began(Clock::time_point began) {
    progress_.began = began;
    progress_.deadline = began + 30s;
  }
  std::size_t give_way() noexcept override {
    gave_way = true;
    return std::exchange(held_, 0);
  }

  const std::string name_;
  bool gave_way = false;

 private:
  ReplyBudget& budget_;
  std::size_t held_;
  ReplyProgress progress_;
};

// Who gave way, by name, in the order they were made.
std::vector<std::string> gave_way(const std::vector<std::unique_ptr<FakeWait>>& waits) {
  std::vector<std::string> names;
  for (const auto& wait : waits) {
    if (wait->gave_way) names.push_back(wait->name_);
  }
  return names;
}

TEST(ReplyBudget, RoomIsMadeAmongWaitingRepliesThatWouldNotFinishInTime) {
  ReplyBudget budget(10 * kMB);
  std::vector<std::unique_ptr<FakeWait>> waits;
  const auto add = [&](std::string name, std::uint64_t bytes, ReplyProgress progress) {
    waits.push_back(std::make_unique<FakeWait>(budget, std::move(name), bytes, progress));
  };
  ReplyProgress writable = seen(2 * kMB, 0);
  writable.writable = true;
  add("reads nothing", 2 * kMB, seen(2 * kMB, 0));                // goes first
  add("too slow", 2 * kMB, seen(2 * kMB, 10 * kKB));               // 2 MB at 10 KB in 2 s: 400 s
  add("slow", 2 * kMB, seen(2 * kMB, 100 * kKB));                  // 2 MB at 100 KB in 2 s: 40 s
  add("about to write", 2 * kMB, writable);                        // its client has read
  add("keeps pace", 1 * kMB, seen(1 * kMB, 900 * kKB));            // 1 MB at 900 KB in 2 s: 0.2 s
  const Clock::time_point now = kStart + 2s;
  ASSERT_EQ(budget.in_use(), 9 * kMB);

  // Free room goes first: nobody gives way for what fits.
  ASSERT_TRUE(budget.make_room(1 * kMB, now));
  EXPECT_TRUE(gave_way(waits).empty());
  // 10 MB are used; 3 MB more: as few as free them, those that would take longest first.
  ASSERT_TRUE(budget.make_room(3 * kMB, now));
  EXPECT_EQ(gave_way(waits), (std::vector<std::string>{"reads nothing", "too slow"}));
  EXPECT_EQ(budget.in_use(), 10 * kMB - 1 * kMB);  // what they freed beyond the 3 MB went back
  // What is left would free 2 MB: 3 MB is too much, and nobody gives way for it.
  EXPECT_FALSE(budget.make_room(3 * kMB + 1 * kMB, now));
  EXPECT_EQ(gave_way(waits).size(), 2U);
  budget.give_back(3 * kMB + 1 * kMB);
  waits.clear();
  EXPECT_EQ(budget.in_use(), 0U);
}

// A reply that is made already (rendered, or a message received whole) takes its room whatever is
// left: waiting replies give way for it as far as they would, and the rest is taken anyway.
TEST(ReplyBudget, AReplyMadeAlreadyTakesItsRoomMakingWhatRoomItCan) {
  ReplyBudget budget(4 * kMB);
  FakeWait reads_nothing(budget, "reads nothing", 1 * kMB, seen(1 * kMB, 0));
  FakeWait young(budget, "young", 2 * kMB, seen(2 * kMB, 0));
  const Clock::time_point now = Clock::now();
  reads_nothing.progress_began(now - 1200ms);
  young.progress_began(now - 200ms);
  budget.take_making_room(3 * kMB);
  EXPECT_TRUE(reads_nothing.gave_way);
  EXPECT_FALSE(young.gave_way);
  EXPECT_EQ(budget.in_use(), 5 * kMB);  // over the budget by what nobody would free
  budget.give_back(3 * kMB);
}

TEST(ReplyBudget, AReplyLargerThanTheBudgetHasRoomAlone) {
  ReplyBudget budget(1 * kMB);
  EXPECT_TRUE(budget.take(4 * kMB));  // nothing else is held
  EXPECT_FALSE(budget.take(1));
  budget.give_back(4 * kMB);
  {
    FakeWait young(budget, "young", 100 * kKB, seen(1 * kMB, 0));
    EXPECT_FALSE(budget.make_room(4 * kMB, kStart + 100ms));  // it keeps its room for now
    EXPECT_TRUE(budget.make_room(4 * kMB, kStart + 1100ms));
    EXPECT_TRUE(young.gave_way);
  }
  EXPECT_EQ(budget.in_use(), 4 * kMB);
  budget.give_back(4 * kMB);
}

TEST(ReplyBudget, WhoWaitsIsToldOnceWhenRoomFrees) {
  ReplyBudget budget(1 * kMB);
  int woken = 0;
  budget.on_freed([&] { ++woken; });
  ASSERT_TRUE(budget.take(1 * kMB));
  budget.give_back(kKB);
  EXPECT_EQ(woken, 0);  // nobody asked
  budget.call_when_freed();
  budget.give_back(kKB);
  budget.give_back(kKB);
  EXPECT_EQ(woken, 1);
  budget.give_back(1 * kMB - 3 * kKB);
  EXPECT_EQ(budget.in_use(), 0U);
}

TEST(ReplyRoom, EveryByteHasOneOwnerAndGoesBackOnce) {
  ReplyBudget budget(10 * kMB);
  {
    ReplyRoom message;
    ASSERT_TRUE(budget.take(3 * kMB));
    message = ReplyRoom(budget, 3 * kMB);
    ReplyRoom reply;
    reply.add(std::move(message));
    EXPECT_EQ(message.bytes(), 0U);
    EXPECT_EQ(reply.bytes(), 3 * kMB);
    // The reply rendered from it is longer: what it lacks is taken whatever is left.
    reply.resize(budget, 12 * kMB);
    EXPECT_EQ(budget.in_use(), 12 * kMB);
    reply.resize(budget, 2 * kMB);
    EXPECT_EQ(budget.in_use(), 2 * kMB);
    const std::size_t handed = reply.surrender();
    EXPECT_EQ(handed, 2 * kMB);
    EXPECT_EQ(budget.in_use(), 2 * kMB);  // the new owner gives it back
    budget.give_back(handed);
  }
  EXPECT_EQ(budget.in_use(), 0U);
}

}  // namespace
}  // namespace vantor::replies
