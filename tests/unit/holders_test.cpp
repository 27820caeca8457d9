// Who gives way when the body budget is full: the measure is the time a client takes, at its own
// pace, to send what its body holds (or the rest of it, when that is less and in the same unit). A
// holder that holds no more than a window of its pace keeps its room; one that holds more gives way
// to a body that waits for nobody, and to one whose own measure, with the room it asks for, is at
// most half of its and at most six windows of its own (a minute). One that has not yet shown a
// pace (one lump, and nothing since) is not judged by one: it is taken to hold just over a window,
// gives way to a body that pays for what it asks (a window of its pace at most), and goes after all
// that have one. Those that hold most time go first, as few as free what the body lacks, and what
// they free is that body's. Every byte of the budget has one owner throughout.
#include "server/http/memory/holders.h"

#include "server/http/body_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace vantor::server::http::memory {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// When room is asked for; every history ends then.
const auto kNow = Holder::Clock::time_point() + std::chrono::hours(1);
// The pace of what is held in memory: 240 bytes a second, looked at from 5 s on, in windows of 10 s.
const MinimumRate kHeldRate{240, 5s, 10s};
// The pace of an upload form: 1 KiB a second, from 10 s on, in windows of 10 s.
const MinimumRate kUploadRate{1024, 10s, 10s};

// A client's bytes since its head, `now` ago: `burst` at once, then `step` every `every`.
struct History {
  std::uint64_t burst = 0;
  std::uint64_t step = 0;
  milliseconds every{100};
  milliseconds now{0};
  MinimumRate rule = kHeldRate;

  Holder::Clock::time_point since() const { return kNow - now; }
  BodyRate rate() const {
    BodyRate rate;
    rate.restart(since());
    rate.enforce(rule);
    if (burst > 0) rate.count(since(), burst);
    for (milliseconds at = every; step > 0 && at <= now; at += every) rate.count(since() + at, step);
    return rate;
  }
};

// A holder whose bytes come from the budget it is made with, which it gives up when it gives way
// and gives back when it goes; its pace is that of a real history.
class FakeHolder final : public Holder {
 public:
  FakeHolder(Holders& holders, BodyBudget& budget, std::string name, std::size_t held, const History& history,
             std::uint64_t to_come = kLengthUnknown)
      : budget_(budget), name_(std::move(name)), held_(held), rate_(history.rate()), to_come_(to_come) {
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
  Pace pace(Clock::time_point now) const override {
    if (on_pace) on_pace();
    return {rate_.pace(now), rate_.window()};
  }
  std::uint64_t to_come() const override { return to_come_; }
  bool bytes_waiting() const override { return waiting; }
  std::size_t give_way() noexcept override {
    ++gave_way;
    return std::exchange(held_, 0);
  }

  const std::string& name() const { return name_; }
  int gave_way = 0;
  bool waiting = false;
  std::function<void()> on_pace;

 private:
  BodyBudget& budget_;
  std::string name_;
  std::size_t held_;
  BodyRate rate_;
  std::uint64_t to_come_;
};

// A body that asks for room: it waits for nobody, or its history says how fast it came, with
// `pending` bytes that came at `pending_at` and wait to be read.
struct AskerOf {
  bool waits_for_nobody = false;
  History history;
  std::size_t holding = 0;  // what it holds with the room it asks for
  std::uint64_t pending = 0;
  milliseconds pending_at{0};

  static AskerOf whole(std::size_t holding) { return {true, History{}, holding, 0, milliseconds(0)}; }
  static AskerOf arriving(const History& history, std::size_t holding, std::uint64_t pending = 0,
                          milliseconds pending_at = milliseconds(0)) {
    return {false, history, holding, pending, pending_at};
  }

  Asker asker() const {
    const BodyRate rate = history.rate();
    return Asker{waits_for_nobody, holding,
                 {rate.asking_pace(kNow, pending, history.since() + pending_at), rate.window()}};
  }
};

constexpr std::size_t kPage = 4096;
std::size_t pages(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

// A worker's holders in a full budget, each 20 s on unless said otherwise:
//   - "burst 500": 2,067,152 bytes of a JSON body of 2 MiB at once, then 500 bytes a second (what is
//     left of it, 30,000 bytes, stands for 40 s of its pace);
//   - "burst 300": 30,000 bytes at once, then 300 bytes a second (two minutes of it);
//   - "window": a compressed upload form holding its decoder's window of 8 MiB and its state, fed
//     2,600 bytes a second (an hour of it);
//   - "steady 14 s": a JSON body that has come at 100 KB/s for 14 s (its age);
//   - "ending": the same, with 100 KB of it still to come (a second);
//   - "young": 1 MB sent at 1 MB/s, a second in (its pace in hundredths of its window);
//   - "upload": a form at 80 KB/s holding its reader's room (a twentieth of a second of it);
//   - "one lump, 50 ms ago": a JSON body whose first 6,000 bytes came at once, 50 ms ago: its burst
//     buys it no pace, and it has not had the time to show one, so no measure either: it is taken
//     to hold just over a window;
//   - "a lump of 128 KiB, 450 ms ago": likewise, a client that sends a lump every half second;
//   - "lumps of 64 KiB every 250 ms, 600 ms in": three lumps, a pace (a twentieth of a second);
//   - "one lump, 700 ms ago": 60,000 bytes at once and nothing since: its second lump is overdue,
//     and its burst a pace of nothing;
//   - "zstd form, a byte to come": an upload form whose frame states an 8 MiB window, fed 20 bytes
//     a second, whose declared length is a byte more than it has sent: what is left of a coded
//     body is not known in the unit of what it holds (its exchange says so), so its window stands
//     for hours of its pace, not a twentieth of a second;
//   - "gzip body, a byte to come": a JSON body of 1,986 coded bytes that decoded to 2 MB, then
//     500 bytes a second of blocks that decode to nothing, likewise.
struct Held {
  const char* name;
  std::size_t held;
  History history;
  std::uint64_t to_come = kLengthUnknown;
};
std::vector<Held> worker_holders() {
  return {
      {"burst 500", pages(2'067'152 + 20 * 500), {2'067'152, 500, 1000ms, 20s}, 2'097'152 - 2'077'152},
      {"burst 300", pages(30'000 + 20 * 300), {30'000, 300, 1000ms, 20s}},
      {"window", 8 * 1024 * 1024 + 200'000, {0, 260, 100ms, 20s, kUploadRate}},
      {"steady 14 s", pages(1'400'000), {0, 10'000, 100ms, 14s}},
      {"ending", pages(1'400'000), {0, 10'000, 100ms, 14s}, 100'000},
      {"young", pages(1'000'000), {0, 100'000, 100ms, 1s}},
      {"upload", 4096, {0, 8000, 100ms, 30s, kUploadRate}},
      {"one lump, 50 ms ago", pages(6000), {6000, 0, 100ms, 50ms}},
      {"a lump of 128 KiB, 450 ms ago", pages(128 * 1024), {128 * 1024, 0, 100ms, 450ms}},
      {"lumps of 64 KiB every 250 ms, 600 ms in", pages(3 * 64 * 1024), {64 * 1024, 64 * 1024, 250ms, 600ms}},
      {"one lump, 700 ms ago", pages(60'000), {60'000, 0, 100ms, 700ms}},
      {"zstd form, a byte to come", 8 * 1024 * 1024 + 200'000, {20, 20, 1000ms, 2s, kUploadRate}},
      {"gzip body, a byte to come", pages(2'000'000), {1986, 500, 1000ms, 6s}},
  };
}

TEST(Holders, WhoGivesWayToWhom) {
  // Those that give way to a body that waits for nobody, or to one of a measure short enough: all
  // that hold more than a window of their pace, and those with no pace yet.
  const std::vector<std::string> everyone_that_may = {
      "burst 500", "burst 300", "window", "steady 14 s", "one lump, 50 ms ago", "a lump of 128 KiB, 450 ms ago",
      "one lump, 700 ms ago", "zstd form, a byte to come", "gzip body, a byte to come"};
  struct Case {
    const char* what;
    AskerOf asker;
    std::vector<std::string> gave_way;
  } cases[] = {
      {"a 64 KiB piece of a form, which passes", AskerOf::whole(64 * 1024), everyone_that_may},
      {"a 512-byte body come whole with its head", AskerOf::whole(512), everyone_that_may},
      {"the 8 MiB window of a form that has sent 600 KB in its first second (15 s of its pace): not half of "
       "the steady one's, nor a window",
       AskerOf::arriving({0, 60'000, 100ms, 1s, kUploadRate}, 8 * 1024 * 1024 + 600'000),
       {"burst 500", "burst 300", "window", "one lump, 700 ms ago", "zstd form, a byte to come",
        "gzip body, a byte to come"}},
      {"the 8 MiB window of a form that has sent 6,000 bytes at once: over a minute of its pace",
       AskerOf::arriving({6000, 0, 100ms, 10ms, kUploadRate}, 8 * 1024 * 1024 + 6000), {}},
      {"the 8 MiB window of a form that trickles 2,600 bytes a second",
       AskerOf::arriving({0, 260, 100ms, 5s, kUploadRate}, 8 * 1024 * 1024), {}},
      {"a trickle of 300 bytes a second growing by a page: over a minute of its pace",
       AskerOf::arriving({30'000, 300, 1000ms, 20s}, pages(30'000 + 20 * 300) + kPage), {}},
      {"a body at 500 KB/s, 3 s in, growing by 64 KiB", AskerOf::arriving({0, 50'000, 100ms, 3s}, 1'500'000 + 64 * 1024),
       everyone_that_may},
      {"a body at 100 KB/s, 8 s in, growing by 64 KiB: not half of the steady one's, but within a window",
       AskerOf::arriving({0, 10'000, 100ms, 8s}, 800'000 + 64 * 1024),
       {"burst 500", "burst 300", "window", "one lump, 50 ms ago", "a lump of 128 KiB, 450 ms ago",
        "one lump, 700 ms ago", "zstd form, a byte to come", "gzip body, a byte to come"}},
      {"a body sent at full speed, at its first read", AskerOf::arriving({0, 0, 100ms, 5ms}, 64 * 1024, 1'000'000, 2ms),
       everyone_that_may},
      {"a body whose first 6,000 bytes came at once, growing with 5,000 more waiting",
       AskerOf::arriving({6000, 0, 100ms, 50ms}, pages(6000) + kPage, 5000, 40ms), everyone_that_may},
      {"a body whose first 6,000 bytes came at once, 50 ms ago, growing with none waiting: as fast as they came",
       AskerOf::arriving({6000, 0, 100ms, 50ms}, pages(6000) + kPage), everyone_that_may},
      {"a body whose one lump came 300 ms ago, growing with none waiting: no pace yet",
       AskerOf::arriving({6000, 0, 100ms, 300ms}, pages(6000) + kPage), {}},
      {"lumps of 64 KiB every 250 ms, the second one waiting",
       AskerOf::arriving({64 * 1024, 0, 100ms, 250ms}, 2 * 64 * 1024, 64 * 1024, 250ms), everyone_that_may},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t freed_by_them = 0;
    for (const Held& h : worker_holders()) {
      if (std::ranges::find(c.gave_way, h.name) != c.gave_way.end()) freed_by_them += h.held;
    }
    // Asked exactly what those that give way hold, all of them give way, and none else; asked a
    // byte more, nobody does: nobody else would.
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
      const std::size_t bytes = freed_by_them + extra;
      if (bytes == 0) continue;
      SCOPED_TRACE(extra == 0 ? "what they hold" : "a byte more");
      BodyBudget budget(64 * 1024 * 1024);
      Holders holders;
      std::vector<std::unique_ptr<FakeHolder>> held;
      for (const Held& h : worker_holders()) {
        held.push_back(std::make_unique<FakeHolder>(holders, budget, h.name, h.held, h.history, h.to_come));
      }
      ASSERT_TRUE(budget.take(budget.limit() - budget.in_use()));  // the rest is held elsewhere: full
      const std::uint64_t elsewhere =
          budget.in_use() - std::accumulate(held.begin(), held.end(), std::size_t{0},
                                            [](std::size_t sum, const auto& h) { return sum + h->held(); });
      const MadeRoom made = holders.make_room(budget, bytes, c.asker.asker(), kNow);
      std::vector<std::string> gave_way;
      std::size_t still_held = 0;
      for (const auto& holder : held) {
        EXPECT_LE(holder->gave_way, 1);
        if (holder->gave_way > 0) gave_way.push_back(holder->name());
        still_held += holder->held();
      }
      const std::vector<std::string> expected = extra == 0 ? c.gave_way : std::vector<std::string>{};
      std::vector<std::string> sorted_expected = expected;
      std::ranges::sort(gave_way);
      std::ranges::sort(sorted_expected);
      EXPECT_EQ(gave_way, sorted_expected);
      EXPECT_EQ(made.taken, !expected.empty());
      EXPECT_EQ(made.gave_way, expected.size());
      // The asker owns exactly its bytes; nothing else moved.
      EXPECT_EQ(budget.in_use(), elsewhere + still_held + (made.taken ? bytes : 0));
      if (made.taken) budget.give_back(bytes);
      budget.give_back(elsewhere);
      held.clear();
      EXPECT_EQ(budget.in_use(), 0u);
    }
  }
}

// Of those that would give way, those that hold most time go first: a burst held over a trickle
// before a body whose age is past its window; of those alike, the one that frees most, so that
// fewer give way. Those after the ones that free what is lacking stay. A body with no pace yet goes
// after all of them, however much it would free.
TEST(Holders, ThoseThatHoldMostTimeGoFirst) {
  BodyBudget budget(8 * 1024 * 1024);
  Holders holders;
  FakeHolder steady(holders, budget, "steady", 1'200'000, {0, 10'000, 100ms, 12s});
  FakeHolder small(holders, budget, "small", 36'000, {30'000, 300, 1000ms, 20s});
  FakeHolder large(holders, budget, "large", 72'000, {60'000, 600, 1000ms, 20s});
  FakeHolder burst(holders, budget, "burst", 2'000'000, {1'990'000, 500, 1000ms, 20s});
  FakeHolder young(holders, budget, "young", 2'100'000, {2'100'000, 0, 100ms, 50ms});
  ASSERT_TRUE(budget.take(budget.limit() - budget.in_use()));
  const Asker whole{true, 512, {}};
  MadeRoom made = holders.make_room(budget, 2'050'000, whole, kNow);
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(burst.gave_way + large.gave_way, 2);
  EXPECT_EQ(small.gave_way + steady.gave_way + young.gave_way, 0);
  // 2,072,000 freed for 2,050,000: the rest is free again.
  EXPECT_EQ(budget.limit() - budget.in_use(), 22'000u);
  made = holders.make_room(budget, 50'000, whole, kNow);
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(small.gave_way, 1);
  EXPECT_EQ(steady.gave_way + young.gave_way, 0);
  // A body at full speed, still arriving: the steady one goes before the young one.
  const Asker fast{false, 64 * 1024, {100'000'000, 10s}};
  made = holders.make_room(budget, 1'000'000, fast, kNow);
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(steady.gave_way, 1);
  EXPECT_EQ(young.gave_way, 0);
  made = holders.make_room(budget, 2'000'000, fast, kNow);
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(young.gave_way, 1);
  budget.give_back(budget.in_use());
}

// Room that is free is taken first, and only what it lacks is asked of holders; a holder gives
// way once, and is no longer among the holders afterwards; one whose client's bytes have come
// is passed over.
TEST(Holders, WhatIsFreeFirstAHolderGivesWayOnceAndBytesThatCameArePassedOver) {
  const History trickle{30'000, 300, 1000ms, 20s};
  BodyBudget budget(100'000);
  Holders holders;
  FakeHolder first(holders, budget, "first", 30'000, trickle);
  FakeHolder second(holders, budget, "second", 30'000, trickle);
  const Asker whole{true, 20'000, {}};
  EXPECT_TRUE(holders.make_room(budget, 40'000, whole, kNow).taken);
  EXPECT_EQ(first.gave_way + second.gave_way, 0);
  first.waiting = true;
  second.waiting = true;
  EXPECT_FALSE(holders.make_room(budget, 20'000, whole, kNow).taken);
  EXPECT_EQ(first.gave_way + second.gave_way, 0);
  first.waiting = false;
  second.waiting = false;
  const MadeRoom made = holders.make_room(budget, 20'000, whole, kNow);
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(made.gave_way, 1u);
  const MadeRoom again = holders.make_room(budget, 20'000, whole, kNow);
  EXPECT_TRUE(again.taken);
  EXPECT_EQ(first.gave_way, 1);
  EXPECT_EQ(second.gave_way, 1);
  // The budget holds the two rooms taken, the first 40,000 and the two of 20,000, and 10,000 of
  // the second holder's 30,000 went back.
  EXPECT_EQ(budget.in_use(), 80'000u);
  budget.give_back(80'000);
}

// Who gives way is chosen before anything is taken: while the holders are looked at, the pool
// that every worker shares is as it was, so that other workers' bodies are not refused meanwhile.
// What is taken of it, it takes only once they have given way.
TEST(Holders, WhoGivesWayIsChosenBeforeThePoolIsTouched) {
  Quota pool(100'000);
  BodyBudget worker(50'000, pool, 150'000);
  Holders holders;
  FakeHolder burst(holders, worker, "burst", 60'000, {60'000, 300, 1000ms, 20s});
  ASSERT_TRUE(worker.take(worker.limit() - worker.in_use() - 30'000));  // 30,000 of the pool are free
  const std::uint64_t pool_before = pool.in_use();
  int looked = 0;
  burst.on_pace = [&] {
    ++looked;
    EXPECT_EQ(pool.in_use(), pool_before);
  };
  const MadeRoom made = holders.make_room(worker, 80'000, Asker{true, 0, {}}, kNow);
  EXPECT_TRUE(made.taken);
  EXPECT_EQ(looked, 1);
  EXPECT_EQ(burst.gave_way, 1);
  EXPECT_EQ(worker.in_use(), worker.limit() - 10'000);
  worker.give_back(worker.in_use());
  EXPECT_EQ(pool.in_use(), 0u);
}

// Room-making never throws: a C library's allocator may be what asks. Failing to choose (no memory
// for the list of those that would give way) refuses the room, and nobody gives way.
TEST(Holders, ChoosingThatFailsRefusesTheRoom) {
  static_assert(noexcept(std::declval<Holders&>().make_room(std::declval<BodyBudget&>(), 1, std::declval<const Asker&>(),
                                                            std::declval<Holder::Clock::time_point>())));
  BodyBudget budget(100'000);
  Holders holders;
  FakeHolder burst(holders, budget, "burst", 60'000, {60'000, 300, 1000ms, 20s});
  ASSERT_TRUE(budget.take(budget.limit() - budget.in_use()));
  burst.on_pace = [] { throw std::bad_alloc(); };
  const MadeRoom made = holders.make_room(budget, 1000, Asker{true, 0, {}}, kNow);
  EXPECT_FALSE(made.taken);
  EXPECT_EQ(burst.gave_way, 0);
  EXPECT_EQ(budget.in_use(), budget.limit());
  budget.give_back(budget.limit() - 60'000);
}

// A lease that the budget refuses asks its room for what it lacks; one that has given up what it
// held covers nothing more, and gives back nothing more.
TEST(BodyBudgetLease, AsksItsRoomAndTakesNothingOnceSurrendered) {
  struct Room final : BodyRoom {
    bool make_room(std::size_t bytes, Need need) noexcept override {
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

// A body that others gave way for keeps what they freed, up to what it will need: the next read of
// a large body does not ask anew, and race the bodies that ask meanwhile, for room that was made for
// it. Room that is free without anyone giving way is taken as asked.
TEST(BodyBudgetLease, RoomMadeForItIsKeptUpToWhatItWillNeed) {
  struct Room final : BodyRoom {
    bool make_room(std::size_t bytes, Need) noexcept override {
      budget->give_back(6000);  // a holder of 6,000 gives way
      return budget->take(bytes);
    }
    BodyBudget* budget = nullptr;
  };
  BodyBudget budget(10'000);
  Room room;
  room.budget = &budget;
  BodyBudgetLease lease(&budget, &room);
  EXPECT_TRUE(lease.cover(500, Need::kHeld, 5000));  // free: as asked
  EXPECT_EQ(lease.held(), 500u);
  ASSERT_TRUE(budget.take(budget.limit() - budget.in_use()));  // the rest is held: full
  EXPECT_TRUE(lease.cover(2000, Need::kHeld, 5000));
  EXPECT_EQ(lease.held(), 5000u);
  EXPECT_TRUE(lease.cover(4000, Need::kHeld, 5000));  // already covered: nothing asked
  EXPECT_EQ(budget.in_use(), budget.limit() - 1500);   // 6,000 freed, 4,500 of them the lease's
  lease.release();
  budget.give_back(budget.in_use());
}

// A lease without a budget (a reader outside a server) held none of one: giving way, it frees
// nothing that could be counted as the budget's.
TEST(BodyBudgetLease, WithoutABudgetItSurrendersNothing) {
  BodyBudgetLease lease(nullptr);
  EXPECT_TRUE(lease.cover(100'000));
  EXPECT_EQ(lease.held(), 100'000u);
  EXPECT_EQ(lease.surrender(), 0u);
  EXPECT_FALSE(lease.cover(1));
}

}  // namespace
}  // namespace vantor::server::http::memory
