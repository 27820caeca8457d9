// The JSON body extractor's pure pieces: the media types it accepts and its size refusals; and
// what a body read from a request holds of its worker's room.
#include "server/http/body/json_body.h"

#include "encoders.h"
#include "raw_request.h"
#include "resident_pages.h"
#include "server/http/memory/body_storage.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

namespace vantor::server::http::body {
namespace {

namespace asio = boost::asio;
using server::testing::resident;

TEST(JsonMediaType, SubtypeJsonOrSuffixWithWellFormedParameters) {
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"text/json", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json ;charset=\"utf-8\"", true},
      {"application/json;", true},
      {"application/json;;a=b", true},
      {"application/json; a=\"x\\\"y\"", true},
      {"", false},
      {"json", false},
      {"application/", false},
      {"/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/x-json", false},
      {"text/plain", false},
      {"application/json charset=utf-8", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; a=\"open", false},
      {"application/js\xC3\xB6n", false},
      {"application /json", false},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(http::body::is_json_media_type(text), json) << text;
}

TEST(JsonBodyTexts, SizeRefusals) {
  EXPECT_EQ(http::body::declared_length_too_large(2097153),
            "JSON payload (2097153 bytes) is larger than allowed (limit: 2097152 bytes).");
  EXPECT_EQ(http::body::payload_exceeded_limit(), "JSON payload has exceeded limit (2097152 bytes).");
}

// A JSON request read from text, its body read into the room of a worker's storage.
class BodyReading {
 public:
  BodyReading(std::string_view fields, std::string_view body)
      : raw_("POST /t HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + std::string(fields) + "\r\n" +
             std::string(body)) {
    raw_.exchange().body_storage = storage_.get();
  }

  std::variant<BodyBytes, Reply> read() {
    auto reading = asio::co_spawn(context_, read_json_body(raw_.request()), asio::use_future);
    // Only until the read ends: the storage's timer would unmap what it keeps after a while.
    while (reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) context_.run_one();
    return reading.get();
  }
  memory::BodyStorage& storage() { return *storage_; }
  // What the body holds of its budget.
  std::size_t held() { return raw_.exchange().body_lease().held(); }

 private:
  asio::io_context context_;
  std::shared_ptr<memory::BodyStorage> storage_ = std::make_shared<memory::BodyStorage>(context_);
  testing::RawRequest raw_;
};

std::size_t whole_pages(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

std::string chunked(std::string_view body) {
  std::ostringstream text;
  text << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
  return text.str();
}

std::string sized(std::string_view coding, std::string_view body) {
  return "Content-Encoding: " + std::string(coding) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
}

// A body read into a region counts there what its bytes reach, not the room it was given ahead of
// them (a read's, a decoder step's, a zstd block's of up to 128 KiB, and room grown in doublings:
// to 1 MiB for 600,000 bytes of unknown length or decoded). Read whole, it holds those pages of the
// budget, and of its document's share; given back, its region counts them as resident, so that the
// regions a worker keeps are not trimmed for pages never backed. A small body of a declared length
// holds its heap block.
TEST(JsonBody, ABodyCountsThePagesItsBytesReach) {
  const std::string document = std::string("[").append(599'998, ' ').append("]");
  const std::string gzipped = testing::gzip(document);
  const std::string zstd = testing::zstd_streamed(document);
  const struct {
    const char* name;
    std::string fields;
    std::string body;
    std::string_view read;
    bool in_region;
  } cases[] = {
      {"plain, chunked", "Transfer-Encoding: chunked\r\n", chunked(document), document, true},
      {"plain, of a declared length", "Content-Length: 600000\r\n", document, document, true},
      {"gzip", sized("gzip", gzipped), gzipped, document, true},
      {"zstd, decoded in place", sized("zstd", zstd), zstd, document, true},
      {"plain, small and declared", "Content-Length: 2\r\n", "[]", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyReading reading(c.fields, c.body);
    auto text = reading.read();
    ASSERT_TRUE(std::holds_alternative<BodyBytes>(text));
    BodyBytes& bytes = std::get<BodyBytes>(text);
    EXPECT_EQ(bytes.view(), c.read);
    EXPECT_EQ(reading.held(), c.in_region ? whole_pages(c.read.size()) : c.read.size());
    bytes.release();
    const std::size_t kept = reading.storage().kept_resident();
    EXPECT_GE(kept, c.in_region ? c.read.size() : 0);
    EXPECT_LE(kept, c.in_region ? whole_pages(c.read.size()) : 0);
  }
}

// A body refused at its limit leaves its region counting every page that may have been written: a
// zstd block that would pass the limit fails after its decoder has written into nearly all the
// room it was given.
TEST(JsonBody, ARefusedBodysRegionCountsThePagesItsDecoderWrote) {
  std::string letters;
  std::uint32_t state = 1;
  while (letters.size() < 2'200'000) {
    state = state * 1'103'515'245 + 12'345;
    letters += static_cast<char>('a' + (state >> 16) % 26);
  }
  // Two frames, the first of 1,000 bytes, so that the block that passes the limit has nearly a
  // whole block's room.
  const std::string document = "[\"" + letters + "\"]";
  const std::string zstd =
      testing::zstd_streamed(document.substr(0, 1000)) + testing::zstd_streamed(document.substr(1000));
  BodyReading reading(sized("zstd", zstd), zstd);
  auto text = reading.read();
  ASSERT_TRUE(std::holds_alternative<Reply>(text));
  EXPECT_EQ(std::get<Reply>(text).status, 413);
  const memory::BodyRegion region = reading.storage().take(kJsonBodyLimit + 1);
  EXPECT_GT(resident(region), kJsonBodyLimit - 128 * 1024);
  EXPECT_LE(resident(region), whole_pages(region.touched()));
}

}  // namespace
}  // namespace vantor::server::http::body
