/*
 * Parses URL strings into Url records with a byte-driven state machine, and writes Url records
 * back out as strings. parse_url cleans the input, then Parser::run feeds one byte at a time, and
 * a final kEof, to step. The current State decides whether the byte goes into the shared buffer_
 * or straight into url_, and stepping pointer_ back makes the next state see the same byte again.
 * Hosts leave the machine through set_host and parse_host, which choose among bracketed IPv6,
 * opaque hosts for non-special schemes, and domains run through ICU's UTS #46 mapping, with a
 * final IPv4 check for numeric endings. serialize rebuilds the string from the fields, and
 * append_query_pair extends a query with form-encoded pairs.
 */
#include "text/whatwg_url.h"

#include "codec/ascii.h"
#include "codec/percent.h"
#include "codec/utf8.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>

namespace vantor::text {

namespace {

// Fixed messages returned by error_text, one for each UrlError.
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidDomainName = "invalid international domain name";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kRelativeWithOpaqueBase = "relative URL with a cannot-be-a-base base";

// Passed to step after the last byte and returned by the IPv6 reader past the end; being negative,
// it matches no byte value 0..255 and no character test.
constexpr int kEof = -1;

// Percent-encode sets: the ASCII characters encoded besides C0 controls and bytes above 0x7E.
constexpr std::string_view kC0ControlSet;
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>";
// Used only for special schemes, where '\'' is also encoded: a query "a'b" stays as it is under
// kQuerySet and becomes "a%27b" here.
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?^`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?^`{}/:;=@[\\]|";

// A host with any of these cannot be parsed; a domain may hold none of them nor '%', DEL or a C0
// control once it has been through IDNA.
constexpr std::string_view kForbiddenHostCodePoints{"\0\t\n\r #/:<>?@[\\]^|", 17};

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Code points (not bytes) are tested here: anything above ASCII is no hex digit.
bool is_hex_digit(int c) { return c >= 0 && c < 0x80 && codec::is_hex_digit(static_cast<char>(c)); }
// Meaningful only after is_hex_digit has accepted c, so the cast to char loses nothing.
int hex_value(int c) { return codec::hex_value(static_cast<char>(c)); }

// Writes %HH with upper-case hex digits, so 0xC3 becomes "%C3".
void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// The character here is one byte of the UTF-8 input. Bytes below 0x20, bytes above 0x7E (DEL and
// every byte of a multi-byte sequence) and bytes in set become %HH, so "é" (C3 A9) in a path turns
// into "%C3%A9".
void append_encoded(std::string& out, int c, std::string_view set) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte > 0x7E || set.find(static_cast<char>(byte)) != std::string_view::npos) {
    append_percent_encoded(out, byte);
  } else {
    out += static_cast<char>(byte);
  }
}

// Byte-wise form for a whole buffered run, which the query state uses once the query has ended.
void append_encoded(std::string& out, std::string_view text, std::string_view set) {
  for (const char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

// The port that serialization leaves out for the scheme; having one is what makes a scheme
// special, with file as the exception.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// file is special without a default port; every other special scheme is recognized by having one.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// ---- Windows drive letters (a quirk of file URLs) and dot segments ----

bool is_windows_drive_letter(std::string_view s) {
  // Two characters, an ASCII letter then ':' or '|', as in "C:" or "c|".
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Needs the drive followed by the end or a separator, so "C:/x" and "C:" match but "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// The encoded dot is compared without regard to case, so "%2E" counts like ".".
bool is_single_dot_segment(std::string_view s) { return s == "." || codec::iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || codec::iequals(s, ".%2e") || codec::iequals(s, "%2e.") ||
         codec::iequals(s, "%2e%2e");
}

// Drops the last path segment. The exception is a file URL whose only segment is a normalized
// drive letter such as "C:": that segment stays, so ".." cannot climb above the drive.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

// ---- Hosts ----

using HostParse = std::variant<std::string, UrlError>;

// An IPv4 number: decimal, "0x" hexadecimal or "0" octal. Values too large for any address
// saturate, so that they still fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  // An empty part is never a number, which makes parse_ipv4 reject hosts like "1..2".
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix is read before any digits. "0x" alone leaves s empty and yields 0, "010" is octal
  // 8, and a lone "0" stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // Values above 2^40 are clamped to 2^40. That still exceeds the largest limit parse_ipv4 allows
  // (2^32), and it keeps value * radix + digit far from uint64 overflow.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (const char c : s) {
    unsigned digit = 0;
    // Digits are checked against the radix: '9' fails in octal, and 'a' fails outside hex.
    if (radix == 16 && is_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// Always returns at least one part. Input with no dot yields itself, and a trailing dot yields a
// final empty part: "a.b." gives "a", "b", "".
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A domain whose last label is a number is meant as an IPv4 address, and must parse as one.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  // A single trailing dot is ignored, so "example.1." still ends in a number; an empty domain ends
  // in no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // A label of decimal digits counts even when parse_ipv4_number rejects it, as it does "09"
  // (octal with a 9). Such a host then fails as an invalid IPv4 address instead of passing as a
  // domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  // One trailing dot is allowed; after dropping it, more than four parts fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Every part but the last must fit one byte; the last part fills all the remaining bytes.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With n parts the last may take 5 − n bytes. For "192.168.1", n is 3, so the last part must be
  // below 2^16, and the address is (192 << 24) + (168 << 16) + 1.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Writes the address in brackets, with lower-case hex and no leading zeros in any piece.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // best starts at 1, so a lone zero piece is written "0" and never compressed. Ties keep the
  // earlier run, because only a strictly longer run replaces it.
  int best = 1;
  for (int i = 0; i < 8;) {
    int run = 0;
    while (i + run < 8 && address[static_cast<std::size_t>(i + run)] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // The colon written after the previous piece supplies one colon, so ":" completes the "::". At
    // index 0 there is no previous piece, hence "::". For example, 1:0:0:0:0:0:0:1 gives "[1::1]",
    // and all zeros give "[::]".
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      // Skips the rest of the zero run; the loop's increment lands on the first piece after it.
      i += best - 1;
      continue;
    }
    const std::uint16_t piece = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (piece >> shift) & 0xF;
      // Leading zero digits are dropped, but the last digit is always written, so a zero piece
      // gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    // No colon follows piece 7; a zero run reaching the end is already closed by the "::" written
    // above.
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Reads up to eight 16-bit pieces into address. compress records the piece index where "::" stood,
// and once the input is used up, the pieces read after it are moved to the end.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Returns kEof past the end, so the lookahead below needs no bounds checks.
  const auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };

  // A leading ':' must be the start of "::"; a lone one fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    // A ninth piece is too many.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Reads at most four hex digits per piece; a fifth digit is neither ':' nor the end, and so
    // fails below.
    while (length < 4 && is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // Rewinds over the digits just read, because they were the first IPv4 number and are read
      // again as decimal below.
      p -= length;
      // The four numbers need two free pieces.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int number = -1;
        while (is_digit(at(p))) {
          // A number that is already 0 may take no further digit, so "01" fails while "0" is
          // accepted.
          if (number == 0) return std::nullopt;  // no leading zeros
          number = (number < 0 ? 0 : number * 10) + (at(p) - '0');
          if (number > 255) return std::nullopt;
          ++p;
        }
        // Each number fills one byte. The 1st and 3rd become the high byte of a piece and the 2nd
        // and 4th its low byte, and piece moves on after every second number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' at the very end, after a piece, fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Pieces after the "::" are swapped into the tail, working backwards from the last one. For
    // "1::2", address ends as [1,0,2,0,...] with compress 2 and piece 3, and one swap moves the 2
    // into address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return serialize_ipv6(address);
}

// Opened once on first use and shared by every later call. A failed open leaves nullptr, which
// uts46_to_ascii treats as a failure for every name.
const UIDNA* uts46() {
  // Nontransitional processing with the bidi and joiner checks; STD3 rules stay off. The hyphen and
  // DNS length checks that ICU always makes are masked out below.
  static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return std::unique_ptr<UIDNA, void (*)(UIDNA*)>(U_SUCCESS(status) ? opened : nullptr,
                                                    uidna_close);
  }();
  return idna.get();
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off, as URLs use it.
std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  // Errors from the hyphen and length checks are masked. Any other bit in info.errors, such as a
  // bidi or joiner violation, rejects the name.
  constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                           UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  const UIDNA* idna = uts46();
  // The size cap keeps domain.size() * 2 + 64, and every size passed as int32, in range.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return std::nullopt;
  // The first try uses a guessed buffer size. On U_BUFFER_OVERFLOW_ERROR, ICU reports the length
  // it needs, the buffer is resized to it, and the second try fills it. A second overflow gives
  // nullopt.
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
        static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) return std::nullopt;
    // Trims the buffer to the length ICU wrote.
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// A label starting with "xn--", in any case, needs decoding and validation, so such a domain
// cannot take the lower-casing shortcut.
bool has_punycode_label(std::string_view domain) {
  for (const auto label : split_on_dots(domain)) {
    if (label.size() >= 4 && codec::iequals(label.substr(0, 4), "xn--")) return true;
  }
  return false;
}

HostParse domain_to_ascii(const std::string& domain) {
  std::string ascii;
  const bool is_ascii = std::all_of(domain.begin(), domain.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (is_ascii && !has_punycode_label(domain)) {
    // For such names UTS #46 processing is only lower-casing.
    ascii.reserve(domain.size());
    for (const char c : domain) ascii += codec::ascii_lower(c);
  } else {
    auto mapped = uts46_to_ascii(domain);
    if (!mapped) return UrlError::kInvalidInternationalDomainName;
    ascii = std::move(*mapped);
  }
  // Checked after mapping, since UTS #46 can map every code point of a name away.
  if (ascii.empty()) return UrlError::kEmptyHost;
  for (const char c : ascii) {
    const auto byte = static_cast<unsigned char>(c);
    // A '%' that survives here was still present after percent-decoding, and such a domain is
    // refused along with controls and DEL.
    if (byte < 0x20 || byte == 0x7F || c == '%' ||
        kForbiddenHostCodePoints.find(c) != std::string_view::npos) {
      return UrlError::kInvalidDomainCharacter;
    }
  }
  return ascii;
}

// is_opaque is true for non-special schemes, whose hosts are kept as written instead of being
// mapped.
HostParse parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // The brackets must enclose the whole host. What lies between them is parsed and written out
    // again, so "[0:0::1]" becomes "[::1]".
    if (input.back() != ']' || input.size() < 2) return UrlError::kInvalidIpv6Address;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return UrlError::kInvalidIpv6Address;
    return std::move(*address);
  }
  if (is_opaque) {
    // An opaque host may hold '%' and non-ASCII bytes; the non-ASCII bytes are percent-encoded one
    // by one.
    if (input.find_first_of(kForbiddenHostCodePoints) != std::string_view::npos) {
      return UrlError::kInvalidDomainCharacter;
    }
    std::string host;
    append_encoded(host, input, kC0ControlSet);
    return host;
  }
  // Domains are percent-decoded first, so "ex%61mple.com" becomes "example.com"; the decoded bytes
  // then pass through to_utf8_lossy before IDNA.
  auto domain = domain_to_ascii(codec::to_utf8_lossy(codec::percent_decode(input)));
  auto* ascii = std::get_if<std::string>(&domain);
  // Errors and ordinary domains are returned as they are. A domain ending in a number must parse
  // as IPv4, or the host fails.
  if (ascii == nullptr || !ends_in_a_number(*ascii)) return domain;
  auto address = parse_ipv4(*ascii);
  if (!address) return UrlError::kInvalidIpv4Address;
  return std::move(*address);
}

// ---- The state machine ----

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Every byte up to and including 0x20 counts, which covers the C0 controls and space.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The input as the parser reads it: valid UTF-8, without leading or trailing C0 controls and
// spaces, and without any tab or newline.
std::string clean_input(std::string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::string out = codec::to_utf8_lossy(input);
  std::erase_if(out, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return out;
}

// Single-use parser. run is meant to be called once per instance, as parse_url does, because it
// advances pointer_ and state_ and moves url_ out.
class Parser {
 public:
  // The input is cleaned once here. base_ is only borrowed, so the base Url must outlive the
  // parser.
  Parser(std::string_view input, const Url* base) : input_(clean_input(input)), base_(base) {}

  UrlParse run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;;) {
      // The cast to unsigned char keeps bytes 0x80..0xFF positive and distinct from kEof.
      const int c = pointer_ < size ? static_cast<unsigned char>(input_[static_cast<std::size_t>(pointer_)]) : kEof;
      if (auto error = step(c)) return *error;
      // A state that wants to reread the current character decrements pointer_ before this check.
      // At the end, that lets the next state see kEof too; the loop stops only when a step leaves
      // the pointer at or past the end.
      if (pointer_ >= size) break;
      ++pointer_;
    }
    return std::move(url_);
  }

 private:
  // Looks one byte past the current character without moving the pointer.
  bool remaining_starts_with(char c) const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() && input_[next] == c;
  }

  // The rest of the input from the current character on, used by the file states to look ahead for
  // a drive letter.
  std::string_view from_pointer() const {
    return std::string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }

  // '\' counts as '/' in special URLs.
  bool is_slash(int c) const { return c == '/' || (url_.special() && c == '\\'); }

  // The authority, host and port end at the end of input, a slash, '?' or '#'.
  bool ends_authority(int c) const { return c == kEof || is_slash(c) || c == '?' || c == '#'; }

  std::optional<UrlError> step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_ += codec::ascii_lower(static_cast<char>(c));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          // No leading letter, so the character is read again as the start of a relative
          // reference.
          --pointer_;
        }
        return std::nullopt;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += codec::ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          // buffer_ is moved from and then cleared, so it starts empty for the next state.
          url_.scheme = std::move(buffer_);
          buffer_.clear();
          if (url_.scheme == "file") {
            state_ = State::kFile;
          } else if (url_.special() && base_ != nullptr && base_->scheme == url_.scheme) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (url_.special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state_ = State::kPathOrAuthority;
            // Consumes the first '/', so kPathOrAuthority checks for a second one.
            ++pointer_;
          } else {
            // A non-special scheme with no '/' after the colon has an opaque path, as in
            // "mailto:x@y".
            url_.opaque_path.emplace();
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as a relative reference.
          buffer_.clear();
          state_ = State::kNoScheme;
          // Set to -1 so that run's increment restarts at the first byte.
          pointer_ = -1;
        }
        return std::nullopt;

      case State::kNoScheme:
        if (base_ == nullptr) return UrlError::kRelativeUrlWithoutBase;
        // Against an opaque-path base, only a fragment-only reference works: "#x" against
        // "mailto:a" gives "mailto:a#x", and the '#' is consumed here.
        if (base_->opaque_path && c != '#') return UrlError::kRelativeUrlWithCannotBeABaseBase;
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          url_.fragment.emplace();
          state_ = State::kFragment;
        } else {
          state_ = base_->scheme != "file" ? State::kRelative : State::kFile;
          --pointer_;
        }
        return std::nullopt;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        return std::nullopt;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return std::nullopt;

      // Reached only with base_ set, from kNoScheme or kSpecialRelativeOrAuthority.
      case State::kRelative:
        url_.scheme = base_->scheme;
        if (is_slash(c)) {
          state_ = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          // '?' and '#' keep the base path, and the end keeps both path and query. Any other
          // character replaces the last segment: "c" against "/a/b" reads as "/a/c".
          if (!start_query_or_fragment(c) && c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state_ = State::kPath;
            --pointer_;
          }
        }
        return std::nullopt;

      case State::kRelativeSlash:
        // In special URLs, a second '/' or '\' starts an authority. A single slash keeps the base
        // authority and begins an absolute path.
        if (url_.special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          copy_authority_from_base();
          state_ = State::kPath;
          --pointer_;
        }
        return std::nullopt;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        // Consumes both slashes when present. Otherwise the character is read again, and
        // kSpecialAuthorityIgnoreSlashes skips any mix of slashes, so "http:example.com" still
        // gets a host.
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        return std::nullopt;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        return std::nullopt;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (const char b : buffer_) {
            // Only the first ':' splits the user from the password. Later colons are encoded into
            // the password, since ':' is in kUserinfoSet.
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username,
                           static_cast<unsigned char>(b), kUserinfoSet);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return UrlError::kEmptyHost;
          // Rewinds to just before the host's first character, so kHost reads it again. After an
          // '@', buffer_ holds only the host part.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kHost:
        // A ':' inside brackets belongs to an IPv6 address; outside them, it starts the port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return UrlError::kEmptyHost;
          if (auto error = set_host()) return error;
          state_ = State::kPort;
        } else if (ends_authority(c)) {
          --pointer_;
          if (url_.special() && buffer_.empty()) return UrlError::kEmptyHost;
          if (auto error = set_host()) return error;
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kPort:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer_.empty()) {
            // Digits accumulate in 32 bits and fail as soon as the value passes 65535, so a long
            // run of digits cannot overflow. Leading zeros are accepted: "0080" is 80.
            std::uint32_t number = 0;
            for (const char digit : buffer_) {
              number = number * 10 + static_cast<std::uint32_t>(digit - '0');
              if (number > 65535) return UrlError::kInvalidPortNumber;
            }
            const auto port = static_cast<std::uint16_t>(number);
            if (port == default_port(url_.scheme)) {
              url_.port.reset();
            } else {
              url_.port = port;
            }
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --pointer_;
        } else {
          return UrlError::kInvalidPortNumber;
        }
        return std::nullopt;

      case State::kFile:
        url_.scheme = "file";
        // file URLs always have a host, which stays empty unless an authority or the base sets
        // one.
        url_.host.emplace();
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          // As in kRelative, except that a reference starting with a drive letter, such as "D:/x",
          // drops the whole base path instead of only its last segment.
          if (!start_query_or_fragment(c) && c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state_ = State::kPath;
            --pointer_;
          }
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return std::nullopt;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
                is_normalized_windows_drive_letter(base_->path[0])) {
              url_.path.push_back(base_->path[0]);
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        return std::nullopt;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/" names a drive, not a host: the buffer goes on as the first segment.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host.emplace();
            state_ = State::kPathStart;
          } else {
            if (auto error = set_host()) return error;
            if (url_.host == "localhost") url_.host.emplace();
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kPathStart:
        // For special URLs the path always starts here, consuming one leading slash or backslash.
        if (url_.special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!start_query_or_fragment(c) && c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        }
        return std::nullopt;

      case State::kPath:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          // A segment ends at a separator, '?', '#' or the end. On '?' or '#' the state moves on;
          // on a slash it stays in kPath.
          end_path_segment(c);
          start_query_or_fragment(c);
        } else {
          append_encoded(buffer_, c, kPathSet);
        }
        return std::nullopt;

      case State::kOpaquePath:
        if (start_query_or_fragment(c)) return std::nullopt;
        if (c == ' ' && (remaining_starts_with('?') || remaining_starts_with('#'))) {
          // Encoded, so that it cannot end the serialization once the query and fragment are removed:
          // trailing spaces do not survive reparsing.
          *url_.opaque_path += "%20";
        } else if (c != kEof) {
          append_encoded(*url_.opaque_path, c, kC0ControlSet);
        }
        return std::nullopt;

      case State::kQuery:
        // The query is buffered and encoded as a whole at '#' or the end, with '\'' also encoded
        // for special schemes.
        if (c == '#' || c == kEof) {
          append_encoded(*url_.query, buffer_, url_.special() ? kSpecialQuerySet : kQuerySet);
          buffer_.clear();
          if (c == '#') {
            url_.fragment.emplace();
            state_ = State::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kFragment:
        // Each fragment byte is encoded as it is read.
        if (c != kEof) append_encoded(*url_.fragment, c, kFragmentSet);
        return std::nullopt;
    }
    return std::nullopt;
  }

  // '?' starts the query and '#' the fragment, in every state that reads a path.
  bool start_query_or_fragment(int c) {
    // For any other character, nothing changes and false is returned, which callers use to decide
    // whether a path follows.
    if (c == '?') {
      url_.query.emplace();
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::kFragment;
    } else {
      return false;
    }
    return true;
  }

  // Username, password, host and port always come from the base together. Path and query are
  // copied separately by the callers that need them.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::optional<UrlError> set_host() {
    // Non-special schemes get opaque hosts. buffer_ is cleared only on success, since an error
    // ends the parse.
    auto host = parse_host(buffer_, !url_.special());
    if (auto* error = std::get_if<UrlError>(&host)) return *error;
    url_.host = std::move(std::get<std::string>(host));
    buffer_.clear();
    return std::nullopt;
  }

  void end_path_segment(int c) {
    const bool slash = is_slash(c);
    // ".." drops the last segment. Before '?', '#' or the end, an empty segment is added so the
    // path still ends in '/': "/a/b/.." gives ["a", ""], written "/a/".
    if (is_double_dot_segment(buffer_)) {
      shorten_path(url_);
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_)) {
      // "." adds nothing, except the trailing empty segment when no slash follows.
      if (!slash) url_.path.emplace_back();
    } else {
      // Only as the first segment of a file URL is "C|" normalized to "C:".
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(std::move(buffer_));
    }
    buffer_.clear();
  }

  // Owned, cleaned copy of the input. pointer_ indexes it, and may briefly be -1 or one behind
  // before run increments it.
  const std::string input_;
  const Url* const base_;
  Url url_;
  State state_ = State::kSchemeStart;
  // Shared by the states that collect text. Most clear it when they hand over, but kFileHost
  // passes a drive letter on to kPath in it.
  std::string buffer_;
  std::ptrdiff_t pointer_ = 0;
  // at_sign_seen_ and password_token_seen_ carry across every '@' in one authority;
  // inside_brackets_ tracks '[' ... ']' within kHost.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

// Returns the fixed message for each UrlError. The messages are constants, so the returned view
// stays valid.
std::string_view error_text(UrlError error) {
  switch (error) {
    case UrlError::kEmptyHost: return kEmptyHost;
    case UrlError::kInvalidInternationalDomainName: return kInvalidDomainName;
    case UrlError::kInvalidPortNumber: return kInvalidPort;
    case UrlError::kInvalidIpv4Address: return kInvalidIpv4;
    case UrlError::kInvalidIpv6Address: return kInvalidIpv6;
    case UrlError::kInvalidDomainCharacter: return kInvalidDomainCharacter;
    case UrlError::kRelativeUrlWithoutBase: return kRelativeWithoutBase;
    case UrlError::kRelativeUrlWithCannotBeABaseBase: return kRelativeWithOpaqueBase;
  }
  return kRelativeWithoutBase;
}

bool Url::special() const { return is_special_scheme(scheme); }

// Builds a fresh Parser for each call. base may be null, and then only absolute URLs parse.
UrlParse parse_url(std::string_view input, const Url* base) { return Parser(input, base).run(); }

std::string serialize(const Url& url) {
  std::string out = url.scheme + ':';
  // Only a URL with a host, even an empty one, gets "//". A password alone still writes ':' and
  // '@' after the empty username.
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ':' + url.password;
      out += '@';
    }
    out += *url.host;
    if (url.port) out += ':' + std::to_string(*url.port);
  }
  if (url.opaque_path) {
    out += *url.opaque_path;
  } else {
    // Without a host, a path starting with an empty segment would read back as an authority.
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    // Each segment gets a leading '/', so ["a", ""] is written "/a/".
    for (const auto& segment : url.path) out += '/' + segment;
  }
  // A query or fragment that is present but empty still writes its '?' or '#'.
  if (url.query) out += '?' + *url.query;
  if (url.fragment) out += '#' + *url.fragment;
  return out;
}

// Bytes other than letters, digits and *-._ become %HH, and space becomes '+': "a b&c" gives
// "a+b%26c". Non-ASCII bytes are encoded one by one.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += '+';
    } else if (is_alpha(byte) || is_digit(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      append_percent_encoded(out, byte);
    }
  }
  return out;
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  // Creates the query if there is none. '&' separates pairs only when the query already has text,
  // so an empty "?" gets no leading '&'.
  std::string& query = url.query ? *url.query : url.query.emplace();
  if (!query.empty()) query += '&';
  query += form_urlencode(name);
  query += '=';
  query += form_urlencode(value);
}

}  // namespace vantor::text
