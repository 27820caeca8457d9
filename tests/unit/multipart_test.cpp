/*
 * Tests a streaming multipart/form-data reader, its delimiter search, and the choice of boundary
 * from a Content-Type header. A Recorder consumer turns the reader's callbacks into text events.
 * read_in_pieces feeds a body in fixed-size slices and then calls finish, so one table of bodies
 * can be checked whole and also cut in several ways. Other tests bound what the reader holds back
 * or keeps in memory, and count its search steps on worst-case inputs. The last tests check
 * form_boundary's results and refusals, and the status and text that refusal_for gives each error.
 */
#include "server/http/body/media_type.h"
#include "server/http/body/delimiter_search.h"
#include "server/http/body/multipart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vantor::server::http::body::multipart {
namespace {

// Records what the reader reports, one line per event.
class Recorder final : public Consumer {
 public:
  bool part_begin(const PartHead& head) override {
    std::string line = "begin " + head.name;
    line += " filename=" + head.filename.value_or("<none>");
    line += " type=" + head.content_type.value_or("<none>");
    events.push_back(line);
    return true;
  }
  // If the last event is already a data line, the bytes are appended to it. For example, pieces
  // "he" and "llo" give the single event "data hello", the same as one piece "hello".
  bool part_data(std::string_view bytes) override {
    // Runs of content are joined: how the reader cuts them depends on how it was fed.
    if (events.empty() || !events.back().starts_with("data ")) events.emplace_back("data ");
    events.back() += bytes;
    return true;
  }
  // Each part closes with its own "end" event, so the events of two parts stay apart even when
  // both carry data.
  bool part_end() override {
    events.emplace_back("end");
    return true;
  }
  // Events in the order the reader reported them. After an error these may cover only part of the
  // body.
  std::vector<std::string> events;
};

// Pairs the recorded events with the first error met, which is Error::none when feeding and finish
// both succeeded.
struct Outcome {
  std::vector<std::string> events;
  Error error = Error::none;
};

// Stops feeding at the first error and calls finish only when every feed succeeded, so the
// returned error is the first one met. An empty body gives no feed, only finish. The boundary is
// always "b0und", which every body case uses.
Outcome read_in_pieces(std::string_view body, std::size_t piece) {
  Reader reader("b0und");
  Recorder recorder;
  Error error = Error::none;
  // substr clamps the last slice: a 10-byte body in pieces of 3 is fed as 3, 3, 3 and 1 bytes.
  for (std::size_t at = 0; at < body.size() && error == Error::none; at += piece) {
    error = reader.feed(body.substr(at, piece), recorder);
  }
  if (error == Error::none) error = reader.finish();
  return {recorder.events, error};
}

// A case's events are checked only when its expected error is Error::none, so failing cases list
// none.
struct BodyCase {
  const char* name;
  std::string body;
  std::vector<std::string> events;
  Error error;
};

// Lets gtest name a failing case by its name rather than print its whole body.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class MultipartBody : public testing::TestWithParam<BodyCase> {};

// The outcome does not depend on how the body is cut: whole, in two at every place, byte by byte.
TEST_P(MultipartBody, ReadsTheSameHoweverTheBodyIsCut) {
  const BodyCase& c = GetParam();
  // One more than the size keeps the piece non-zero, even for the empty body, and puts the whole
  // body in a single feed. A piece of zero would never move `at` on.
  const Outcome whole = read_in_pieces(c.body, c.body.size() + 1);
  EXPECT_EQ(whole.error, c.error);
  if (c.error == Error::none) {
    EXPECT_EQ(whole.events, c.events);
  }
  // Every cut is compared with the whole read, failing cases included. So even the events reported
  // before an error must not depend on where the body was cut.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    const Outcome cut = read_in_pieces(c.body, piece);
    EXPECT_EQ(cut.error, c.error) << "pieces of " << piece;
    EXPECT_EQ(cut.events, whole.events) << "pieces of " << piece;
  }
}

// A quoted filename holding a space and a semicolon, which must not be split into parameters.
const std::string kFilePart =
    "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b;c.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n";

// Passing cases show that preamble and epilogue are skipped, blanks after a delimiter are allowed,
// header names and values match in any case, near-delimiters stay content, filename* alone leaves
// the filename absent, and quoted escapes are undone. Failing cases map each malformed body to its
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartBody,
    testing::Values(
        BodyCase{"OnePart", kFilePart + "hello\r\n--b0und--\r\n",
                 {"begin file filename=a b;c.txt type=text/plain", "data hello", "end"}, Error::none},
        BodyCase{"PreambleAndEpilogue", "ignored\r\n" + kFilePart + "x\r\n--b0und--epilogue --b0und\r\n",
                 {"begin file filename=a b;c.txt type=text/plain", "data x", "end"}, Error::none},
        BodyCase{"EmptyContentAndTransportPadding",
                 "--b0und \t\r\ncontent-disposition: FORM-DATA; NAME=file\r\n\r\n\r\n--b0und--",
                 {"begin file filename=<none> type=<none>", "end"}, Error::none},
        BodyCase{"ContentThatLooksLikeADelimiter",
                 kFilePart + "a\r\n-b0und\r\n--b0un--b0und\n--b0und\r\n--b0und--",
                 {"begin file filename=a b;c.txt type=text/plain", "data a\r\n-b0und\r\n--b0un--b0und\n--b0und",
                  "end"},
                 Error::none},
        BodyCase{"ExtendedFileNameOnly",
                 "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''%C3%A9.txt\r\n\r\n"
                 "\r\n--b0und--",
                 {"begin file filename=<none> type=<none>", "end"}, Error::none},
        BodyCase{"QuotedEscapesAndUtf8",
                 "--b0und\r\nContent-Disposition: form-data; name=\"a\\\"b\"; filename=\"\xC3\xA9\\\\.txt\"\r\n\r\n"
                 "v\r\n--b0und--",
                 {"begin a\"b filename=\xC3\xA9\\.txt type=<none>", "data v", "end"}, Error::none},
        BodyCase{"TwoParts",
                 "--b0und\r\nContent-Disposition: form-data; name=note\r\n\r\n1\r\n" + kFilePart +
                     "2\r\n--b0und--\r\n",
                 {"begin note filename=<none> type=<none>", "data 1", "end",
                  "begin file filename=a b;c.txt type=text/plain", "data 2", "end"},
                 Error::none},
        BodyCase{"NoDisposition", "--b0und\r\nContent-Type: text/plain\r\n\r\nx\r\n--b0und--", {}, Error::no_disposition},
        BodyCase{"NoHeadersAtAll", "--b0und\r\n\r\nx\r\n--b0und--", {}, Error::no_disposition},
        BodyCase{"DispositionOfAnotherType",
                 "--b0und\r\nContent-Disposition: attachment; name=file\r\n\r\nx\r\n--b0und--", {}, Error::no_disposition},
        BodyCase{"DispositionWithoutName",
                 "--b0und\r\nContent-Disposition: form-data; filename=a\r\n\r\nx\r\n--b0und--", {}, Error::no_disposition},
        BodyCase{"NestedMultipart",
                 "--b0und\r\nContent-Disposition: form-data; name=file\r\nContent-Type: Multipart/Mixed; boundary=c\r\n"
                 "\r\nx\r\n--b0und--",
                 {}, Error::nested},
        BodyCase{"EndsBeforeTheClosingDelimiter", kFilePart + "hello\r\n--b0und", {}, Error::incomplete},
        BodyCase{"EndsInsideContent", kFilePart + "hello", {}, Error::incomplete},
        BodyCase{"EmptyBody", "", {}, Error::incomplete},
        BodyCase{"OnlyPreamble", "no delimiter here", {}, Error::incomplete},
        BodyCase{"HeaderLineWithoutColon", "--b0und\r\nContent-Disposition form-data\r\n\r\nx\r\n--b0und--", {},
                 Error::bad_part_head},
        BodyCase{"FoldedHeaderLine",
                 "--b0und\r\nContent-Disposition: form-data;\r\n name=file\r\n\r\nx\r\n--b0und--", {},
                 Error::bad_part_head},
        BodyCase{"ControlByteInHeader",
                 "--b0und\r\nContent-Disposition: form-data; name=\"fi" + std::string(1, '\0') +
                     "le\"\r\n\r\nx\r\n--b0und--", {},
                 Error::bad_part_head},
        BodyCase{"GarbageAfterDelimiter", "--b0und\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b0undXYZ", {},
                 Error::bad_part_head},
        BodyCase{"PartHeadTooLarge",
                 "--b0und\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(kPartHeadLimit, 'p') +
                     "\r\n\r\nx\r\n--b0und--",
                 {}, Error::head_too_large}),
    [](const testing::TestParamInfo<BodyCase>& param) { return std::string(param.param.name); });

// Pairs with PartHeadTooLarge: that case pads by the whole limit and fails, while a head of
// exactly the limit is still read.
TEST(MultipartReader, APartHeadOfExactlyTheLimitIsRead) {
  const std::string start = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
  // The start is 47 bytes, so the padding is kPartHeadLimit minus 51, and with its closing CRLF
  // CRLF the head is exactly the limit.
  const std::string head = start + std::string(kPartHeadLimit - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size(), kPartHeadLimit);
  EXPECT_EQ(read_in_pieces("--b0und\r\n" + head + "x\r\n--b0und--", 4096).error, Error::none);
}

// Returning false from part_data makes feed report stopped. The reader then stays stopped, so
// later feeds and finish return the same error.
TEST(MultipartReader, AConsumerThatStopsEndsTheReading) {
  class Stopper final : public Consumer {
   public:
    bool part_begin(const PartHead&) override { return true; }
    bool part_data(std::string_view) override { return false; }
    bool part_end() override { return true; }
  } stopper;
  Reader reader("b0und");
  EXPECT_EQ(reader.feed(kFilePart + "x\r\n--b0und--", stopper), Error::stopped);
  EXPECT_EQ(reader.feed("more", stopper), Error::stopped);
  EXPECT_EQ(reader.finish(), Error::stopped);
}

// Content is handed on as it arrives: only bytes that may begin a delimiter are held back.
TEST(MultipartReader, HoldsBackNoMoreThanAPossibleDelimiter) {
  // The body ends inside the content, with no delimiter after it, so only data that cannot be the
  // start of one may have been passed on.
  Reader reader("b0und");
  Recorder recorder;
  ASSERT_EQ(reader.feed(kFilePart + std::string(100'000, 'z'), recorder), Error::none);
  ASSERT_EQ(recorder.events.size(), 2u);
  // Of the 100,000 bytes, at most the 9 of "\r\n--b0und" may be held back, since only that many
  // trailing bytes could begin a delimiter.
  EXPECT_GE(recorder.events[1].size(), std::string("data ").size() + 100'000 - std::string("\r\n--b0und").size());
  // Nor does it keep the room that a large feed needed once asked to give it back.
  ASSERT_EQ(reader.feed(std::string(1'000'000, 'z'), recorder), Error::none);
  // After a million-byte feed, asking for room back must bring memory use within the amount given.
  reader.release_room(kPartHeadLimit);
  EXPECT_LE(reader.memory_use(), kPartHeadLimit);
  // A part head that is still arriving keeps its bytes.
  ASSERT_EQ(reader.feed("\r\n--b0und\r\nContent-Disposition: form-data; name=\"x\"" + std::string(8000, ' '), recorder),
            Error::none);
  // Room is asked back while an unfinished head of over 8000 bytes is buffered. The next feed must
  // still complete that head and yield part "x" with data "yes".
  reader.release_room(1024);
  ASSERT_EQ(reader.feed("\r\n\r\nyes\r\n--b0und--", recorder), Error::none);
  EXPECT_EQ(reader.finish(), Error::none);
  EXPECT_EQ(recorder.events.back(), "end");
  EXPECT_EQ(recorder.events[recorder.events.size() - 2], "data yes");
}

// The search finds what a plain search finds, in texts of the delimiter's own bytes (so that
// partial delimiters abound) and for boundaries that repeat their bytes.
TEST(DelimiterSearch, FindsTheFirstDelimiterAsAPlainSearchDoes) {
  // A fixed seed makes each failing text repeat from run to run.
  std::mt19937 rng(11);
  // Boundaries that repeat their bytes, such as "aaaaaaaa" or "d0d0d", let a failed match end in
  // bytes that begin another match.
  for (const std::string boundary : {"b0und", "a", "aaaaaaaa", "-", "--a-b", "d0d0d"}) {
    SCOPED_TRACE(boundary);
    const std::string delimiter = "\r\n--" + boundary;
    // Texts of up to 39 bytes are drawn from the delimiter's bytes plus 'x'. Half of them get a
    // whole delimiter inserted at a random place.
    const std::string alphabet = delimiter + "x";
    DelimiterSearch search(delimiter);
    for (int round = 0; round < 20'000; ++round) {
      std::string text(rng() % 40, '\0');
      for (char& c : text) c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 == 0) text.insert(rng() % (text.size() + 1), delimiter);
      // Results must agree with std::string::find, npos included when no delimiter is present.
      ASSERT_EQ(search.find(text), text.find(delimiter)) << testing::PrintToString(text);
    }
  }
}

// Reads one part of `content` (a file or not) in pieces of 64 KiB; the reader's search steps.
std::uint64_t search_steps_for(std::string_view boundary, std::string_view name, const std::string& content) {
  // A single part with filename "f", ended by the closing delimiter and CRLF.
  const std::string body = "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" +
                           std::string(name) + "\"; filename=\"f\"\r\n\r\n" + content + "\r\n--" +
                           std::string(boundary) + "--\r\n";
  Reader reader(boundary);
  Recorder recorder;
  // 64 KiB feeds, so a 4 MiB content arrives in 64 feeds plus a shorter one for the rest.
  for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
    EXPECT_EQ(reader.feed(std::string_view(body).substr(at, 64 * 1024), recorder), Error::none);
  }
  EXPECT_EQ(reader.finish(), Error::none);
  EXPECT_EQ(recorder.events.size(), 3u);
  if (recorder.events.size() == 3) {
    // EXPECT_TRUE on == keeps a failure from printing megabytes of content.
    EXPECT_TRUE(recorder.events[1] == "data " + content);
  }
  return reader.search_steps();
}

// Content that holds no delimiter costs its search one step per delimiter length at most, whatever
// bytes it holds: CR bytes, each of which may begin a delimiter, move it on by the delimiter's
// length less one, as zero bytes do; and no content makes it compare a byte twice.
TEST(MultipartReader, TheDelimiterSearchMovesOnByTheDelimitersLength) {
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  constexpr std::size_t kFeeds = kSize / (64 * 1024) + 2;  // each search begins with bytes held back
  constexpr std::size_t kHead = 256;                          // the part's head, looked through once
  const std::string long_boundary(70, 'a');
  struct Case {
    std::string_view boundary;
    char byte;
    std::uint64_t most_steps;
  };
  // The delimiter "\r\n--b0und" is 9 bytes, so moving on 8 at a time gives kSize/8 steps. The
  // 70-byte boundary makes a 74-byte delimiter, so the step is 73. For all-'a' content there is no
  // per-byte allowance at all, only the per-feed and head terms.
  const Case cases[] = {
      {"b0und", '\r', kSize / 8 + 4 * kFeeds + kHead},
      {"b0und", '\0', kSize / 8 + 4 * kFeeds + kHead},
      {long_boundary, '\r', kSize / 73 + 4 * kFeeds + kHead},
      {long_boundary, '\0', kSize / 73 + 4 * kFeeds + kHead},
      {long_boundary, 'a', 4 * kFeeds + kHead},
  };
  for (const Case& c : cases) {
    // Both names are run, so the bound holds whatever the part is called.
    for (const std::string_view name : {"file", "note"}) {
      SCOPED_TRACE(std::string(c.boundary.substr(0, 8)) + " " + std::to_string(c.byte) + " " + std::string(name));
      EXPECT_LE(search_steps_for(c.boundary, name, std::string(kSize, c.byte)), c.most_steps);
    }
  }
  // Delimiters that fail at their last byte, one after another: every byte compared once at most.
  std::string near_misses;
  while (near_misses.size() < kSize) near_misses += "\r\n--" + long_boundary.substr(1) + "b";
  // Each 74-byte run is "\r\n--" followed by 69 'a' bytes and then 'b', so it differs from the
  // delimiter only at its last byte. The bound allows one step per content byte.
  EXPECT_LE(search_steps_for(long_boundary, "file", near_misses), near_misses.size() + 4 * kFeeds + kHead);
}

// A part head that arrives a byte at a time is looked through once, not again from its start at
// every byte (which would cost the square of its length), and so are the blanks before it.
TEST(MultipartReader, APartHeadThatArrivesByteByByteIsLookedThroughOnce) {
  // The 1000 blanks after the delimiter are padding before the line break, and the head is padded
  // to 100 bytes under the limit.
  const std::string body = "--b0und" + std::string(1000, ' ') + "\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " +
                           std::string(kPartHeadLimit - 100, 'p') + "\r\n\r\nx\r\n--b0und--";
  Reader reader("b0und");
  Recorder recorder;
  for (const char c : body) ASSERT_EQ(reader.feed(std::string_view(&c, 1), recorder), Error::none);
  EXPECT_EQ(reader.finish(), Error::none);
  EXPECT_EQ(recorder.events.size(), 3u);
  // Four steps per body byte. Rescanning the head from its start at each new byte would cost about
  // half the square of its length.
  EXPECT_LE(reader.search_steps(), 4 * body.size());
}

// A Content-Type value, absent or present, with either the boundary it yields or the refusal it
// must get.
struct BoundaryCase {
  const char* name;
  std::optional<std::string> content_type;
  std::optional<std::string> boundary;  // nullopt: refused with `status` and `text`
  unsigned status = 0;
  std::string_view text{};
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class FormBoundary : public testing::TestWithParam<BoundaryCase> {};

TEST_P(FormBoundary, ComesFromTheContentType) {
  const BoundaryCase& c = GetParam();
  std::optional<std::string_view> header;
  // nullopt stands for no Content-Type header at all, which is refused differently from the empty
  // value "".
  if (c.content_type) header = *c.content_type;
  // The result holds either the boundary string or a Refusal carrying a status and a text.
  const auto result = form_boundary(header);
  if (c.boundary) {
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), *c.boundary);
  } else {
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    EXPECT_EQ(std::get<Refusal>(result).status, c.status);
    EXPECT_EQ(std::get<Refusal>(result).text, c.text);
  }
}

// Type and parameter names match in any case, a blank may come before ';', and a quoted boundary
// loses its quotes. Absent or malformed values get 400, and other media types, multipart/mixed
// included, get 415. An empty unquoted boundary counts as a bad content type, while an empty
// quoted one counts as no boundary.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormBoundary,
    testing::Values(BoundaryCase{"Plain", "multipart/form-data; boundary=abc", "abc"},
                    BoundaryCase{"CaseInsensitiveAndQuoted", "Multipart/Form-Data ; Boundary=\"a b:c\"", "a b:c"},
                    BoundaryCase{"NoContentType", std::nullopt, std::nullopt, 400, kNoContentType},
                    BoundaryCase{"EmptyContentType", "", std::nullopt, 400, kBadContentType},
                    BoundaryCase{"NoSubtype", "multipart", std::nullopt, 400, kBadContentType},
                    BoundaryCase{"EmptyBoundary", "multipart/form-data; boundary=", std::nullopt, 400, kBadContentType},
                    BoundaryCase{"MultipartMixed", "multipart/mixed; boundary=abc", std::nullopt, 415, kNotFormData},
                    BoundaryCase{"Json", "application/json", std::nullopt, 415, kNotFormData},
                    BoundaryCase{"NoBoundary", "multipart/form-data", std::nullopt, 400, kNoBoundary},
                    BoundaryCase{"OtherParameterOnly", "multipart/form-data; charset=utf-8", std::nullopt, 400, kNoBoundary},
                    BoundaryCase{"EmptyQuotedBoundary", "multipart/form-data; boundary=\"\"", std::nullopt, 400, kNoBoundary}),
    [](const testing::TestParamInfo<BoundaryCase>& param) { return std::string(param.param.name); });

// Each reader error gets its own refusal text, except head_too_large, which shares the payload
// error text and is refused with status 400.
TEST(Refusals, NameTheirStatusAndText) {
  EXPECT_EQ(refusal_for(Error::no_disposition).text, kNoDisposition);
  EXPECT_EQ(refusal_for(Error::nested).text, kNested);
  EXPECT_EQ(refusal_for(Error::incomplete).text, kIncomplete);
  EXPECT_EQ(refusal_for(Error::bad_part_head).text, kBadPartHead);
  EXPECT_EQ(refusal_for(Error::head_too_large).text, kPayloadError);
  EXPECT_EQ(refusal_for(Error::head_too_large).status, 400u);
}

}  // namespace
}  // namespace vantor::server::http::body::multipart
