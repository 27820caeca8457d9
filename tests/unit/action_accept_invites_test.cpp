// The invite acceptance action's pure pieces: the registration address of an invite.
#include "server/v1/action_accept_invites.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::server::v1 {
namespace {

// Each case gives the console URL as a C string, or null for unset, plus an invite id, and expects
// either a URL or the error's status and message.
TEST(RegistrationUrl, TheConsolesRegisterPageWithTheInvite) {
  struct Case {
    std::optional<std::string> console_url;
    std::string id;
    std::string expected;  // the URL, or "<status> <message>"
  };
  // The rows show the console's path, query and fragment dropped and /register appended to its
  // origin. Credentials and non-default ports are kept, while port 80 on http is dropped. Scheme
  // and host are lowercased, a non-ASCII host takes its xn-- form, and 0x7f.1 becomes 127.0.0.1.
  // The id is form-encoded: space becomes '+', '/', '~', '+', '&', '=' and '#' are
  // percent-encoded, and '*', '-', '.', '_' are kept.
  const Case cases[] = {
      {"https://console.example", "abc", "https://console.example/register?invite=abc"},
      {"https://console.example/", "abc", "https://console.example/register?invite=abc"},
      {"https://console.example/app/x/?q=1&r#frag", "abc", "https://console.example/register?invite=abc"},
      {"http://u:p@console.example:8443/x", "abc", "http://u:p@console.example:8443/register?invite=abc"},
      {"http://u@console.example:80", "abc", "http://u@console.example/register?invite=abc"},
      {"HTTPS://Console.EXAMPLE.", "abc", "https://console.example./register?invite=abc"},
      {"https://b\xC3\xBC" "cher.example", "abc", "https://xn--bcher-kva.example/register?invite=abc"},
      {"http://[::1]:3000", "abc", "http://[::1]:3000/register?invite=abc"},
      {"http://0x7f.1", "abc", "http://127.0.0.1/register?invite=abc"},
      {"foo://host/x", "abc", "foo://host/register?invite=abc"},
      {"https://c.example", "a b/c", "https://c.example/register?invite=a+b%2Fc"},
      {"https://c.example", "\xC3\xA9*-._~+&=#", "https://c.example/register?invite=%C3%A9*-._%7E%2B%26%3D%23"},
      {"https://c.example", "", "https://c.example/register?invite="},
      {std::nullopt, "abc", "503 environment variable not found"},
      {"c\xFF" "d", "abc", "503 environment variable was not valid unicode: \"c\\xffd\""},
      {"", "abc", "400 relative URL without a base"},
      {"console.example", "abc", "400 relative URL without a base"},
      {"/register", "abc", "400 relative URL without a base"},
      {"console.example:8080", "abc", "400 relative URL with a cannot-be-a-base base"},
      {"mailto:x@y", "abc", "400 relative URL with a cannot-be-a-base base"},
      {"https://", "abc", "400 empty host"},
      {"https://c.example:99999", "abc", "400 invalid port number"},
      {"https://1.2.3.256", "abc", "400 invalid IPv4 address"},
      {"https://[::1", "abc", "400 invalid IPv6 address"},
      {"https://a<b", "abc", "400 invalid domain character"},
      {"https://xn--a.example", "abc", "400 invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto url = action_accept_invites::registration_url(
        c.console_url ? c.console_url->c_str() : nullptr, c.id);
    const std::string got = url ? *url
                                : std::to_string(url.error().status_code()) + " " + url.error().message();
    // The console URL and id are printed on failure, so a failing row can be found.
    EXPECT_EQ(got, c.expected) << c.console_url.value_or("<unset>") << " " << c.id;
  }
}

}  // namespace
}  // namespace vantor::server::v1
