/*
 * Checks a WebSocket upgrade request and builds the bytes of either answer. check_handshake runs
 * the field checks and, when all pass, derives the accept key with accept_key. The caller then
 * writes switching_protocols_head for an Accepted or refusal_head for a Refusal, and both heads
 * take their framing from write_head.
 */
#include "server/http/ws/ws_handshake.h"

#include "server/http/reply.h"
#include "server/http/reply_head.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace vantor::server::http::ws {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Only the haystack is lowered, and only A to Z, so `lower_needle` must already be lower case; an
// uppercase needle never matches.
bool contains_ignoring_case(std::string_view haystack, std::string_view lower_needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto it = std::search(haystack.begin(), haystack.end(), lower_needle.begin(), lower_needle.end(),
                        [&](char a, char b) { return lower(a) == b; });
  return it != haystack.end();
}

// Any field of that name whose value holds the word.
bool any_field_contains(const bhttp::fields& head, bhttp::field name, std::string_view lower_word) {
  // Every field of that name is searched, since a request may repeat Upgrade or Connection.
  auto [begin, end] = head.equal_range(name);
  return std::any_of(begin, end, [&](const auto& field) {
    return contains_ignoring_case(field.value(), lower_word);
  });
}

}  // namespace

std::variant<Accepted, Refusal> check_handshake(const bhttp::fields& head) {
  // The first failing check decides the refusal, so a request missing both Upgrade and the key is
  // refused for Upgrade.
  if (!any_field_contains(head, bhttp::field::upgrade, "websocket")) return Refusal{400, kNoUpgradeHeader};
  if (!any_field_contains(head, bhttp::field::connection, "upgrade")) return Refusal{400, kNoConnectionUpgrade};
  auto version = head.find(bhttp::field::sec_websocket_version);
  if (version == head.end()) return Refusal{400, kNoVersionHeader};
  std::string_view v = version->value();
  // Exact comparison against the first version field only, so a list such as "13, 8" is refused.
  if (v != "13" && v != "8" && v != "7") return Refusal{400, kUnsupportedVersion};
  auto key = head.find(bhttp::field::sec_websocket_key);
  if (key == head.end()) return Refusal{400, kNoKeyHeader};
  return Accepted{accept_key(key->value())};
}

std::string accept_key(std::string_view key) {
  std::string input(key);
  input += kGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // Base64 of the 20 digest bytes takes 4 * ((20 + 2) / 3) = 28 characters, plus one for the
  // terminator EVP_EncodeBlock writes; the returned length, 28, leaves that terminator out.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), digest.data(), SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

std::string switching_protocols_head(std::string_view accept) {
  Reply reply(101);
  reply.header("Upgrade", "websocket").header("Connection", "Upgrade").header("Sec-WebSocket-Accept", std::string(accept));
  std::string out;
  write_head(out, reply, HeadFraming{.keep_alive = true, .content_length = std::nullopt});
  return out;
}

std::string refusal_head(const Refusal& refusal) {
  std::string head;
  write_head(head, Reply::empty(refusal.status), HeadFraming{.keep_alive = false, .content_length = 0});
  // The same head with the refusal's own reason phrase in the status line.
  const std::size_t line_end = head.find("\r\n");
  // With status 400 and reason "No Connection upgrade" the status line becomes "HTTP/1.1 400 No
  // Connection upgrade"; everything from the first CRLF of the generated head is kept unchanged.
  std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " ";
  out += refusal.reason;
  out.append(head, line_end, std::string::npos);
  return out;
}

}  // namespace vantor::server::http::ws
