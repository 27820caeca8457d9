// Timestamps as RFC 3339 text: the writer's UTC form and the reader's parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantor::codec::json {

// The date parser's messages.
inline constexpr std::string_view kDateInvalidCharacters = "input contains invalid characters";
inline constexpr std::string_view kDatePrematureEnd = "premature end of input";
inline constexpr std::string_view kDateTrailingInput = "trailing input";
inline constexpr std::string_view kDateOutOfRange = "input is out of range";

// Days since 1970-01-01 of a proleptic Gregorian date; exact for any 32-bit year.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days) noexcept;

// Parses YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM) and applies the offset. Also takes a
// lower-case "t" or "z", a blank between date and time, second 60 (a leap second, kept as
// second 59 with nanos of 1000000000 or more) and any number of fraction digits (beyond nine
// they are dropped). Returns nullopt on success, else the date parser's message.
std::optional<std::string_view> parse_rfc3339(std::string_view text, std::int64_t& seconds,
                                              std::int32_t& nanos) noexcept;

}  // namespace vantor::codec::json
