// The process-wide logger: records with a level, a target (a module path under
// "vantor_rest_server") and a message, written one line each to standard error.
//
// Line layout: "[" time "Z" " " LEVEL(padded to 5) " " target "] " message {" " key "=" value} "\n";
// the time (and its space) is left out in systemd mode; further message lines are indented by four
// spaces.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor::log {

// The variables the logger reads when it is built from the environment.
inline constexpr const char* kFilterVariable = "VANTOR_LOG";
inline constexpr const char* kStyleVariable = "VANTOR_LOG_STYLE";

enum class Level : std::uint8_t { kOff = 0, kError, kWarn, kInfo, kDebug, kTrace };

std::string_view level_name(Level level);  // "ERROR" .. "TRACE"

// Which records pass: directives "target=level", "target" (everything) or "level" (every target),
// separated by commas. The longest directive whose target is a prefix of the record's target
// decides; with no directive matching, nothing passes.
class Filter {
 public:
  static Filter parse(std::string_view text);
  Level level_for(std::string_view target) const;
  Level max_level() const { return max_; }

 private:
  std::vector<std::pair<std::string, Level>> directives_;  // longest target first
  Level max_ = Level::kOff;
};

struct Style {
  bool timestamps = true;
  bool color = false;
};

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// Appends one formatted line (with its line feed) to out.
void format_line(std::string& out, const Style& style, std::time_t when, Level level,
                 std::string_view target, std::string_view message,
                 std::span<const KeyValue> fields = {});

// Replaces the process-wide logger. Call before any thread logs.
void install(Filter filter, Style style);

// Builds the logger from the filter and colour-style variables (colour: "always", "never", anything
// else decides by whether standard error is a terminal) and installs it.
void install_from_env(bool systemd);

bool enabled(Level level, std::string_view target);

// Writes a record without checking the filter (use enabled() first, or Target).
void write(Level level, std::string_view target, std::string_view message,
           std::span<const KeyValue> fields = {});

// Text from a request (path ids, names) made safe for a log line: control characters, DEL,
// backslash, C1 controls and bytes that are not UTF-8 are written as escapes, so that a client
// cannot forge or break lines.
struct Escaped {
  std::string_view text;
};
std::string escaped(std::string_view text);
void append_escaped(std::string& out, std::string_view text);

// A module's log target. The message is only formatted when the record passes the filter.
class Target {
 public:
  constexpr explicit Target(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }
  bool enabled(Level level) const { return log::enabled(level, name_); }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(level)) write(level, name_, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const { log(Level::kError, f, std::forward<Args>(a)...); }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const { log(Level::kWarn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const { log(Level::kInfo, f, std::forward<Args>(a)...); }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const { log(Level::kDebug, f, std::forward<Args>(a)...); }
  template <class... Args>
  void trace(fmt::format_string<Args...> f, Args&&... a) const { log(Level::kTrace, f, std::forward<Args>(a)...); }

  // A record with key-values.
  void record(Level level, std::string_view message, std::initializer_list<KeyValue> fields) const {
    if (enabled(level)) write(level, name_, message, std::span(fields.begin(), fields.size()));
  }

 private:
  std::string_view name_;
};

}  // namespace vantor::log

template <>
struct fmt::formatter<vantor::log::Escaped> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const vantor::log::Escaped& value, Context& ctx) const {
    std::string text = vantor::log::escaped(value.text);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
