#include "server/http/request.h"

#include "server/http/body_rate.h"
#include "server/http/memory/holders.h"

#include "raw_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace vantor::server::http {
namespace {

TEST(Request, TargetParts) {
  struct Case {
    std::string target;
    std::string_view path;
    std::optional<std::string_view> query;
  };
  const Case cases[] = {
      {"/v1/teams", "/v1/teams", std::nullopt},
      {"/v1/teams?", "/v1/teams", ""},
      {"/v1/teams?filter[name]=a&b", "/v1/teams", "filter[name]=a&b"},
      {"/v1/teams??x=1", "/v1/teams", "?x=1"},
      {"/v1/te%61ms?a=%20", "/v1/te%61ms", "a=%20"},
      {"http://host:1/v1/teams?x", "/v1/teams", "x"},
      {"http://host?x", "", "x"},
      {"*", "*", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::RawRequest raw("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.request().path(), c.path) << c.target;
    EXPECT_EQ(raw.request().query(), c.query) << c.target;
    EXPECT_EQ(raw.request().target(), c.target);
  }
}

TEST(Request, MethodsAndHeaders) {
  const std::pair<std::string, Method> methods[] = {
      {"GET", Method::kGet},       {"POST", Method::kPost},   {"PUT", Method::kPut},
      {"DELETE", Method::kDelete}, {"HEAD", Method::kOther}, {"PATCH", Method::kOther},
      {"OPTIONS", Method::kOther}, {"BREW", Method::kOther},
  };
  for (const auto& [name, method] : methods) {
    testing::RawRequest raw(name + " / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n");
    EXPECT_EQ(raw.request().method(), method) << name;
    EXPECT_EQ(raw.request().method_name(), name);
    EXPECT_EQ(raw.request().header("X-a"), "1");
    EXPECT_EQ(raw.request().header("x-b"), std::nullopt);
  }
}

// A body's pace is looked at once its grace has passed: averaged since the start while its first
// window lasts, then over every window, so that a burst buys a window at most, never minutes of
// trickling; with a grace as long as the window, the first window asks for its whole due.
TEST(BodyRate, EndsAWindowAfterTheLastBurstAndAveragesBeforeThat) {
  using std::chrono::milliseconds;
  const MinimumRate held{240, std::chrono::seconds(5), std::chrono::seconds(10)};
  const MinimumRate spooled{1024, std::chrono::seconds(10), std::chrono::seconds(10)};
  struct Case {
    const char* what;
    MinimumRate rule;
    std::vector<std::pair<milliseconds, std::uint64_t>> bytes;  // when, how many
    milliseconds deadline;
  } cases[] = {
      {"nothing at all: the grace", held, {}, milliseconds(5000)},
      {"a little, early: as long as it lasts at the rate", held, {{milliseconds(500), 1500}}, milliseconds(6250)},
      {"the first window's due, then a trickle", held, {{milliseconds(500), 2000}, {milliseconds(7000), 400}},
       milliseconds(11'000)},
      {"a burst, then a byte every 10 s", held, {{milliseconds(200), 8000}, {milliseconds(10'000), 1}},
       milliseconds(11'000)},
      {"a spooled form short of its first window's due", spooled, {{milliseconds(1000), 5000}}, milliseconds(10'000)},
      {"a spooled form with a burst", spooled, {{milliseconds(1000), 20'000}}, milliseconds(12'000)},
  };
  const auto since = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyRate rate;
    rate.restart(since);
    EXPECT_EQ(rate.deadline(), std::chrono::steady_clock::time_point::max());  // nothing enforced yet
    rate.enforce(c.rule);
    for (const auto& [when, count] : c.bytes) rate.count(since + when, count);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(rate.deadline() - since), c.deadline);
  }
}

// Who gives way when the body budget is full is told by the pace that each body has kept: the
// bytes of the window that ends now (of the time since the start, while its first window lasts)
// without its fullest tenth, over that time less a tenth, with the bytes that wait to be read
// counted as of when they came (those of a body that asks for room). A burst is not a pace once
// read: the bytes a client had ready at once count for nothing, however many, once they wait no
// more. In its first two tenths a body's history is kept in hundredths, so that a burst is told
// from a pace within two hundredths; with none, a body that asks is as fast as all its bytes over
// the time they took to come, a hundredth at least. A trickle just above the minimum is slower
// than an upload over a slow link, however long it has lasted, and however large the burst it
// began with.
TEST(BodyRate, ThePaceLeavesOutTheFullestTenthOnceThereIsAHistory) {
  using std::chrono::milliseconds;
  const MinimumRate held{240, std::chrono::seconds(5), std::chrono::seconds(10)};
  const auto burst_then = [](std::uint64_t burst, std::uint64_t every_second, int seconds) {
    std::vector<std::pair<milliseconds, std::uint64_t>> bytes{{milliseconds(0), burst}};
    for (int second = 1; second <= seconds; ++second) bytes.emplace_back(milliseconds(1000 * second), every_second);
    return bytes;
  };
  std::vector<std::pair<milliseconds, std::uint64_t>> slow_link;
  for (int tenth = 1; tenth < 310; ++tenth) slow_link.emplace_back(milliseconds(100 * tenth), 8000);
  // 300 KB at once, then 2,000 bytes every half second.
  std::vector<std::pair<milliseconds, std::uint64_t>> honest{{milliseconds(0), 300'000}};
  for (int half = 1; half <= 13; ++half) honest.emplace_back(milliseconds(500 * half), 2000);
  struct Case {
    const char* what;
    std::vector<std::pair<milliseconds, std::uint64_t>> bytes;  // when, how many
    milliseconds now;
    std::uint64_t pending;
    milliseconds pending_at;
    std::optional<std::uint64_t> pace;
  } cases[] = {
      {"young: its first bytes a burst, left out in hundredths", {{milliseconds(0), 600}, {milliseconds(1000), 300}},
       milliseconds(1999), 0, {}, 157},
      {"young: bytes waiting count whole, as of when they came", {{milliseconds(0), 600}}, milliseconds(1500),
       1'000'000, milliseconds(1250), 714'285},
      {"no history: a small body whole with its head, not read yet, in a hundredth at most", {}, milliseconds(0), 25,
       milliseconds(0), 250},
      {"no history: a burst of 1 MB whole with its head, at its first read", {}, milliseconds(40), 1'000'000,
       milliseconds(0), 10'000'000},
      {"no history: a steady 100 KB/s, 150 ms in", {{milliseconds(50), 5000}, {milliseconds(100), 5000}, {milliseconds(150), 5000}},
       milliseconds(150), 0, {}, 100'000},
      {"a burst of 60,000 and then 300 bytes a second, 5 s on", burst_then(60'000, 300, 5), milliseconds(5999), 0, {},
       300},
      {"a burst and then 300 bytes a second, 40 s on", burst_then(600, 300, 40), milliseconds(40'999), 0, {}, 300},
      {"a burst of 300 KB and then 4,000 bytes a second, 6 s on", honest, milliseconds(6999), 0, {}, 4000},
      {"80 KB a second, 30 s on", slow_link, milliseconds(30'999), 0, {}, 80'000},
      {"a burst that stopped a window ago", {{milliseconds(0), 100'000}}, milliseconds(20'000), 0, {}, 0},
      {"a burst waiting to be read counts, as of when it came", {{milliseconds(0), 1000}}, milliseconds(20'999), 60'000,
       milliseconds(20'500), 6'666},
      {"a burst read is no pace", {{milliseconds(0), 1000}, {milliseconds(20'500), 60'000}}, milliseconds(20'999), 0, {},
       0},
      {"bytes waiting count as of when they came", burst_then(1000, 1000, 19), milliseconds(20'999), 1000,
       milliseconds(20'500), 1000},
  };
  const auto since = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyRate rate;
    rate.restart(since);
    EXPECT_EQ(rate.asking_pace(since + std::chrono::seconds(5), 0, since), std::nullopt);  // nothing counted yet
    rate.enforce(held);
    for (const auto& [when, count] : c.bytes) rate.count(since + when, count);
    EXPECT_EQ(rate.asking_pace(since + c.now, c.pending, since + c.pending_at), c.pace);
    EXPECT_EQ(rate.window(), std::chrono::seconds(10));
  }
}

// While a body holds and waits, its first bytes buy it no start: what it sent at once is a burst,
// or a client that sends its burst anew, again and again, would keep its room with bodies that are
// always new. A young body whose bytes came in one hundredth of the window (one lump, and nothing
// since) has no pace yet until six hundredths have passed, time for a client a round trip away (up
// to half a second) to show its second lump; then such a lump is a burst, and its pace nothing.
// The same bytes asking for room are as fast as they came.
TEST(BodyRate, WhileItHoldsABurstBuysNoStartAndOneLumpIsNoPaceYet) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::vector<std::pair<milliseconds, std::uint64_t>> bytes;  // when, how many
    milliseconds now;
    std::optional<std::uint64_t> pace;
  } cases[] = {
      {"a lump of 60,000 bytes, 50 ms on", {{milliseconds(0), 60'000}}, milliseconds(50), std::nullopt},
      {"a lump of 128 KiB, 590 ms on", {{milliseconds(0), 128 * 1024}}, milliseconds(590), std::nullopt},
      {"a lump of 128 KiB, 600 ms on: a burst", {{milliseconds(0), 128 * 1024}}, milliseconds(600), 0},
      {"a lump of 128 KiB every half second, the second one read",
       {{milliseconds(0), 128 * 1024}, {milliseconds(500), 128 * 1024}}, milliseconds(550), 291'271},
      {"a lump, and a piece a tenth later", {{milliseconds(0), 10'000}, {milliseconds(100), 10'000}}, milliseconds(150),
       100'000},
      {"a burst, then 1,000 bytes every 100 ms", {{milliseconds(0), 60'000}, {milliseconds(150), 1000},
                                                  {milliseconds(250), 1000}},
       milliseconds(250), 13'333},
      {"a burst spread over two hundredths", {{milliseconds(90), 1'000'000}, {milliseconds(110), 1'000'000}},
       milliseconds(1000), 1'111'111},
  };
  const auto since = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyRate rate;
    rate.restart(since);
    rate.enforce({240, std::chrono::seconds(5), std::chrono::seconds(10)});
    for (const auto& [when, count] : c.bytes) rate.count(since + when, count);
    EXPECT_EQ(rate.pace(since + c.now), c.pace);
  }
  BodyRate asking;
  asking.restart(since);
  asking.enforce({240, std::chrono::seconds(5), std::chrono::seconds(10)});
  asking.count(since, 60'000);
  EXPECT_EQ(asking.asking_pace(since + milliseconds(50), 0, since), 600'000u);  // 60,000 bytes in a hundredth
  EXPECT_EQ(asking.asking_pace(since + milliseconds(50), 30'000, since + milliseconds(40)), 900'000u);
  EXPECT_EQ(asking.asking_pace(since + milliseconds(300), 0, since), std::nullopt);  // one lump
  EXPECT_EQ(asking.asking_pace(since + milliseconds(300), 60'000, since + milliseconds(250)), 300'000u);
}

// What is left of a body counts only in the unit of what the body holds: the rest of a body with a
// content coding is not known, however few coded bytes it declares (they stand for any number of
// decoded ones), nor that of a body without a length; bytes that have come and wait are not to come.
TEST(Exchange, WhatIsLeftOfABodyIsInTheUnitOfWhatItHolds) {
  struct Case {
    const char* what;
    std::string fields;
    std::size_t pending;
    std::uint64_t to_come;
  } cases[] = {
      {"plain, of a length", "Content-Length: 906\r\n", 0, 906},
      {"plain, of a length, 900 bytes waiting", "Content-Length: 906\r\n", 900, 6},
      {"plain, more waiting than it declares", "Content-Length: 906\r\n", 1000, 0},
      {"identity, of a length", "Content-Encoding: Identity\r\nContent-Length: 906\r\n", 5, 901},
      {"chunked", "Transfer-Encoding: chunked\r\n", 0, memory::kLengthUnknown},
      {"zstd, of a length", "Content-Encoding: zstd\r\nContent-Length: 906\r\n", 905, memory::kLengthUnknown},
      {"gzip, of a length", "Content-Encoding: gzip\r\nContent-Length: 1987\r\n", 0, memory::kLengthUnknown},
      {"br, of a length", "Content-Encoding: br\r\nContent-Length: 10\r\n", 0, memory::kLengthUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RawRequest raw("POST /t HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    EXPECT_EQ(raw.exchange().to_come(c.pending), c.to_come);
  }
}

}  // namespace
}  // namespace vantor::server::http
