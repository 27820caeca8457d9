/*
 * Table-driven tests of the log module. Each case runs through one of three paths and is compared
 * with an exact expected string or verdict: format_line for a record's layout, Filter::parse with
 * level_for for which targets and levels pass, and escaped for how request data is written into a
 * line.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <array>

namespace vantor::log {
namespace {

constexpr std::time_t kTime = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Formats into a fresh string with the fixed kTime, so the timestamped case gives the same text on
// every run; fields default to none.
std::string line(const Style& style, Level level, std::string_view target, std::string_view message,
                 std::span<const KeyValue> fields = {}) {
  std::string out;
  format_line(out, style, kTime, level, target, message, fields);
  return out;
}

TEST(LogLine, Layout) {
  // The one field of the first two cases, which shows fields written after the message as
  // key=value, separated by a space.
  const std::array<KeyValue, 1> url{{{"user_url", "http://localhost:3005"}}};
  struct Case {
    Style style;
    Level level;
    std::string_view message;
    std::span<const KeyValue> fields;
    std::string_view expected;
  };
  // The cases show the level name padded to five characters, the timestamp only when
  // style.timestamps is set, a line feed in the message continued on an indented line, and color
  // codes around the padded level name alone.
  const Case cases[] = {
      {{.timestamps = true}, Level::kInfo, "Connected to user service", url,
       "[2023-11-14T22:13:20Z INFO  vantor_rest_server] Connected to user service "
       "user_url=http://localhost:3005\n"},
      {{.timestamps = false}, Level::kInfo, "Connected to user service", url,
       "[INFO  vantor_rest_server] Connected to user service user_url=http://localhost:3005\n"},
      {{.timestamps = false}, Level::kError, "Failed connecting to user service", {},
       "[ERROR vantor_rest_server] Failed connecting to user service\n"},
      {{.timestamps = false}, Level::kWarn, "w", {}, "[WARN  vantor_rest_server] w\n"},
      {{.timestamps = false}, Level::kDebug, "d", {}, "[DEBUG vantor_rest_server] d\n"},
      {{.timestamps = false}, Level::kTrace, "t", {}, "[TRACE vantor_rest_server] t\n"},
      {{.timestamps = false}, Level::kInfo, "two\nlines", {},
       "[INFO  vantor_rest_server] two\n    lines\n"},
      {{.timestamps = false, .color = true}, Level::kError, "e", {},
       "[\x1b[1;31mERROR\x1b[0m vantor_rest_server] e\n"},
      {{.timestamps = false, .color = true}, Level::kInfo, "i", {},
       "[\x1b[32mINFO \x1b[0m vantor_rest_server] i\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.style, c.level, "vantor_rest_server", c.message, c.fields), c.expected);
  }
}

TEST(LogFilter, OnlyTheProgramsTargetsPassAtTheChosenLevel) {
  struct Case {
    std::string_view filter;
    std::string_view target;
    Level level;
    bool passes;
  };
  // A target takes the level of its longest matching prefix, so a::b::c gets trace and a::x only
  // info. A bare level applies to any target. The empty filter passes Error but not Warn. Targets
  // under no named prefix, such as h2, pass nothing, not even Error.
  const Case cases[] = {
      {"vantor_rest_server=info", "vantor_rest_server", Level::kInfo, true},
      {"vantor_rest_server=info", "vantor_rest_server", Level::kError, true},
      {"vantor_rest_server=info", "vantor_rest_server", Level::kDebug, false},
      {"vantor_rest_server=info", "vantor_rest_server::v1::teams", Level::kTrace, false},
      {"vantor_rest_server=debug", "vantor_rest_server::v1::teams", Level::kDebug, true},
      {"vantor_rest_server=debug", "vantor_rest_server::v1::teams", Level::kTrace, false},
      {"vantor_rest_server=trace", "vantor_rest_server::v1::health", Level::kTrace, true},
      {"vantor_rest_server=trace", "h2", Level::kError, false},
      {"vantor_rest_server=trace", "grpc::client", Level::kError, false},
      {"debug", "anything", Level::kDebug, true},
      {"", "anything", Level::kError, true},
      {"", "anything", Level::kWarn, false},
      {"a=info,a::b=trace", "a::b::c", Level::kTrace, true},
      {"a=info,a::b=trace", "a::x", Level::kTrace, false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    // A record passes when its level is at or below the target's level, so these cases need Level
    // ordered from most severe to most verbose.
    EXPECT_EQ(c.level <= filter.level_for(c.target), c.passes)
        << c.filter << " " << c.target << " " << level_name(c.level);
  }
}

TEST(LogEscape, RequestDataCannotForgeLines) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"abc-123_x", "abc-123_x"},
      {"a\nb", "a\\nb"},
      {"a\r\n[INFO  vantor_rest_server] forged", "a\\r\\n[INFO  vantor_rest_server] forged"},
      {"tab\there", "tab\\there"},
      {std::string_view("nul\0x", 5), "nul\\u{00}x"},
      {"esc\x1b[31m", "esc\\u{1b}[31m"},
      {"del\x7f", "del\\u{7f}"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"c1\xc2\x9b", "c1\\u{9b}"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate is not UTF-8
  };
  // The failure message escapes the actual output too, so stray control bytes cannot garble the
  // test report.
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << escaped(c.in);
}

}  // namespace
}  // namespace vantor::log
