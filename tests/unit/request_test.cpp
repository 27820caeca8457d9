#include "server/http/request.h"

#include "server/http/body_rate.h"

#include "raw_request.h"

#include <gtest/gtest.h>

#include <chrono>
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

// Who gives way when the body budget is full is told by the pace of each holder's bytes lately:
// averaged since the start (a millisecond at least) while its first window lasts, then over the
// window that ends now, with the bytes that wait to be read as if they came now. A trickle just
// above the minimum is slower than an upload over a slow link, however long it has lasted, and a
// small body that came whole with its head is faster than either.
TEST(BodyRate, PaceIsTheBytesOfTheWindowThatEndsNow) {
  using std::chrono::milliseconds;
  const MinimumRate held{240, std::chrono::seconds(5), std::chrono::seconds(10)};
  std::vector<std::pair<milliseconds, std::uint64_t>> trickle{{milliseconds(0), 600}};
  for (int second = 1; second <= 40; ++second) trickle.emplace_back(milliseconds(1000 * second), 300);
  std::vector<std::pair<milliseconds, std::uint64_t>> slow_link;
  for (int tenth = 1; tenth < 310; ++tenth) slow_link.emplace_back(milliseconds(100 * tenth), 8000);
  struct Case {
    const char* what;
    std::vector<std::pair<milliseconds, std::uint64_t>> bytes;  // when, how many
    milliseconds now;
    std::uint64_t pending;
    std::uint64_t pace;
  } cases[] = {
      {"nothing yet", {}, milliseconds(2000), 0, 0},
      {"a small body whole with its head, not read yet", {}, milliseconds(0), 25, 25'000},
      {"the first window: since the start", {{milliseconds(0), 600}, {milliseconds(1000), 300}}, milliseconds(2000), 0,
       450},
      {"300 bytes a second, 40 s on: the window that ends now", trickle, milliseconds(40'500), 0, 300},
      {"80 KB a second, 30 s on", slow_link, milliseconds(30'999), 0, 80'000},
      {"a burst that stopped a window ago", {{milliseconds(0), 100'000}}, milliseconds(20'000), 0, 0},
      {"bytes waiting count as if they came now", {{milliseconds(0), 100'000}}, milliseconds(20'000), 5000, 500},
  };
  const auto since = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BodyRate rate;
    rate.restart(since);
    rate.enforce(held);
    for (const auto& [when, count] : c.bytes) rate.count(since + when, count);
    EXPECT_EQ(rate.pace(since + c.now, c.pending), c.pace);
  }
}

}  // namespace
}  // namespace vantor::server::http
