// Status reading and reply framing, fed directly with HTTP/2 events.
#include "grpc/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::grpc {
namespace {

// Only the plain decimal spelling of a known code selects that code. Leading zeros ("016", "00"),
// a sign, a space, empty text, letters, the unknown number 17 and an eleven-digit number all give
// kUnknown.
TEST(ParseStatusCode, OnlyCanonicalTextsAreCodes) {
  const struct {
    std::string_view text;
    StatusCode code;
  } cases[] = {
      {"0", StatusCode::kOk},          {"5", StatusCode::kNotFound},     {"14", StatusCode::kUnavailable},
      {"16", StatusCode::kUnauthenticated}, {"17", StatusCode::kUnknown}, {"016", StatusCode::kUnknown},
      {"00", StatusCode::kUnknown},    {"", StatusCode::kUnknown},       {"abc", StatusCode::kUnknown},
      {"+1", StatusCode::kUnknown},    {" 1", StatusCode::kUnknown},     {"99999999999", StatusCode::kUnknown},
  };
  // The text is streamed into the failure message, so a failing row names its own input.
  for (const auto& c : cases) EXPECT_EQ(parse_status_code(c.text), c.code) << c.text;
}

// Hex digits may be lower case, and the bytes of a multi-byte UTF-8 sequence come out one by one.
// A trailing "%", a cut-off "%2" and a non-hex "%zz" are copied as they are, not rejected.
TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  EXPECT_EQ(codec::percent_decode("bad%20id"), "bad id");
  EXPECT_EQ(codec::percent_decode("100%25"), "100%");
  EXPECT_EQ(codec::percent_decode("%e2%82%ac"), "\xe2\x82\xac");
  EXPECT_EQ(codec::percent_decode("50%"), "50%");
  EXPECT_EQ(codec::percent_decode("%2"), "%2");
  EXPECT_EQ(codec::percent_decode("%zz%4"), "%zz%4");
}

// The three grpc-* entries are consumed into their own fields, and every other entry stays in
// metadata. The details value is base64, so "AAEC" becomes the bytes 00 01 02.
TEST(ReadStatus, TakesCodeMessageDetailsAndKeepsOtherEntries) {
  const Status status = read_status({{"grpc-status", "5"},
                                     {"grpc-message", "no%20such%20team"},
                                     {"grpc-status-details-bin", "AAEC"},
                                     {"x-trace", "1"}});
  EXPECT_EQ(status.code, StatusCode::kNotFound);
  EXPECT_EQ(status.message, "no such team");
  // The length is given explicitly, because a bare literal would stop at its first NUL byte.
  EXPECT_EQ(status.details, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(status.metadata, (Metadata{{"x-trace", "1"}}));
}

// A decoded message that is not valid UTF-8 replaces the whole status. The sent code 3 is lost,
// and the code becomes kUnknown with a fixed message.
TEST(ReadStatus, InvalidUtf8MessageBecomesUnknown) {
  const Status status = read_status({{"grpc-status", "3"}, {"grpc-message", "bad%FFid"}});
  EXPECT_EQ(status.code, StatusCode::kUnknown);
  EXPECT_EQ(status.message, "Error deserializing status message header: invalid utf-8 sequence");
}

// "!!" is not base64, so the details come out empty while the sent code 3 (kInvalidArgument) is
// kept.
TEST(ReadStatus, UndecodableDetailsAreDropped) {
  const Status status = read_status({{"grpc-status", "3"}, {"grpc-status-details-bin", "!!"}});
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.details, "");
}

// These HTTP statuses apply when a reply carries no grpc-status. 500 is not listed specially and
// falls to kUnknown.
TEST(StatusMaps, HttpStatusAndHttp2ErrorCodes) {
  EXPECT_EQ(status_code_for_http(400), StatusCode::kInternal);
  EXPECT_EQ(status_code_for_http(401), StatusCode::kUnauthenticated);
  EXPECT_EQ(status_code_for_http(403), StatusCode::kPermissionDenied);
  EXPECT_EQ(status_code_for_http(404), StatusCode::kUnimplemented);
  for (unsigned s : {429U, 502U, 503U, 504U}) EXPECT_EQ(status_code_for_http(s), StatusCode::kUnavailable);
  EXPECT_EQ(status_code_for_http(500), StatusCode::kUnknown);

  // The position in this array is the HTTP/2 error code, from 0 to 13. For example, code 8 gives
  // kCancelled and code 11 gives kResourceExhausted.
  const StatusCode by_code[] = {
      StatusCode::kInternal,  StatusCode::kInternal,    StatusCode::kInternal,          StatusCode::kInternal,
      StatusCode::kInternal,  StatusCode::kUnknown,     StatusCode::kUnknown,           StatusCode::kUnavailable,
      StatusCode::kCancelled, StatusCode::kInternal,    StatusCode::kInternal,          StatusCode::kResourceExhausted,
      StatusCode::kPermissionDenied, StatusCode::kUnknown};
  for (std::uint32_t code = 0; code < std::size(by_code); ++code) {
    EXPECT_EQ(status_code_for_http2_error(code), by_code[code]) << code;
  }
  // Any code past the end of the table also maps to kUnknown.
  EXPECT_EQ(status_code_for_http2_error(0xff), StatusCode::kUnknown);
  // A known status gets its reason phrase; an unknown one such as 599 gets only its number.
  EXPECT_EQ(http_status_line(200), "200 OK");
  EXPECT_EQ(http_status_line(599), "599");
}

// Feeds a reader as nghttp2 would and collects its events.
struct Feed {
  ReplyReader reader;
  std::vector<CallEvent> events;

  // All pairs go in first, and only then is the block closed. end_stream marks the block as the
  // last thing on the stream.
  void headers(std::vector<std::pair<std::string, std::string>> block, bool end_stream = false) {
    for (const auto& [name, value] : block) reader.on_header(name, value);
    reader.on_headers_end(end_stream, events);
  }
  void data(std::string_view bytes) {
    // The text's chars are viewed as unsigned bytes in place, without a copy.
    reader.on_data({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, events);
  }
  // This assumes the last event is a ReplyEnd; if it is not, std::get throws, and gtest reports
  // that as a failure.
  [[nodiscard]] const Status& end() const { return std::get<ReplyEnd>(events.back()).status; }
};

// This builds a gRPC length-prefixed message: a 0 flag byte (not compressed), then the length as
// four big-endian bytes. For example, "first" becomes 00 00 00 00 05 followed by "first".
std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + std::string(payload);
}

// Each body byte arrives as its own data call, so every frame header and payload is split at every
// possible point. The empty middle message must still yield an event.
TEST(ReplyReader, MessagesSplitAcrossChunksAtEveryByte) {
  const std::string body = frame("first") + frame("") + frame("third");
  Feed feed;
  feed.headers({{":status", "200"}, {"content-type", "application/grpc"}});
  for (const char c : body) feed.data(std::string_view(&c, 1));
  feed.headers({{"grpc-status", "0"}, {"x-end", "1"}}, true);

  // The count is headers, plus three messages, plus the end.
  ASSERT_EQ(feed.events.size(), 5U);
  // ":status" is kept out of the reply's metadata.
  EXPECT_EQ(std::get<ReplyHeaders>(feed.events[0]).metadata, (Metadata{{"content-type", "application/grpc"}}));
  EXPECT_EQ(std::get<ReplyMessage>(feed.events[1]).bytes, "first");
  EXPECT_EQ(std::get<ReplyMessage>(feed.events[2]).bytes, "");
  EXPECT_EQ(std::get<ReplyMessage>(feed.events[3]).bytes, "third");
  // grpc-status stays out of the trailing metadata, and only x-end remains.
  EXPECT_TRUE(feed.end().ok());
  EXPECT_EQ(feed.end().metadata, (Metadata{{"x-end", "1"}}));
}

// Large messages, taken in pieces as HTTP/2 DATA frames bring them, come out whole whatever room
// they grow in: within their first room, past it by doubling, and in the largest room at once.
TEST(ReplyReader, LargeMessagesArriveWholeInPieces) {
  std::string body;
  std::vector<std::string> payloads;
  for (std::size_t size : {std::size_t{256} << 10, (std::size_t{256} << 10) + 1, std::size_t{1} << 20,
                           std::size_t{2} << 20, (std::size_t{2} << 20) + 1, std::size_t{kMaxReplyMessageSize}}) {
    std::string& payload = payloads.emplace_back(size, '\0');
    // The bytes depend on both index and size, so a piece placed wrongly, or bytes from a
    // neighbouring message, would not compare equal.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 131 + size) >> 5);
    body += frame(payload);
  }
  Feed feed;
  feed.headers({{":status", "200"}, {"content-type", "application/grpc"}});
  constexpr std::size_t kPiece = 16'383;  // frames do not line up with messages
  // substr clamps the last piece to whatever remains of the body.
  for (std::size_t at = 0; at < body.size(); at += kPiece) feed.data(std::string_view(body).substr(at, kPiece));
  feed.headers({{"grpc-status", "0"}}, true);

  ASSERT_EQ(feed.events.size(), payloads.size() + 2);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // The comparison uses == inside EXPECT_TRUE, so a failure prints only the size, not megabytes
    // of payload.
    EXPECT_TRUE(std::get<ReplyMessage>(feed.events[i + 1]).bytes == payloads[i]) << payloads[i].size();
  }
  EXPECT_TRUE(feed.end().ok());
}

// The 100 block is skipped without an event. The final 503 block has end_stream and no
// grpc-status, so its code comes from the HTTP status map.
TEST(ReplyReader, InformationalHeadersAreSkipped) {
  Feed feed;
  feed.headers({{":status", "100"}});
  feed.headers({{":status", "503"}}, true);
  EXPECT_EQ(feed.end().code, StatusCode::kUnavailable);
  EXPECT_EQ(feed.end().message, "grpc-status header missing, mapped from HTTP status code 503");
}

// A compressed reply ends as kUnimplemented even though it says grpc-status 0. The end metadata
// names "identity" as the only accepted encoding.
TEST(ReplyReader, CompressionIsRefusedWithTheAcceptedEncoding) {
  Feed feed;
  feed.headers({{":status", "200"}, {"grpc-encoding", "gzip"}, {"grpc-status", "0"}});
  EXPECT_EQ(feed.end().code, StatusCode::kUnimplemented);
  EXPECT_EQ(feed.end().metadata, (Metadata{{"grpc-accept-encoding", "identity"}}));
}

// The value alone is exactly the limit, and the name and the ":status" pair push the block past
// it. The message shows the limit as 65536.
TEST(ReplyReader, OversizedHeaderBlockEndsTheCall) {
  Feed feed;
  feed.headers({{":status", "200"}, {"x-big", std::string(kMaxReplyHeaderBlockSize, 'a')}});
  EXPECT_EQ(feed.end().code, StatusCode::kInternal);
  EXPECT_EQ(feed.end().message, "reply header block larger than 65536 bytes");
}

// The first block carries grpc-status, so it ends the call with a single ReplyEnd and no
// ReplyHeaders event. The later data, end of stream and failure add no event, and the first status
// (7, kPermissionDenied) stands.
TEST(ReplyReader, NothingAfterTheEnd) {
  Feed feed;
  feed.headers({{":status", "200"}, {"grpc-status", "7"}, {"grpc-message", "no"}});
  feed.data(frame("late"));
  feed.reader.on_end_stream(feed.events);
  feed.reader.fail(Status(StatusCode::kUnknown, "lost"), feed.events);
  ASSERT_EQ(feed.events.size(), 1U);
  EXPECT_EQ(feed.end().code, StatusCode::kPermissionDenied);
  EXPECT_EQ(feed.end().message, "no");
}

}  // namespace
}  // namespace vantor::grpc
