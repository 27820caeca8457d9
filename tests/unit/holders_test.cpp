// Who gives way when the body budget is full: to a body that waits for nobody, the holders that
// crawl; to a body that has truly come faster, those it outpaces twice over; those known to be
// slowest first and those without a history last, as few as free what the body lacks, and what
// they free is that body's. Every byte of the budget has one
// owner throughout.
#include "server/http/memory/holders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::server::http::memory {
namespace {

constexpr std::uint64_t kMinimum = 240;

// A holder whose bytes come from the budget it is made with, which it gives up when it gives way
// and gives back when it goes.
class FakeHolder final : public Holder {
 public:
  FakeHolder(Holders& holders, BodyBudget& budget, std::string name, std::size_t held,
             std::optional<std::uint64_t> pace)
      : budget_(budget), name_(std::move(name)), held_(held), pace_(pace) {
    EXPECT_TRUE(budget_.take(held_));
    holders.add(*this);
  }
  ~FakeHolder() override {
    Holders::remove(*this);
    budget_.give_back(held_);
  }
  FakeHolder(const FakeHolder&) = delete;
  FakeHolder& operator=(const FakeHolder&) = delete;

  std::size_t held() const override { return held_; }
  Pace pace(Clock::time_point) const override { return {pace_, kMinimum}; }
  std::size_t give_way() override {
    ++gave_way;
    return std::exchange(held_, 0);
  }

  const std::string& name() const { return name_; }
  int gave_way = 0;

 private:
  BodyBudget& budget_;
  std::string name_;
  std::size_t held_;
  std::optional<std::uint64_t> pace_;
};

Asker waits_for_nobody() { return Asker{.waits_for_nobody = true, .pace = {std::nullopt, kMinimum}}; }
Asker arriving(std::optional<std::uint64_t> pace) { return Asker{.waits_for_nobody = false, .pace = {pace, kMinimum}}; }

// A worker's holders in a full budget: an upload over a slow link, a body that keeps 4 KB/s after
// its first 300 KB, trickles just above the minimum pace, a body that has just sent a burst (no
// history yet) and one that holds nothing.
TEST(Holders, TheSlowestThatGiveWayToTheAskerUntilTheyFreeWhatItLacks) {
  struct Case {
    const char* what;
    std::size_t bytes;
    Asker asker;
    std::vector<std::string> gave_way;  // in this order
  } cases[] = {
      {"a body come whole: the slowest crawler", 4096, waits_for_nobody(), {"trickle 300"}},
      {"more than one frees: the two slowest crawlers", 30'000, waits_for_nobody(), {"trickle 300", "trickle 310"}},
      {"a burst without a history after those known to crawl", 60'000, waits_for_nobody(),
       {"trickle 300", "trickle 310", "trickle 320", "burst"}},
      {"a body come whole never takes the room of those that keep their pace", 120'000, waits_for_nobody(), {}},
      {"a body still arriving, without a history: nobody", 4096, arriving(std::nullopt), {}},
      {"a crawler with a history: nobody, though trickles are slower", 4096, arriving(400), {}},
      {"a body twice as fast as the trickles: the slowest", 20'000, arriving(640), {"trickle 300", "trickle 310"}},
      {"a body twice as fast as the trickles only: those it outpaces, slowest first", 100'000, arriving(640),
       {"trickle 300", "trickle 310", "trickle 320", "burst"}},
      {"a fast body: the paced body too, but never the upload", 400'000, arriving(10'000),
       {"trickle 300", "trickle 310", "trickle 320", "paced", "burst"}},
      {"more than those that would give way hold: nobody", 2'000'000, arriving(10'000), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyBudget budget(2 * 1024 * 1024);
    Holders holders;
    std::vector<std::unique_ptr<FakeHolder>> held;
    held.push_back(std::make_unique<FakeHolder>(holders, budget, "upload", 1 << 20, 80'000));
    held.push_back(std::make_unique<FakeHolder>(holders, budget, "paced", 300'000, 4000));
    held.push_back(std::make_unique<FakeHolder>(holders, budget, "trickle 310", 16 * 1024, 310));
    held.push_back(std::make_unique<FakeHolder>(holders, budget, "trickle 300", 16 * 1024, 300));
    held.push_back(std::make_unique<FakeHolder>(holders, budget, "trickle 320", 16 * 1024, 320));
    held.push_back(std::make_unique<FakeHolder>(holders, budget, "burst", 60'000, std::nullopt));
    held.push_back(std::make_unique<FakeHolder>(holders, budget, "nothing", 0, std::nullopt));
    // The rest of the budget is held elsewhere: it is full.
    ASSERT_TRUE(budget.take(budget.limit() - budget.in_use()));
    const std::uint64_t elsewhere = budget.in_use() - (1 << 20) - 300'000 - 3 * 16 * 1024 - 60'000;

    const MadeRoom made = holders.make_room(budget, c.bytes, c.asker, Holder::Clock::now());
    std::vector<std::string> gave_way;
    std::size_t still_held = 0;
    for (const auto& holder : held) {
      EXPECT_LE(holder->gave_way, 1);
      if (holder->gave_way > 0) gave_way.push_back(holder->name());
      still_held += holder->held();
    }
    std::ranges::sort(gave_way);
    std::vector<std::string> expected = c.gave_way;
    std::ranges::sort(expected);
    EXPECT_EQ(gave_way, expected);
    EXPECT_EQ(made.taken, !c.gave_way.empty());
    EXPECT_EQ(made.gave_way, c.gave_way.size());
    // What was freed beyond the asker's bytes is free again; the asker owns exactly its bytes.
    EXPECT_EQ(budget.in_use(), elsewhere + still_held + (made.taken ? c.bytes : 0));
    if (made.taken) budget.give_back(c.bytes);
    budget.give_back(elsewhere);
    held.clear();
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

// The slowest come first: a holder of the order chosen frees what is lacking, and those after it
// stay. Among those as slow, the one that frees most goes first, so that fewer give way.
TEST(Holders, SlowestFirstAndOfTheSameTheOneThatFreesMost) {
  BodyBudget budget(100'000);
  Holders holders;
  FakeHolder small(holders, budget, "small", 10'000, 300);
  FakeHolder large(holders, budget, "large", 50'000, 300);
  FakeHolder slowest(holders, budget, "slowest", 20'000, 250);
  ASSERT_TRUE(budget.take(budget.limit() - budget.in_use()));
  const MadeRoom made = holders.make_room(budget, 60'000, waits_for_nobody(), Holder::Clock::now());
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(slowest.gave_way, 1);
  EXPECT_EQ(large.gave_way, 1);
  EXPECT_EQ(small.gave_way, 0);
  // 70,000 freed for 60,000: the rest is free again.
  EXPECT_EQ(budget.limit() - budget.in_use(), 10'000u);
}

// Room that is free is taken first, and only what it lacks is asked of holders; a holder gives
// way once, and is no longer among the holders afterwards.
TEST(Holders, WhatIsFreeFirstAndAHolderGivesWayOnce) {
  BodyBudget budget(100'000);
  Holders holders;
  FakeHolder trickle(holders, budget, "trickle", 30'000, 300);
  FakeHolder other(holders, budget, "other", 30'000, 300);
  EXPECT_TRUE(holders.make_room(budget, 40'000, waits_for_nobody(), Holder::Clock::now()).taken);
  EXPECT_EQ(trickle.gave_way + other.gave_way, 0);
  const MadeRoom made = holders.make_room(budget, 20'000, waits_for_nobody(), Holder::Clock::now());
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(made.gave_way, 1u);
  const MadeRoom again = holders.make_room(budget, 20'000, waits_for_nobody(), Holder::Clock::now());
  EXPECT_TRUE(again.taken);
  EXPECT_EQ(trickle.gave_way, 1);
  EXPECT_EQ(other.gave_way, 1);
  // The budget holds the two rooms taken, the first 40,000 and the two of 20,000, and 10,000 of
  // the second holder's 30,000 went back.
  EXPECT_EQ(budget.in_use(), 80'000u);
  budget.give_back(80'000);
}

// A lease that the budget refuses asks its room for what it lacks; one that has given up what it
// held covers nothing more, and gives back nothing more.
TEST(BodyBudgetLease, AsksItsRoomAndTakesNothingOnceSurrendered) {
  struct Room final : BodyRoom {
    bool make_room(std::size_t bytes, Need need) override {
      asked.push_back(bytes);
      needs.push_back(need);
      return grant && budget->take_up_to(bytes) == bytes;
    }
    BodyBudget* budget = nullptr;
    bool grant = false;
    std::vector<std::size_t> asked;
    std::vector<Need> needs;
  };
  BodyBudget budget(10'000);
  Room room;
  room.budget = &budget;
  {
    BodyBudgetLease lease(&budget, &room);
    ASSERT_TRUE(budget.take(6000));  // held elsewhere
    EXPECT_TRUE(lease.cover(4000));
    EXPECT_FALSE(lease.cover(5000, Need::kPassing));
    EXPECT_EQ(lease.held(), 4000u);
    budget.give_back(6000);
    ASSERT_TRUE(budget.take(6000));
    room.grant = true;
    budget.give_back(1000);
    EXPECT_TRUE(lease.cover(5000));  // the budget has it again: the room is not asked
    EXPECT_EQ(room.asked, (std::vector<std::size_t>{1000}));
    EXPECT_EQ(room.needs, (std::vector<Need>{Need::kPassing}));
    EXPECT_EQ(lease.surrender(), 5000u);
    EXPECT_EQ(lease.held(), 0u);
    EXPECT_FALSE(lease.cover(1));
    lease.release();
    EXPECT_EQ(budget.in_use(), 10'000u);  // the surrendered 5,000 are the caller's
    budget.give_back(5000);
  }
  EXPECT_EQ(budget.in_use(), 5000u);
  budget.give_back(5000);
}

}  // namespace
}  // namespace vantor::server::http::memory
