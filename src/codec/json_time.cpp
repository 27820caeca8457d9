/*
 * Converts between a protobuf Timestamp's seconds and nanos and RFC 3339 text, in both directions.
 * Writing splits the seconds into whole days and a second of the day with floor division, turns
 * the days into a proleptic Gregorian date through civil_from_days, and builds the text in a fixed
 * stack buffer that is appended once. Reading walks the text left to right with digits and expect,
 * which share one position and stop at the first failure with a parser message, then rebuilds
 * seconds through days_from_civil. Both directions carry a leap second as second 59 with nanos
 * raised by 1000000000. A failure leaves the output untouched on either side.
 */
#include "codec/json_time.h"

#include "codec/json_writer.h"

#include <google/protobuf/timestamp.pb.h>

#include <cstring>
#include <string_view>

namespace vantor::codec::json {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// The calendar range that timestamps can be written in: years -262143 to 262142.
constexpr std::int64_t kMinYear = -262'143;
constexpr std::int64_t kMaxYear = 262'142;

// Rounds toward negative infinity, so seconds before 1970 land on the earlier day: floor_div(-1,
// 86400) is -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so a nonzero remainder with operands of opposite sign
  // means the quotient is one too high.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12 because it indexes the table directly; the parser checks the month
  // before it calls this.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Writes `value` (below 10^width) as exactly `width` digits at `p` and returns the end.
char* put_digits(char* p, std::uint32_t value, int width) {
  // Fills from the last digit back, so a value of 10^width or more keeps only its low digits:
  // 12345 at width 4 gives "2345".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// Writes `value` with at least four digits (a year; at most six in the range written).
char* put_year_digits(char* p, std::uint32_t value) {
  int width = 4;
  // Five digits from 10000 and six from 100000; the cap of six is enough for kMinYear and
  // kMaxYear.
  for (std::uint32_t limit = 10'000; value >= limit && width < 6; limit *= 10) ++width;
  return put_digits(p, value, width);
}

// Reads exactly `count` digits.
std::optional<std::string_view> digits(std::string_view text, std::size_t& pos, int count,
                                       unsigned& value) {
  value = 0;
  for (int i = 0; i < count; ++i, ++pos) {
    // Stops at the first missing or non-digit character and leaves pos on it.
    if (pos == text.size()) return kDatePrematureEnd;
    const char c = text[pos];
    if (c < '0' || c > '9') return kDateInvalidCharacters;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return std::nullopt;
}

std::optional<std::string_view> expect(std::string_view text, std::size_t& pos,
                                       std::string_view accepted) {
  if (pos == text.size()) return kDatePrematureEnd;
  if (accepted.find(text[pos]) == std::string_view::npos) return kDateInvalidCharacters;
  ++pos;
  return std::nullopt;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // Years are counted from March, so February is the last month and its leap day falls at the end
  // of the counted year; January and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  // era*400 never exceeds year, so year_of_era stays within 0 to 399, even for negative years.
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from March 1, 0 to 365; the month term follows the 31/30 pattern:
  // April gives (153+2)/5 = 31 and January gives (1530+2)/5 = 306.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  // Adds one leap day per four years and takes one away per hundred; the leap day of a year
  // divisible by 400 falls inside the era's last counted year, so it needs no term.
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 146097 is the number of days in 400 Gregorian years, and subtracting 719468 moves day zero to
  // 1970-01-01. For 1970-01-01: year 1969, era 4, day_of_era 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

CivilDate civil_from_days(std::int64_t days) noexcept {
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  // Takes the leap days out of day_of_era before dividing by 365. The last day of an era, 146096,
  // gives (146096 - 100 + 4 - 1) / 365 = year 399.
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // Puts months 1 and 2 back into the next calendar year, undoing the shift that counts years from
  // March.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

namespace {

// The timestamp's JSON string into `text`, returning its end; nullptr (and `error`) when it has
// none.
char* format_timestamp(std::int64_t seconds, std::int32_t nanos, char (&text)[48],
                       WriteResult& error) {
  // Negative nanos are refused here, before the range check below, which would otherwise let them
  // through.
  if (nanos < 0) {
    error = WriteError{std::string(kOutOfRangeIntegralConversion)};
    return nullptr;
  }
  // Computed once, on the first call.
  static const std::int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
  static const std::int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);
  // second_of_day is 0 to 86399 even for negative seconds: -1 gives day -1 and second 86399, which
  // is written as 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kSecondsPerDay;
  // Nanos from 1000000000 to 1999999999 mark a leap second. It is accepted only when the second of
  // the minute is 59, and it is written as second 60: seconds 86399 with nanos 1500000000 give
  // 1970-01-01T23:59:60.500.
  const bool leap = nanos >= 1'000'000'000;
  if (days < kMinDays || days > kMaxDays || nanos > 1'999'999'999 ||
      (leap && second_of_day % 60 != 59)) {
    error = WriteError{std::string(kInvalidDatetime)};
    return nullptr;
  }
  const CivilDate date = civil_from_days(days);
  const auto fraction = static_cast<std::uint32_t>(leap ? nanos - 1'000'000'000 : nanos);

  // The text is put together in place and appended once: timestamps come by the hundred in a
  // list reply.
  char* p = text;
  *p++ = '"';
  // Years 0 to 9999 take four bare digits; any other year takes a sign and four to six digits, so
  // -1 gives "-0001" and 10000 gives "+10000".
  if (date.year >= 0 && date.year <= 9999) {
    p = put_digits(p, static_cast<std::uint32_t>(date.year), 4);
  } else {
    *p++ = date.year < 0 ? '-' : '+';
    p = put_year_digits(p, static_cast<std::uint32_t>(date.year < 0 ? -date.year : date.year));
  }
  *p++ = '-';
  p = put_digits(p, date.month, 2);
  *p++ = '-';
  p = put_digits(p, date.day, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint32_t>(second_of_day / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint32_t>(second_of_day / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint32_t>(second_of_day % 60 + (leap ? 1 : 0)), 2);
  // The fraction takes 3, 6 or 9 digits, the fewest that hold it exactly: 500000000 gives ".500",
  // 1000 gives ".000001" and 1500 gives ".000001500". A zero fraction writes nothing.
  if (fraction != 0) {
    *p++ = '.';
    if (fraction % 1'000'000 == 0) {
      p = put_digits(p, fraction / 1'000'000, 3);
    } else if (fraction % 1'000 == 0) {
      p = put_digits(p, fraction / 1'000, 6);
    } else {
      p = put_digits(p, fraction, 9);
    }
  }
  // The longest text is 40 characters: quote, sign, six year digits, nine fraction digits and this
  // suffix. That fits the 48 of text.
  constexpr std::string_view kUtc = "+00:00\"";
  std::memcpy(p, kUtc.data(), kUtc.size());
  return p + kUtc.size();
}

template <class Out>
WriteResult append_timestamp(Out& out, std::int64_t seconds, std::int32_t nanos) {
  char text[48];
  WriteResult error;
  const char* const end = format_timestamp(seconds, nanos, text, error);
  if (end != nullptr) out += std::string_view(text, static_cast<std::size_t>(end - text));
  return error;
}

}  // namespace

// Both kinds of output go through append_timestamp, so a timestamp that cannot be written leaves
// either one unchanged.
WriteResult write_timestamp(std::string& out, std::int64_t seconds, std::int32_t nanos) {
  return append_timestamp(out, seconds, nanos);
}

WriteResult write_timestamp(Appender& out, std::int64_t seconds, std::int32_t nanos) {
  return append_timestamp(out, seconds, nanos);
}

WriteResult write_json(const google::protobuf::Timestamp& timestamp, std::string& out) {
  return write_timestamp(out, timestamp.seconds(), timestamp.nanos());
}

std::optional<std::string_view> parse_rfc3339(std::string_view text, std::int64_t& seconds,
                                              std::int32_t& nanos) noexcept {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Exactly four digits, so only years 0000 to 9999 can be read.
  if (auto error = digits(text, pos, 4, year)) return error;
  if (auto error = expect(text, pos, "-")) return error;
  if (auto error = digits(text, pos, 2, month)) return error;
  if (month < 1 || month > 12) return kDateOutOfRange;
  if (auto error = expect(text, pos, "-")) return error;
  if (auto error = digits(text, pos, 2, day)) return error;
  // Only 31 is checked here; the month's real length is checked after the whole text, so
  // "2023-02-30x" reports trailing input rather than out of range.
  if (day < 1 || day > 31) return kDateOutOfRange;
  if (auto error = expect(text, pos, "Tt ")) return error;
  if (auto error = digits(text, pos, 2, hour)) return error;
  if (hour > 23) return kDateOutOfRange;
  if (auto error = expect(text, pos, ":")) return error;
  if (auto error = digits(text, pos, 2, minute)) return error;
  if (minute > 59) return kDateOutOfRange;
  if (auto error = expect(text, pos, ":")) return error;
  if (auto error = digits(text, pos, 2, second)) return error;
  if (second > 60) return kDateOutOfRange;

  std::uint32_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    // Digits after the ninth are consumed but dropped: ".1234567891" keeps 123456789.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      if (count < 9) fraction = fraction * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    }
    if (count == 0) return pos == text.size() ? kDatePrematureEnd : kDateInvalidCharacters;
    // Scales the fraction to nanoseconds: ".5" reads 5 and becomes 500000000.
    for (; count < 9; ++count) fraction *= 10;
  }

  std::int64_t offset = 0;
  if (pos == text.size()) return kDatePrematureEnd;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    unsigned offset_hour = 0, offset_minute = 0;
    if (auto error = digits(text, pos, 2, offset_hour)) return error;
    if (offset_hour > 23) return kDateOutOfRange;
    if (auto error = expect(text, pos, ":")) return error;
    if (auto error = digits(text, pos, 2, offset_minute)) return error;
    if (offset_minute > 59) return kDateOutOfRange;
    // The local time minus the offset gives UTC, so 10:00:00+02:00 becomes 08:00:00 UTC.
    offset = static_cast<std::int64_t>(offset_hour * 3600 + offset_minute * 60);
    if (zone == '-') offset = -offset;
  } else if (zone != 'Z' && zone != 'z') {
    return kDateInvalidCharacters;
  }
  if (pos != text.size()) return kDateTrailingInput;
  if (day > days_in_month(year, month)) return kDateOutOfRange;

  const bool leap = second == 60;
  seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
            (leap ? 59 : second) - offset;
  // fraction stays below 1000000000, so nanos stays under 2000000000 even with a leap second
  // added, and fits an int32.
  nanos = static_cast<std::int32_t>(fraction + (leap ? 1'000'000'000u : 0u));
  return std::nullopt;
}

}  // namespace vantor::codec::json
