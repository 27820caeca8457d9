/*
 * Formats log records and writes each to standard error as one line, and decides which records
 * pass. install or install_from_env puts a Filter and Style into the process-wide logger and
 * caches the filter's highest level in g_max_level. enabled checks that cached level first and
 * then the level for the record's target; write builds the line with format_line and hands it to
 * write_all. append_escaped and escaped turn request text into escapes before it goes into a line.
 */
#include "log/log.h"

#include "codec/ascii.h"
#include "codec/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vantor::log {
namespace {

struct Logger {
  Filter filter;
  Style style;
};

// Written once at start-up, before any other thread exists; read by every thread afterwards.
Logger g_logger{Filter::parse(""), Style{}};
// The most verbose level any directive allows, checked before the prefix search; kError matches
// what Filter::parse("") builds, a single kError directive for the empty target.
std::atomic<Level> g_max_level{Level::kError};

bool parse_level(std::string_view text, Level& level) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::kOff},     {"error", Level::kError}, {"warn", Level::kWarn},
      {"info", Level::kInfo},   {"debug", Level::kDebug}, {"trace", Level::kTrace}};
  for (auto [name, value] : kNames) {
    if (codec::iequals(text, name)) {
      level = value;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Writes value as two decimal digits, so 7 gives "07"; the digits are right only for values 0 to
// 99.
void append_two(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Writes UTC time as YYYY-MM-DDTHH:MM:SSZ, with the year split into two two-digit pairs (year /
// 100, year % 100).
void append_time(std::string& out, std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  int year = tm.tm_year + 1900;
  append_two(out, year / 100);
  append_two(out, year % 100);
  out.push_back('-');
  append_two(out, tm.tm_mon + 1);
  out.push_back('-');
  append_two(out, tm.tm_mday);
  out.push_back('T');
  append_two(out, tm.tm_hour);
  out.push_back(':');
  append_two(out, tm.tm_min);
  out.push_back(':');
  append_two(out, tm.tm_sec);
  out.push_back('Z');
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::kError: return "\x1b[1;31m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kTrace: return "\x1b[36m";
    case Level::kOff: break;
  }
  return {};
}

// A partial write advances past the bytes already written, and a write interrupted by a signal
// (EINTR) is tried again.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr char kHex[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  out += "\\u{";  // only C0 and C1 controls and DEL come here: two digits
  out.push_back(kHex[(cp >> 4) & 0xf]);
  out.push_back(kHex[cp & 0xf]);
  out.push_back('}');
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
    case Level::kOff: break;
  }
  return "OFF";
}

// Splits on commas, trims each directive and skips empty ones, so "info,,grpc=debug" gives two
// directives. A bare level applies to the empty target, which is a prefix of every target; a bare
// name allows everything (kTrace) for that target.
Filter Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    Level level;
    if (eq == std::string_view::npos) {
      if (parse_level(directive, level)) {
        filter.directives_.emplace_back("", level);
      } else {
        filter.directives_.emplace_back(std::string(directive), Level::kTrace);
      }
    } else if (parse_level(trim(directive.substr(eq + 1)), level)) {
      filter.directives_.emplace_back(std::string(trim(directive.substr(0, eq))), level);
    }
    // A directive with an unknown level is ignored.
  }
  if (filter.directives_.empty()) filter.directives_.emplace_back("", Level::kError);
  // Longest target first; for equal targets the later directive wins.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // After the stable sort, equal targets sit next to each other in input order; erasing the
  // earlier of each pair keeps the last, so "a=info,a=warn" leaves a=warn.
  for (std::size_t i = 0; i + 1 < filter.directives_.size();) {
    if (filter.directives_[i].first == filter.directives_[i + 1].first) {
      filter.directives_.erase(filter.directives_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  for (const auto& d : filter.directives_) filter.max_ = std::max(filter.max_, d.second);
  return filter;
}

// Directives are sorted longest first, so the first prefix match is the longest one: with
// "debug,grpc=warn", "grpc::x" gets kWarn and "http" gets kDebug. With no match the result is
// kOff, which no record level passes.
Level Filter::level_for(std::string_view target) const {
  for (const auto& [name, level] : directives_) {
    if (target.starts_with(name)) return level;
  }
  return Level::kOff;
}

// With timestamps and colour off, an INFO record for target "a" with message "x" gives "[INFO  a]
// x\n".
void format_line(std::string& out, const Style& style, std::time_t when, Level level,
                 std::string_view target, std::string_view message,
                 std::span<const KeyValue> fields) {
  out.push_back('[');
  if (style.timestamps) {
    append_time(out, when);
    out.push_back(' ');
  }
  std::string_view name = level_name(level);
  if (style.color) out += level_color(level);
  out += name;
  out.append(5 - std::min<std::size_t>(5, name.size()), ' ');
  if (style.color) out += "\x1b[0m";
  out.push_back(' ');
  out += target;
  out += "] ";
  // Each line feed in the message is kept and followed by four spaces, so "a\nb" goes out as "a\n
  // b" and the continuation line starts indented rather than with '['.
  for (std::size_t nl; (nl = message.find('\n')) != std::string_view::npos;) {
    out += message.substr(0, nl + 1);
    out += "    ";
    message.remove_prefix(nl + 1);
  }
  out += message;
  for (const auto& field : fields) {
    out.push_back(' ');
    out += field.key;
    out.push_back('=');
    out += field.value;
  }
  out.push_back('\n');
}

// The cached maximum is stored before the logger is replaced; neither write is synchronised with
// readers, which is why install must run before other threads log.
void install(Filter filter, Style style) {
  g_max_level.store(filter.max_level(), std::memory_order_relaxed);
  g_logger = Logger{std::move(filter), style};
}

// Colour is on for "always" and off for "never"; otherwise it is on only when standard error is a
// terminal and TERM is not "dumb". Systemd mode drops the timestamp.
void install_from_env(bool systemd) {
  const char* filter = std::getenv(kFilterVariable);
  const char* style_text = std::getenv(kStyleVariable);
  std::string_view style = style_text ? style_text : "";
  bool color;
  if (style == "always") {
    color = true;
  } else if (style == "never") {
    color = false;
  } else {
    const char* term = std::getenv("TERM");
    color = ::isatty(STDERR_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
  }
  install(Filter::parse(filter ? filter : ""), Style{.timestamps = !systemd, .color = color});
}

bool enabled(Level level, std::string_view target) {
  if (level > g_max_level.load(std::memory_order_relaxed)) return false;
  return level <= g_logger.filter.level_for(target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const KeyValue> fields) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  format_line(line, g_logger.style, std::time(nullptr), level, target, message, fields);
  // One write per record, so that records of different threads do not interleave.
  write_all(STDERR_FILENO, line);
}

// Walks the text one UTF-8 sequence at a time. A byte that starts no valid sequence becomes \xHH
// and is consumed alone; C0 controls, DEL and C1 controls are escaped; a backslash is doubled so
// that escapes in the output cannot be confused with the input.
void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = codec::utf8_sequence(text, cp);
    if (len == 0) {
      auto byte = static_cast<unsigned char>(text.front());
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
      len = 1;
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      append_code_point_escape(out, cp);
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out += text.substr(0, len);
    }
    text.remove_prefix(len);
  }
}

// The output is never shorter than the input, because every byte is either copied or replaced by a
// longer escape.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace vantor::log
