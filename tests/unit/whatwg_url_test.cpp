#include "text/whatwg_url.h"

#include "text/debug_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

namespace vantor::text {
namespace {

// Either a URL's serialization or the text of the parser's error.
std::string outcome(const UrlParse& parsed) {
  if (const auto* error = std::get_if<UrlError>(&parsed)) return "error: " + std::string(error_text(*error));
  return serialize(std::get<Url>(parsed));
}

std::string error(UrlError e) { return "error: " + std::string(error_text(e)); }

struct ParseCase {
  const char* input;
  std::string expected;  // serialization, or error(...)
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << debug_quote_bytes(c.input); }

// ---- Absolute URLs ----

class AbsoluteUrl : public testing::TestWithParam<ParseCase> {};

TEST_P(AbsoluteUrl, ParsesAndSerializes) {
  const auto& c = GetParam();
  const UrlParse parsed = parse_url(c.input);
  EXPECT_EQ(outcome(parsed), c.expected);
  // A serialization reads back as the same URL.
  if (const auto* url = std::get_if<Url>(&parsed)) {
    const UrlParse again = parse_url(serialize(*url));
    ASSERT_TRUE(std::holds_alternative<Url>(again)) << outcome(again);
    EXPECT_EQ(std::get<Url>(again), *url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    SchemesAndCleanup, AbsoluteUrl,
    testing::Values(
        ParseCase{"http://example.com", "http://example.com/"},
        ParseCase{"HTTP://EXAMPLE.COM/A", "http://example.com/A"},
        ParseCase{" \x01http://example.com/ \n", "http://example.com/"},
        ParseCase{"ht\ttp://exa\nmple.com/p\rq", "http://example.com/pq"},
        ParseCase{"http:example.com/x", "http://example.com/x"},
        ParseCase{"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        ParseCase{"http:///example.com", "http://example.com/"},
        ParseCase{"mailto:Joe@Example.COM", "mailto:Joe@Example.COM"},
        ParseCase{"sc:foo bar", "sc:foo bar"},
        ParseCase{"localhost:8080", "localhost:8080"},
        ParseCase{"sc://H/a", "sc://H/a"},
        ParseCase{"sc://", "sc://"},
        ParseCase{"sc:/a/../b", "sc:/b"},
        // Without a host, a path starting with an empty segment keeps "/." so it is not an authority.
        ParseCase{"sc:/..//p", "sc:/.//p"},
        ParseCase{"sc://h/?x'", "sc://h/?x'"}));

INSTANTIATE_TEST_SUITE_P(
    PortsAndCredentials, AbsoluteUrl,
    testing::Values(
        ParseCase{"https://example.com:443/", "https://example.com/"},
        ParseCase{"http://example.com:443/", "http://example.com:443/"},
        ParseCase{"http://example.com:0080/", "http://example.com/"},
        ParseCase{"http://example.com:/", "http://example.com/"},
        ParseCase{"ws://h:80", "ws://h/"},
        ParseCase{"wss://h:443/x", "wss://h/x"},
        ParseCase{"ftp://h:21/", "ftp://h/"},
        ParseCase{"http://example.com:65535", "http://example.com:65535/"},
        ParseCase{"sc://h:80/", "sc://h:80/"},
        ParseCase{"http://user:pass@example.com:8080/p?q#f", "http://user:pass@example.com:8080/p?q#f"},
        ParseCase{"http://user:p a:ss@h", "http://user:p%20a%3Ass@h/"},
        ParseCase{"http://a@b@h/", "http://a%40b@h/"},
        ParseCase{"http://@h/", "http://h/"},
        ParseCase{"http://:@h/", "http://h/"},
        ParseCase{"http://u:@h/", "http://u@h/"},
        ParseCase{"http://:pw@h/", "http://:pw@h/"}));

INSTANTIATE_TEST_SUITE_P(
    PathsQueriesFragments, AbsoluteUrl,
    testing::Values(
        ParseCase{"http://h/a/./b/../c", "http://h/a/c"},
        ParseCase{"http://h/a/%2e%2E/c", "http://h/c"},
        ParseCase{"http://h/a/..", "http://h/"},
        ParseCase{"http://h/a/.", "http://h/a/"},
        ParseCase{"http://h/../../x", "http://h/x"},
        ParseCase{"http://h/a b/\xC3\xA4?x y'#z`", "http://h/a%20b/%C3%A4?x%20y%27#z%60"},
        ParseCase{"http://h/{}\"<>", "http://h/%7B%7D%22%3C%3E"},
        ParseCase{"http://h/#{}\"", "http://h/#{}%22"},
        ParseCase{"http://h/%zz%41", "http://h/%zz%41"},
        ParseCase{"http://h?", "http://h/?"},
        ParseCase{"http://h#", "http://h/#"},
        ParseCase{"file:///C:/x", "file:///C:/x"},
        ParseCase{"file://localhost/etc", "file:///etc"},
        ParseCase{"file:c:\\x", "file:///c:/x"},
        ParseCase{"file://C|/x", "file:///C:/x"},
        ParseCase{"FILE://H/x", "file://h/x"},
        ParseCase{"file:///C:/..", "file:///C:/"}));

INSTANTIATE_TEST_SUITE_P(
    Hosts, AbsoluteUrl,
    testing::Values(
        ParseCase{"http://0x7f.1/", "http://127.0.0.1/"},
        ParseCase{"http://0300.0250.0.1", "http://192.168.0.1/"},
        ParseCase{"http://3232235521", "http://192.168.0.1/"},
        ParseCase{"http://192.168.257", "http://192.168.1.1/"},
        ParseCase{"http://1.2.3.4./", "http://1.2.3.4/"},
        ParseCase{"http://0x/", "http://0.0.0.0/"},
        ParseCase{"http://4294967295/", "http://255.255.255.255/"},
        ParseCase{"http://%31.2.3.4", "http://1.2.3.4/"},
        ParseCase{"http://foo.1e/", "http://foo.1e/"},
        ParseCase{"http://[::1]", "http://[::1]/"},
        ParseCase{"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
        ParseCase{"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
        ParseCase{"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]/"},
        ParseCase{"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
        ParseCase{"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]/"},
        ParseCase{"http://[ABCD::]", "http://[abcd::]/"},
        ParseCase{"http://[0:1:0:0:0:0:0:0]", "http://[0:1::]/"},
        ParseCase{"http://[::]", "http://[::]/"},
        ParseCase{"http://[1:2:3:4:5:6:7::]", "http://[1:2:3:4:5:6:7:0]/"},
        ParseCase{"sc://[::1]/", "sc://[::1]/"},
        ParseCase{"http://b\xC3\xBC" "cher.example", "http://xn--bcher-kva.example/"},
        ParseCase{"http://B\xC3\x9C" "CHER.example", "http://xn--bcher-kva.example/"},
        ParseCase{"http://fa\xC3\x9F.de", "http://xn--fa-hia.de/"},
        ParseCase{"http://XN--BCHER-KVA.example", "http://xn--bcher-kva.example/"},
        ParseCase{"http://ex%41mple.com", "http://example.com/"},
        // Hyphen placement and label length are not checked in URLs.
        ParseCase{"http://-\xC3\xBC.example", "http://xn----eha.example/"},
        ParseCase{"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xBC.com",
                  "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-tih.com/"},
        ParseCase{"sc://\xC3\xBC/", "sc://%C3%BC/"},
        ParseCase{"sc://a%zz/", "sc://a%zz/"}));

INSTANTIATE_TEST_SUITE_P(
    Errors, AbsoluteUrl,
    testing::Values(
        ParseCase{"", error(UrlError::kRelativeUrlWithoutBase)},
        ParseCase{"example.com", error(UrlError::kRelativeUrlWithoutBase)},
        ParseCase{"1.2.3.4:80", error(UrlError::kRelativeUrlWithoutBase)},
        ParseCase{"/register", error(UrlError::kRelativeUrlWithoutBase)},
        ParseCase{"http://", error(UrlError::kEmptyHost)},
        ParseCase{"http://?x", error(UrlError::kEmptyHost)},
        ParseCase{"http://u@/", error(UrlError::kEmptyHost)},
        ParseCase{"http://:80/", error(UrlError::kEmptyHost)},
        ParseCase{"sc://:80/", error(UrlError::kEmptyHost)},
        ParseCase{"http://h:65536/", error(UrlError::kInvalidPortNumber)},
        ParseCase{"http://h:8a/", error(UrlError::kInvalidPortNumber)},
        ParseCase{"http://h:99999999999999999999/", error(UrlError::kInvalidPortNumber)},
        ParseCase{"sc://h:99999/", error(UrlError::kInvalidPortNumber)},
        ParseCase{"http://1.2.3.999", error(UrlError::kInvalidIpv4Address)},
        ParseCase{"http://1.2.3.4.5", error(UrlError::kInvalidIpv4Address)},
        ParseCase{"http://256.0.0.1", error(UrlError::kInvalidIpv4Address)},
        ParseCase{"http://4294967296", error(UrlError::kInvalidIpv4Address)},
        ParseCase{"http://1.2.3.08", error(UrlError::kInvalidIpv4Address)},
        ParseCase{"http://foo.09", error(UrlError::kInvalidIpv4Address)},
        ParseCase{"http://foo.0x", error(UrlError::kInvalidIpv4Address)},
        ParseCase{"http://[1::2::3]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[1:2:3:4:5:6:7:8:9]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[1:2:3:4:5:6:7:8::]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[::1", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[:1]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[::1:]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[12345::]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[::1.2.3]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[::1.2.3.04]", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://[::1]x", error(UrlError::kInvalidIpv6Address)},
        ParseCase{"http://a<b", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"http://a b", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"http://a%20b", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"http://ex%ample", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"http://a^b", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"http://a%00b", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"http://b\xC3\xBC" "cher<.example", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"file://h:80/", error(UrlError::kInvalidDomainCharacter)},
        ParseCase{"sc://a b/", error(UrlError::kInvalidDomainCharacter)},
        // A zero width joiner outside the scripts that use it; U+FFFD; bytes that are not UTF-8.
        ParseCase{"http://a\xE2\x80\x8D" "b/", error(UrlError::kInvalidInternationalDomainName)},
        ParseCase{"http://\xEF\xBF\xBD/", error(UrlError::kInvalidInternationalDomainName)},
        ParseCase{"http://%FF/", error(UrlError::kInvalidInternationalDomainName)},
        ParseCase{"http://\xFF/", error(UrlError::kInvalidInternationalDomainName)}));

// ---- Relative references ----

struct RelativeCase {
  const char* base;
  const char* input;
  std::string expected;
};

void PrintTo(const RelativeCase& c, std::ostream* os) {
  *os << debug_quote_bytes(c.input) << " against " << debug_quote_bytes(c.base);
}

class RelativeUrl : public testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeUrl, ResolvesAgainstTheBase) {
  const auto& c = GetParam();
  const UrlParse base = parse_url(c.base);
  ASSERT_TRUE(std::holds_alternative<Url>(base)) << outcome(base);
  EXPECT_EQ(outcome(parse_url(c.input, &std::get<Url>(base))), c.expected);
}

constexpr const char* kRfcBase = "http://a/b/c/d;p?q";

INSTANTIATE_TEST_SUITE_P(
    Cases, RelativeUrl,
    testing::Values(
        RelativeCase{kRfcBase, "g", "http://a/b/c/g"},
        RelativeCase{kRfcBase, "./g", "http://a/b/c/g"},
        RelativeCase{kRfcBase, "g/", "http://a/b/c/g/"},
        RelativeCase{kRfcBase, "/g", "http://a/g"},
        RelativeCase{kRfcBase, "//g", "http://g/"},
        RelativeCase{kRfcBase, "?y", "http://a/b/c/d;p?y"},
        RelativeCase{kRfcBase, "g?y", "http://a/b/c/g?y"},
        RelativeCase{kRfcBase, "#s", "http://a/b/c/d;p?q#s"},
        RelativeCase{kRfcBase, "", "http://a/b/c/d;p?q"},
        RelativeCase{kRfcBase, "?", "http://a/b/c/d;p?"},
        RelativeCase{kRfcBase, ".", "http://a/b/c/"},
        RelativeCase{kRfcBase, "..", "http://a/b/"},
        RelativeCase{kRfcBase, "../g", "http://a/b/g"},
        RelativeCase{kRfcBase, "../../../g", "http://a/g"},
        RelativeCase{kRfcBase, "g;x=1/../y", "http://a/b/c/y"},
        RelativeCase{kRfcBase, "\\\\x\\y", "http://x/y"},
        RelativeCase{kRfcBase, "http:g", "http://a/b/c/g"},
        RelativeCase{kRfcBase, "https:x", "https://x/"},
        RelativeCase{kRfcBase, "sc:x", "sc:x"},
        RelativeCase{"http://u:p@h:81/a?q#f", "/register", "http://u:p@h:81/register"},
        RelativeCase{"sc://h/a/b", "x", "sc://h/a/x"},
        RelativeCase{"sc://h/a/b", "\\x", "sc://h/a/\\x"},
        RelativeCase{"file:///C:/a/b", "/register", "file:///C:/register"},
        RelativeCase{"file:///C:/a/b", "..\\..\\..", "file:///C:/"},
        RelativeCase{"file://h/a", "x", "file://h/x"},
        RelativeCase{"sc:opaque?q", "#x", "sc:opaque?q#x"},
        RelativeCase{"sc:opaque", "/register", error(UrlError::kRelativeUrlWithCannotBeABaseBase)},
        RelativeCase{"localhost:8080", "/register", error(UrlError::kRelativeUrlWithCannotBeABaseBase)},
        RelativeCase{kRfcBase, "//", error(UrlError::kEmptyHost)},
        RelativeCase{kRfcBase, "//h:x", error(UrlError::kInvalidPortNumber)}));

// ---- The invite registration link: CONSOLE_URL + "/register", then invite=<id> ----

std::string registration_link(std::string_view console_url, std::string_view invite) {
  const UrlParse base = parse_url(console_url);
  if (const auto* e = std::get_if<UrlError>(&base)) return error(*e);
  UrlParse link = parse_url("/register", &std::get<Url>(base));
  if (const auto* e = std::get_if<UrlError>(&link)) return error(*e);
  append_query_pair(std::get<Url>(link), "invite", invite);
  return serialize(std::get<Url>(link));
}

struct LinkCase {
  const char* console_url;
  const char* invite;
  std::string expected;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << debug_quote_bytes(c.console_url) << ", " << debug_quote_bytes(c.invite);
}

class RegistrationLink : public testing::TestWithParam<LinkCase> {};

TEST_P(RegistrationLink, KeepsTheOriginAndReplacesPathQueryAndFragment) {
  const auto& c = GetParam();
  EXPECT_EQ(registration_link(c.console_url, c.invite), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationLink,
    testing::Values(
        LinkCase{"http://console.example", "abc", "http://console.example/register?invite=abc"},
        LinkCase{"https://console.example/", "abc", "https://console.example/register?invite=abc"},
        LinkCase{"https://console.example/app/page?x=1#frag", "abc",
                 "https://console.example/register?invite=abc"},
        LinkCase{"https://console.example/app/", "abc", "https://console.example/register?invite=abc"},
        LinkCase{"https://console.example:8443/app", "abc", "https://console.example:8443/register?invite=abc"},
        LinkCase{"https://console.example:443/app", "abc", "https://console.example/register?invite=abc"},
        LinkCase{"https://user:secret@console.example/", "abc",
                 "https://user:secret@console.example/register?invite=abc"},
        LinkCase{"http://B\xC3\x9C" "CHER.Example:80/x", "abc",
                 "http://xn--bcher-kva.example/register?invite=abc"},
        LinkCase{"http://[::1]:3000", "abc", "http://[::1]:3000/register?invite=abc"},
        LinkCase{"http://console.example", "a b/c", "http://console.example/register?invite=a+b%2Fc"},
        LinkCase{"http://console.example", "\xC3\xBC\xE6\x97\xA5", "http://console.example/register?invite=%C3%BC%E6%97%A5"},
        LinkCase{"http://console.example", "*-._~!'()&=+%#", "http://console.example/register?invite=*-._%7E%21%27%28%29%26%3D%2B%25%23"},
        LinkCase{"http://console.example", "", "http://console.example/register?invite="},
        LinkCase{"", "abc", error(UrlError::kRelativeUrlWithoutBase)},
        LinkCase{"console.example", "abc", error(UrlError::kRelativeUrlWithoutBase)},
        LinkCase{"/console", "abc", error(UrlError::kRelativeUrlWithoutBase)},
        LinkCase{"console.example:8080", "abc", error(UrlError::kRelativeUrlWithCannotBeABaseBase)},
        LinkCase{"http://", "abc", error(UrlError::kEmptyHost)},
        LinkCase{"http://console.example:70000", "abc", error(UrlError::kInvalidPortNumber)},
        LinkCase{"http://1.2.3.999", "abc", error(UrlError::kInvalidIpv4Address)},
        LinkCase{"http://[::1", "abc", error(UrlError::kInvalidIpv6Address)},
        LinkCase{"http://console<example", "abc", error(UrlError::kInvalidDomainCharacter)},
        LinkCase{"http://a\xE2\x80\x8D" "b", "abc", error(UrlError::kInvalidInternationalDomainName)}));

TEST(FormUrlencode, KeepsOnlyTheUnreservedFormCharacters) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string encoded = form_urlencode(all);
  std::string expected;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (c == ' ') {
      expected += '+';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '*' || c == '-' || c == '.' || c == '_') {
      expected += c;
    } else {
      expected += {'%', kHex[b >> 4], kHex[b & 0xF]};
    }
  }
  EXPECT_EQ(encoded, expected);
}

TEST(AppendQueryPair, JoinsPairsWithAmpersand) {
  auto parsed = parse_url("http://h/p?a=1");
  ASSERT_TRUE(std::holds_alternative<Url>(parsed));
  Url& url = std::get<Url>(parsed);
  append_query_pair(url, "b c", "d&e");
  EXPECT_EQ(serialize(url), "http://h/p?a=1&b+c=d%26e");
}

TEST(UrlComponents, HoldTheParsedParts) {
  const auto parsed = parse_url("https://u:p@Example.COM:8443/a/b?q=1#f");
  ASSERT_TRUE(std::holds_alternative<Url>(parsed));
  const Url& url = std::get<Url>(parsed);
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.username, "u");
  EXPECT_EQ(url.password, "p");
  EXPECT_EQ(url.host, "example.com");
  EXPECT_EQ(url.port, 8443);
  EXPECT_FALSE(url.opaque_path);
  EXPECT_EQ(url.path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(url.query, "q=1");
  EXPECT_EQ(url.fragment, "f");
}

}  // namespace
}  // namespace vantor::text
