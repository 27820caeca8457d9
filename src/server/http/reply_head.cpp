/*
 * Builds a reply's head as text in one caller-owned string. write_head emits the status line,
 * Content-Type, the handler's headers in order, the framing field chosen from HeadFraming and the
 * status, a per-thread cached Date line, and a Connection field when needed. Handler names and
 * values are screened so none can start a new line.
 */
#include "server/http/reply_head.h"

#include "codec/ascii.h"
#include <array>
#include <charconv>
#include <ctime>

namespace vantor::server::http {
namespace {

// A stray CR or LF would end the field early and turn the rest into a header line.
void append_value(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

void append_number(std::string& out, std::uint64_t value) {
  // 24 bytes holds the 20 digits of the largest uint64_t, so to_chars cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n", formatted once per second per thread.
std::string_view date_field() {
  // Per-thread cache: the returned view points into this thread's buffer and changes once the
  // second does.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 64> cached{};
  thread_local std::size_t cached_size = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The line is 37 bytes, within 64; strftime returns 0 when it does not fit.
    cached_size = std::strftime(cached.data(), cached.size(), "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cached_second = now;
  }
  return {cached.data(), cached_size};
}

}  // namespace

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    // Example: 418 gives the status line "HTTP/1.1 418 " followed by CRLF.
    default: return {};
  }
}

bool status_allows_body(unsigned status) {
  // Codes below 200 count as 1xx, so 0 and 99 also get no framing field.
  return !(status < 200 || status == 204 || status == 304);
}

void write_head(std::string& out, const Reply& reply, const HeadFraming& framing) {
  out += "HTTP/1.1 ";
  append_number(out, reply.status);
  out.push_back(' ');
  out += reason_phrase(reply.status);
  out += "\r\n";
  // Emitted before the handler's headers, so a handler's own Content-Type appears after it, not
  // instead of it.
  if (!reply.content_type.empty()) {
    out += "Content-Type: ";
    append_value(out, reply.content_type);
    out += "\r\n";
  }
  for (const auto& [name, value] : reply.headers) {
    // Names are written raw, unlike values, so a failing name drops the whole entry.
    if (!codec::is_token(name)) continue;
    out += name;
    out += ": ";
    append_value(out, value);
    out += "\r\n";
  }
  // Bodiless statuses get no framing field even with a length set, e.g. 204 with content_length 0.
  if (status_allows_body(reply.status)) {
    if (framing.content_length) {
      out += "Content-Length: ";
      append_number(out, *framing.content_length);
      out += "\r\n";
    } else if (!framing.until_close) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  out += date_field();
  // Keep-alive is HTTP/1.1's default, so only an HTTP/1.0 client is told so.
  if (!framing.keep_alive) {
    out += "Connection: close\r\n";
  } else if (framing.http10_client) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

}  // namespace vantor::server::http
