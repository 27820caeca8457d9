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

struct HeadCase {
  const char* fields;  // between the request line and the empty line
  unsigned version;    // 10 or 11
  std::optional<unsigned> refusal;
};

std::optional<unsigned> check(const HeadCase& c) {
  std::string raw = std::string("POST /v1/health HTTP/1.") + (c.version == 10 ? "0" : "1") + "\r\n" +
                    c.fields + "\r\n";
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(raw), ec);
  EXPECT_TRUE(parser.is_header_done()) << raw << ": " << ec.message();
  return check_request_head(parser.get().base(), raw);
}

class HeadCheck : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadCheck, RefusesWhatTwoPeersCouldFrameDifferently) {
  const auto& c = GetParam();
  EXPECT_EQ(check(c), c.refusal) << c.fields;
}

INSTANTIATE_TEST_SUITE_P(
    Heads, HeadCheck,
    testing::Values(
        // Served as today.
        HeadCase{"Host: x\r\n", 11, std::nullopt},
        HeadCase{"Host: x\r\nContent-Length: 3\r\n", 11, std::nullopt},
        HeadCase{"Host: x\r\nTransfer-Encoding: chunked\r\n", 11, std::nullopt},
        HeadCase{"Host: x\r\nTransfer-Encoding: CHUNKED\r\n", 11, std::nullopt},
        HeadCase{"Host: x\r\nTransfer-Encoding: , chunked ,\r\n", 11, std::nullopt},
        HeadCase{"Host:\r\n", 11, std::nullopt},
        HeadCase{"", 10, std::nullopt},
        HeadCase{"Host: x\r\n", 10, std::nullopt},
        HeadCase{"Host: x\r\nX-Tab: a\tb\r\n", 11, std::nullopt},
        // The last coding is not chunked: the body's end would be guessed.
        HeadCase{"Host: x\r\nTransfer-Encoding: gzip\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: xchunked\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: \"chunked\"\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: chunked;a=b\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: chunked, identity\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding:\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: ,\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: chunked, chunked\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: g@zip, chunked\r\n", 11, 400},
        // Codings before chunked are not decoded.
        HeadCase{"Host: x\r\nTransfer-Encoding: gzip, chunked\r\n", 11, 501},
        HeadCase{"Host: x\r\nTransfer-Encoding: gzip;q=1, chunked\r\n", 11, 501},
        HeadCase{"Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 11, 501},
        // Both lengths, or chunked where it does not exist.
        HeadCase{"Host: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n", 11, 400},
        HeadCase{"Host: x\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n", 11, 400},
        HeadCase{"Transfer-Encoding: chunked\r\n", 10, 400},
        HeadCase{"Transfer-Encoding: gzip\r\n", 10, 400},
        // Folded lines, Host missing or repeated.
        HeadCase{"Host: x\r\nX-Folded: a\r\n b\r\n", 11, 400},
        HeadCase{"Host: x\r\nX-Folded: a\r\n\tb\r\n", 11, 400},
        HeadCase{"X-Folded: a\r\n b\r\n", 10, 400},
        HeadCase{"", 11, 400},
        HeadCase{"Host: x\r\nHost: y\r\n", 11, 400},
        HeadCase{"Host: x\r\nHost: x\r\n", 10, 400}));

}  // namespace
}  // namespace vantor::server::http
