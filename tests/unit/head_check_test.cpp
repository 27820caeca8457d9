// Request heads that framing or Host rules refuse, and the ones that pass unchanged.
#include "server/http/head_check.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantor::server::http {
namespace {

namespace bhttp = boost::beast::http;

// One head to check: the fields to put under a POST request line, and the refusal expected, where
// an empty optional means the head passes unchanged and a number is the status it is refused with
// (400 or 501 in the cases below).
struct HeadCase {
  const char* name;
  const char* fields;  // between the request line and the empty line
  // Any value other than 10 builds an HTTP/1.1 request line.
  unsigned version;    // 10 or 11
  // Empty when check_request_head should accept the head.
  std::optional<unsigned> refusal;
};

// Parses the head with Beast, then hands check_request_head both the parsed fields and the raw
// text, and returns its verdict.
std::optional<unsigned> check(const HeadCase& c) {
  // The trailing CRLF after the fields is the empty line that ends the head, so the parser can
  // finish it; no body bytes follow.
  std::string raw = std::string("POST /v1/health HTTP/1.") + (c.version == 10 ? "0" : "1") + "\r\n" +
                    c.fields + "\r\n";
  bhttp::request_parser<bhttp::empty_body> parser;
  // With eager off, put stops once the header is complete, so a declared Content-Length or chunked
  // coding with no body behind it does not leave the head unparsed.
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  // A head that Beast itself rejects fails here, so every case must be one Beast accepts, leaving
  // the refusal to check_request_head; the check still runs either way.
  EXPECT_TRUE(parser.is_header_done()) << raw << ": " << ec.message();
  return check_request_head(parser.get().base(), raw);
}

// gtest prints a parameter with this on failure, so only the case name appears rather than the
// struct's bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class HeadCheck : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadCheck, RefusesWhatTwoPeersCouldFrameDifferently) {
  const auto& c = GetParam();
  EXPECT_EQ(check(c), c.refusal) << c.fields;
}

// The name generator turns each case name into the test name; gtest needs these to be unique and
// made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadCheck,
    testing::Values(
        // Served as today.
        HeadCase{"Http11WithHost", "Host: x\r\n", 11, std::nullopt},
        HeadCase{"ContentLength", "Host: x\r\nContent-Length: 3\r\n", 11, std::nullopt},
        HeadCase{"Chunked", "Host: x\r\nTransfer-Encoding: chunked\r\n", 11, std::nullopt},
        HeadCase{"ChunkedInCapitals", "Host: x\r\nTransfer-Encoding: CHUNKED\r\n", 11, std::nullopt},
        HeadCase{"ChunkedAmongEmptyElements", "Host: x\r\nTransfer-Encoding: , chunked ,\r\n", 11, std::nullopt},
        HeadCase{"EmptyHost", "Host:\r\n", 11, std::nullopt},
        HeadCase{"Http10WithoutHost", "", 10, std::nullopt},
        HeadCase{"Http10WithHost", "Host: x\r\n", 10, std::nullopt},
        HeadCase{"TabInAValue", "Host: x\r\nX-Tab: a\tb\r\n", 11, std::nullopt},
        // The last coding is not chunked: the body's end would be guessed.
        HeadCase{"GzipLast", "Host: x\r\nTransfer-Encoding: gzip\r\n", 11, 400},
        HeadCase{"XChunked", "Host: x\r\nTransfer-Encoding: xchunked\r\n", 11, 400},
        HeadCase{"QuotedChunked", "Host: x\r\nTransfer-Encoding: \"chunked\"\r\n", 11, 400},
        HeadCase{"ChunkedWithAParameter", "Host: x\r\nTransfer-Encoding: chunked;a=b\r\n", 11, 400},
        HeadCase{"IdentityAfterChunked", "Host: x\r\nTransfer-Encoding: chunked, identity\r\n", 11, 400},
        HeadCase{"EmptyTransferEncoding", "Host: x\r\nTransfer-Encoding:\r\n", 11, 400},
        HeadCase{"OnlyAComma", "Host: x\r\nTransfer-Encoding: ,\r\n", 11, 400},
        HeadCase{"ChunkedTwice", "Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", 11, 400},
        HeadCase{"InvalidCodingBeforeChunked", "Host: x\r\nTransfer-Encoding: g@zip, chunked\r\n", 11, 400},
        // Codings before chunked are not decoded.
        HeadCase{"GzipThenChunked", "Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", 11, 501},
        HeadCase{"GzipWithAParameterThenChunked", "Host: x\r\nTransfer-Encoding: gzip;q=1, chunked\r\n", 11, 501},
        HeadCase{"GzipThenChunkedOnTwoLines", "Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 11, 501},
        // Both lengths, or chunked where it does not exist.
        HeadCase{"GzipAndContentLength", "Host: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n", 11, 400},
        HeadCase{"IdentityAfterChunkedAndContentLength", "Host: x\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n", 11, 400},
        HeadCase{"ChunkedInHttp10", "Transfer-Encoding: chunked\r\n", 10, 400},
        HeadCase{"GzipInHttp10", "Transfer-Encoding: gzip\r\n", 10, 400},
        // Folded lines, Host missing or repeated.
        HeadCase{"FoldedWithASpace", "Host: x\r\nX-Folded: a\r\n b\r\n", 11, 400},
        HeadCase{"FoldedWithATab", "Host: x\r\nX-Folded: a\r\n\tb\r\n", 11, 400},
        HeadCase{"FoldedInHttp10", "X-Folded: a\r\n b\r\n", 10, 400},
        HeadCase{"Http11WithoutHost", "", 11, 400},
        HeadCase{"TwoHosts", "Host: x\r\nHost: y\r\n", 11, 400},
        HeadCase{"TwoEqualHostsInHttp10", "Host: x\r\nHost: x\r\n", 10, 400}),
    [](const testing::TestParamInfo<HeadCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vantor::server::http
