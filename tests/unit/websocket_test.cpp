// The WebSocket frame layer: the decoder's table of frames, the encoder, the handshake checks and
// the accept key; the sender's queue against a client that stops reading, and the memory that the
// message stream holds of a frame while it arrives.
#include "server/http/ws/websocket.h"
#include "server/http/ws/ws_frame.h"
#include "server/http/ws/ws_handshake.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/fields.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

namespace vantor::server::http::ws {
namespace {

namespace asio = boost::asio;

// A client frame with explicit header bits: FIN/RSV/opcode byte, the payload masked with `key`
// unless `masked` is false, and the length in its shortest form unless `length` says otherwise.
std::string raw_frame(std::uint8_t first, std::string_view payload, bool masked = true,
                      std::optional<std::uint64_t> length = std::nullopt) {
  std::string out;
  out.push_back(static_cast<char>(first));
  const std::uint64_t size = length.value_or(payload.size());
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]) : payload[i]);
  }
  return out;
}

std::string close_body(std::uint16_t code, std::string_view reason) {
  return close_payload(CloseReason{code, std::string(reason)});
}

// Everything the decoder makes of `bytes`, frame after frame, up to the first error.
std::vector<Item> decode_all(std::string_view bytes) {
  FrameDecoder decoder;
  std::vector<Item> items;
  while (!bytes.empty()) {
    FrameDecoder::Result result = decoder.decode(bytes);
    if (!result.item) break;
    items.push_back(*result.item);
    if (result.item->kind == ItemKind::kError) break;
    bytes.remove_prefix(result.consumed);
  }
  return items;
}

struct FrameCase {
  const char* name;
  std::string bytes;
  std::vector<ItemKind> kinds;  // the items in order; an error is the last
  std::string last_payload;     // the last item's payload (for an error: a part of its text)
};

TEST(FrameDecoder, FrameTable) {
  const std::string max_payload(65'536, 'a');
  const std::vector<FrameCase> cases = {
      {"masked text", raw_frame(0x81, "hello"), {ItemKind::kText}, "hello"},
      {"unmasked text", raw_frame(0x81, "hello", false), {ItemKind::kError}, "unmasked"},
      {"binary", raw_frame(0x82, std::string("\x00\xFF", 2)), {ItemKind::kBinary}, std::string("\x00\xFF", 2)},
      {"65,536 bytes", raw_frame(0x82, max_payload), {ItemKind::kBinary}, max_payload},
      {"65,537 bytes, refused from the header", raw_frame(0x82, "", true, 65'537), {ItemKind::kError}, "65537"},
      {"64-bit length with the top bit", raw_frame(0x82, "", true, 1ULL << 63), {ItemKind::kError}, "high bit"},
      {"bad UTF-8", raw_frame(0x81, "\xC3\x28"), {ItemKind::kError}, "UTF-8"},
      {"overlong UTF-8", raw_frame(0x81, "\xC0\xAF"), {ItemKind::kError}, "UTF-8"},
      {"surrogate in UTF-8", raw_frame(0x81, "\xED\xA0\x80"), {ItemKind::kError}, "UTF-8"},
      {"four-byte UTF-8", raw_frame(0x81, "\xF0\x9F\x98\x80"), {ItemKind::kText}, "\xF0\x9F\x98\x80"},
      {"binary is not checked as UTF-8", raw_frame(0x82, "\xC3\x28"), {ItemKind::kBinary}, "\xC3\x28"},
      {"reserved opcode 3", raw_frame(0x83, ""), {ItemKind::kError}, "opcode 3"},
      {"reserved control opcode 11", raw_frame(0x8B, ""), {ItemKind::kError}, "opcode 11"},
      {"RSV1", raw_frame(0xC1, "x"), {ItemKind::kError}, "reserved bits"},
      {"RSV3", raw_frame(0x91, "x"), {ItemKind::kError}, "reserved bits"},
      {"fragmented ping", raw_frame(0x09, "x"), {ItemKind::kError}, "fragmented control"},
      {"ping of 126 bytes", raw_frame(0x89, std::string(126, 'p')), {ItemKind::kError}, "125"},
      {"ping", raw_frame(0x89, "beat"), {ItemKind::kPing}, "beat"},
      {"pong", raw_frame(0x8A, "beat"), {ItemKind::kPong}, "beat"},
      {"close without code", raw_frame(0x88, ""), {ItemKind::kClose}, ""},
      {"close with code", raw_frame(0x88, close_body(4000, "bye")), {ItemKind::kClose}, ""},
      {"close with one byte", raw_frame(0x88, "\x03"), {ItemKind::kError}, "one-byte"},
      {"close with code 1005", raw_frame(0x88, close_body(1005, "")), {ItemKind::kError}, "close code"},
      {"close reason not UTF-8", raw_frame(0x88, close_body(1000, "\xFF")), {ItemKind::kError}, "UTF-8"},
      // A fragment may end inside a character: fragments pass unchecked as continuation items.
      {"text in fragments", raw_frame(0x01, "\xF0\x9F") + raw_frame(0x00, "\x98") + raw_frame(0x80, "\x80"),
       {ItemKind::kContinuation, ItemKind::kContinuation, ItemKind::kContinuation}, "\x80"},
      {"ping between fragments", raw_frame(0x02, "a") + raw_frame(0x89, "") + raw_frame(0x80, "b"),
       {ItemKind::kContinuation, ItemKind::kPing, ItemKind::kContinuation}, "b"},
      {"continuation without a message", raw_frame(0x80, "x"), {ItemKind::kError}, "without a message"},
      {"new message inside a fragmented one", raw_frame(0x01, "a") + raw_frame(0x81, "b"),
       {ItemKind::kContinuation, ItemKind::kError}, "inside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Item> items = decode_all(c.bytes);
    std::vector<ItemKind> kinds;
    for (const auto& item : items) kinds.push_back(item.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (items.empty()) continue;
    if (items.back().kind == ItemKind::kError) {
      EXPECT_NE(items.back().payload.find(c.last_payload), std::string::npos) << items.back().payload;
    } else {
      EXPECT_EQ(items.back().payload, c.last_payload);
    }
  }
}

TEST(FrameDecoder, CloseCarriesItsCodeAndDescription) {
  const std::vector<Item> with = decode_all(raw_frame(0x88, close_body(4000, "going")));
  ASSERT_EQ(with.size(), 1u);
  ASSERT_TRUE(with[0].close.has_value());
  EXPECT_EQ(with[0].close->code, 4000);
  EXPECT_EQ(with[0].close->description, "going");
  const std::vector<Item> without = decode_all(raw_frame(0x88, ""));
  ASSERT_EQ(without.size(), 1u);
  EXPECT_FALSE(without[0].close.has_value());
}

TEST(FrameDecoder, AsksForNoMoreThanTheFrameNeedsAndNeverBeyondTheLimit) {
  FrameDecoder decoder;
  const std::string frame = raw_frame(0x82, std::string(300, 'x'));
  EXPECT_EQ(decoder.decode(frame.substr(0, 1)).needed, 2u);
  EXPECT_EQ(decoder.decode(frame.substr(0, 2)).needed, 8u);  // extended length and mask key
  EXPECT_EQ(decoder.decode(frame.substr(0, 8)).needed, frame.size());
  EXPECT_FALSE(decoder.decode(frame.substr(0, frame.size() - 1)).item.has_value());
  FrameDecoder::Result whole = decoder.decode(frame + "next");
  ASSERT_TRUE(whole.item.has_value());
  EXPECT_EQ(whole.consumed, frame.size());
  // The largest frame needs kMaxHeader + kMaxPayload at most.
  const std::string largest = raw_frame(0x82, "", true, kMaxPayload);
  EXPECT_EQ(FrameDecoder().decode(largest).needed, 2 + 8 + 4 + kMaxPayload);
}

// Fragments say where they stand in their message, and whether it is text.
TEST(FrameDecoder, FragmentsTellTheirMessageKindAndPlace) {
  const std::vector<Item> text = decode_all(raw_frame(0x01, "a") + raw_frame(0x89, "") + raw_frame(0x00, "b") +
                                            raw_frame(0x80, "c") + raw_frame(0x02, "d") + raw_frame(0x80, "e"));
  ASSERT_EQ(text.size(), 6u);
  struct Place {
    bool text, first, last;
  };
  const std::vector<std::pair<std::size_t, Place>> expected = {
      {0, {true, true, false}}, {2, {true, false, false}}, {3, {true, false, true}},
      {4, {false, true, false}}, {5, {false, false, true}}};
  for (const auto& [index, place] : expected) {
    SCOPED_TRACE(index);
    EXPECT_EQ(text[index].kind, ItemKind::kContinuation);
    EXPECT_EQ(text[index].fragment.text, place.text);
    EXPECT_EQ(text[index].fragment.first, place.first);
    EXPECT_EQ(text[index].fragment.last, place.last);
  }
}

// Limited, a fragmented text message brings at most the payload limit in all: the fragment that
// would take it further is refused from its header, with the close code 1009; binary messages and
// unlimited decoders are not held to it.
TEST(FrameDecoder, ALimitedTextMessageIsRefusedFromTheHeaderOfTheFragmentThatOutgrowsIt) {
  const std::string first = raw_frame(0x01, std::string(40'000, 'a'));
  const std::string fitting = raw_frame(0x80, std::string(kMaxPayload - 40'000, 'b'));
  // The header alone of a fragment one byte longer: no payload has come.
  const std::string outgrowing_header = raw_frame(0x80, "", true, kMaxPayload - 40'000 + 1).substr(0, 8);

  // A decoder that has read `opening`, limited or not.
  auto after = [](std::string_view opening, bool limited) {
    FrameDecoder decoder;
    decoder.limit_text_messages(limited);
    EXPECT_TRUE(decoder.decode(opening).item.has_value());
    return decoder;
  };
  FrameDecoder::Result refused = after(first, true).decode(outgrowing_header);
  ASSERT_TRUE(refused.item.has_value());
  EXPECT_EQ(refused.item->kind, ItemKind::kError);
  ASSERT_TRUE(refused.item->close.has_value());
  EXPECT_EQ(refused.item->close->code, kMessageTooBig);

  FrameDecoder::Result last = after(first, true).decode(fitting);
  ASSERT_TRUE(last.item.has_value());
  EXPECT_EQ(last.item->kind, ItemKind::kContinuation);
  EXPECT_TRUE(last.item->fragment.last);

  // Waiting for the payload:
  EXPECT_FALSE(after(raw_frame(0x02, std::string(40'000, 'a')), true).decode(outgrowing_header).item.has_value());
  EXPECT_FALSE(after(first, false).decode(outgrowing_header).item.has_value());
}

TEST(FrameEncoder, ServerFramesAreUnmaskedAndReadBackInEveryLengthForm) {
  for (std::size_t size : {0UL, 125UL, 126UL, 65'535UL, 65'536UL}) {
    SCOPED_TRACE(size);
    const std::string payload(size, 'z');
    std::string frame;
    encode_frame(frame, Opcode::kBinary, payload);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x82);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0);
    FrameDecoder client(Role::kClient);
    FrameDecoder::Result result = client.decode(frame);
    ASSERT_TRUE(result.item.has_value());
    EXPECT_EQ(result.item->kind, ItemKind::kBinary);
    EXPECT_EQ(result.item->payload, payload);
    EXPECT_EQ(result.consumed, frame.size());
  }
  std::string masked;
  encode_frame(masked, Opcode::kText, "hi", 0x01020304);
  FrameDecoder server;
  ASSERT_TRUE(server.decode(masked).item.has_value());
  EXPECT_EQ(server.decode(masked).item->payload, "hi");
}

TEST(Handshake, AcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

struct HandshakeCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string_view refusal;  // empty: accepted
};

TEST(Handshake, ChecksInOrderWithTheirReasons) {
  using F = std::vector<std::pair<std::string, std::string>>;
  const F good = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](std::string_view name) {
    F fields;
    for (const auto& f : good) if (f.first != name) fields.push_back(f);
    return fields;
  };
  auto with = [&](std::string_view name, std::string value) {
    F fields = without(name);
    fields.emplace_back(std::string(name), std::move(value));
    return fields;
  };
  const std::vector<HandshakeCase> cases = {
      {"all present", good, ""},
      {"nothing at all", {}, kNoUpgradeHeader},
      {"no upgrade", without("Upgrade"), kNoUpgradeHeader},
      {"upgrade to another protocol", with("Upgrade", "h2c"), kNoUpgradeHeader},
      {"upgrade in odd case inside a list", with("Upgrade", "foo, WebSocket"), ""},
      {"upgrade word inside another word", with("Upgrade", "xwebsockets"), ""},
      {"no connection", without("Connection"), kNoConnectionUpgrade},
      {"connection keep-alive only", with("Connection", "keep-alive"), kNoConnectionUpgrade},
      {"connection list in capitals", with("Connection", "keep-alive, UPGRADE"), ""},
      {"no version", without("Sec-WebSocket-Version"), kNoVersionHeader},
      {"version 12", with("Sec-WebSocket-Version", "12"), kUnsupportedVersion},
      {"version 8", with("Sec-WebSocket-Version", "8"), ""},
      {"version 7", with("Sec-WebSocket-Version", "7"), ""},
      {"no key", without("Sec-WebSocket-Key"), kNoKeyHeader},
      {"no connection and no version: the first check speaks", without("Connection"), kNoConnectionUpgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::beast::http::fields head;
    for (const auto& [name, value] : c.fields) head.insert(name, value);
    auto checked = check_handshake(head);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<Accepted>(checked));
      EXPECT_EQ(std::get<Accepted>(checked).accept_key, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(checked));
      EXPECT_EQ(std::get<Refusal>(checked).status, 400u);
      EXPECT_EQ(std::get<Refusal>(checked).reason, c.refusal);
    }
  }
}

TEST(Handshake, RefusalHeadHasTheReasonAndNoBody) {
  const std::string head = refusal_head(Refusal{400, kNoConnectionUpgrade});
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 No Connection upgrade\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 0\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  const std::string accepted = switching_protocols_head("abc=");
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << accepted;
  EXPECT_NE(accepted.find("Upgrade: websocket\r\n"), std::string::npos);
  EXPECT_NE(accepted.find("Connection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(accepted.find("Sec-WebSocket-Accept: abc=\r\n"), std::string::npos);
  EXPECT_EQ(accepted.find("Content-Length"), std::string::npos);
}

// A client that never reads: the sender's queue fills, the writes stop making progress, and the
// write time limit ends the connection; the waiting send then fails instead of hanging.
TEST(Sender, ClientThatNeverReadsEndsTheConnectionAfterTheWriteTimeLimit) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  server.set_option(asio::socket_base::send_buffer_size(4096));

  Options options;
  options.write_timeout = std::chrono::milliseconds(200);
  WebSocket socket = open_websocket(std::move(server), {}, options);
  auto sent = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::pair<int, Item>> {
        int accepted = 0;
        const std::string message(60'000, 'm');
        for (;;) {
          const bool queued = co_await socket.sender.text(message);
          if (!queued) break;
          ++accepted;
        }
        // The reading half learns of the end too: the relay leaves as on a protocol error.
        Item item = co_await socket.messages.next();
        co_return std::pair{accepted, item};
      },
      asio::use_future);
  std::thread runner([&] { io.run(); });
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  runner.join();
  auto [accepted, item] = sent.get();
  EXPECT_GE(accepted, 32);  // the queue held its 32 before the sends began to wait
  EXPECT_TRUE(item.kind == ItemKind::kError || item.kind == ItemKind::kEnd);
}

// A client socket and the server's message stream on the other end, whose frame bytes draw on
// `budget`, with `pending` handed over as bytes the client sent with its upgrade; next() runs on a
// thread of its own.
class StreamOnBudget {
 public:
  explicit StreamOnBudget(std::size_t budget, std::string_view pending = {})
      : budget_(budget), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), client_(io_) {
    client_.connect(acceptor_.local_endpoint());
    socket_.emplace(open_websocket(acceptor_.accept(), pending, {}, nullptr, &budget_));
    handed_over_ = budget_.in_use();
    item_ = asio::co_spawn(
        io_, [this]() -> asio::awaitable<Item> { co_return co_await socket_->messages.next(); }, asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
  }
  ~StreamOnBudget() {
    client_.close();
    runner_.join();
  }

  void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
  // The client sends nothing more: the server reads the end of the stream.
  void stop_sending() { client_.shutdown(asio::ip::tcp::socket::shutdown_send); }
  // Waits (at most 10 s) until the budget's use satisfies `done`.
  bool budget_reaches(const std::function<bool(std::uint64_t)>& done) const {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      if (done(budget_.in_use())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done(budget_.in_use());
  }
  std::uint64_t in_use() const { return budget_.in_use(); }
  // What the handed-over bytes took of the budget.
  std::uint64_t handed_over() const { return handed_over_; }
  std::future<Item>& item() { return item_; }

 private:
  memory::BodyBudget budget_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket client_;
  std::optional<WebSocket> socket_;
  std::future<Item> item_;
  std::thread runner_;
  std::uint64_t handed_over_ = 0;
};

// A frame's buffer grows with the bytes received, never ahead of them to the announced length:
// after the 14 bytes of a header announcing 64 KiB it holds a first block of about 512 bytes,
// after 20 KB at most twice that; all of it counts against the budget, and once the frame is read
// nothing is held.
TEST(MessageStream, FrameBytesAreHeldAsTheyArriveAndCountAgainstTheBudget) {
  const std::string frame = raw_frame(0x81, std::string(kMaxPayload, 'p'));
  ASSERT_EQ(frame.size(), kMaxHeader + kMaxPayload);
  StreamOnBudget stream(1024 * 1024);

  stream.send(std::string_view(frame).substr(0, kMaxHeader));
  ASSERT_TRUE(stream.budget_reaches([](std::uint64_t used) { return used > 0; }));
  EXPECT_LT(stream.in_use(), 1024u);

  constexpr std::size_t kSent = kMaxHeader + 20'000;
  stream.send(std::string_view(frame).substr(kMaxHeader, kSent - kMaxHeader));
  ASSERT_TRUE(stream.budget_reaches([](std::uint64_t used) { return used >= kSent; })) << stream.in_use();
  EXPECT_LE(stream.in_use(), 2 * kSent + 32);  // and the allocator's rounding

  stream.send(std::string_view(frame).substr(kSent));
  ASSERT_EQ(stream.item().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Item item = stream.item().get();
  EXPECT_EQ(item.kind, ItemKind::kText);
  EXPECT_EQ(item.payload.size(), kMaxPayload);
  EXPECT_EQ(stream.in_use(), 0u);
}

// A frame the budget has no room for ends the stream with the budget's error, never holding more
// than the budget, and what was held of it is given back.
TEST(MessageStream, FrameBeyondTheBudgetEndsTheStream) {
  StreamOnBudget stream(32 * 1024);
  stream.send(raw_frame(0x82, std::string(40'000, 'b')));
  ASSERT_EQ(stream.item().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Item item = stream.item().get();
  EXPECT_EQ(item.kind, ItemKind::kError);
  EXPECT_EQ(item.payload, memory::kNoMemoryForPayload);
  EXPECT_EQ(stream.in_use(), 0u);
}

// A connection closed inside a frame ends the stream, and what was held of the frame goes.
TEST(MessageStream, AConnectionClosedInsideAFrameHoldsNothing) {
  StreamOnBudget stream(1024 * 1024);
  const std::string frame = raw_frame(0x81, std::string(1'000, 'p'));
  stream.send(std::string_view(frame).substr(0, 500));
  ASSERT_TRUE(stream.budget_reaches([](std::uint64_t used) { return used > 0; }));
  stream.stop_sending();
  ASSERT_EQ(stream.item().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Item item = stream.item().get();
  EXPECT_EQ(item.kind, ItemKind::kError);
  EXPECT_EQ(item.payload, "connection closed inside a frame");
  EXPECT_EQ(stream.in_use(), 0u);
}

struct HandedOverCase {
  const char* name;
  std::size_t budget;
  std::string pending;  // handed over with the upgrade
  std::string rest;     // sent by the client afterwards
  ItemKind kind;
  std::string payload;
};

// The bytes handed over with the upgrade are held like those of any frame: they count against the
// budget while they are held, a frame begun among them grows on as any other, and when the budget
// has no room for them the stream ends with its error instead of reading on uncounted.
TEST(MessageStream, HandedOverBytesDrawOnTheBudgetLikeAnyOthers) {
  const std::string long_text(5'000, 't');
  const std::string long_frame = raw_frame(0x81, long_text);
  const std::vector<HandedOverCase> cases = {
      {"a whole frame", 1024 * 1024, raw_frame(0x81, "token"), "", ItemKind::kText, "token"},
      {"a frame begun, longer than the first block", 1024 * 1024, long_frame.substr(0, 700), long_frame.substr(700),
       ItemKind::kText, long_text},
      {"no room for them", 256, raw_frame(0x81, std::string(300, 'x')), "", ItemKind::kError,
       std::string(memory::kNoMemoryForPayload)},
  };
  for (const HandedOverCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamOnBudget stream(c.budget, c.pending);
    if (c.kind != ItemKind::kError) {
      EXPECT_GE(stream.handed_over(), c.pending.size());
    }
    if (!c.rest.empty()) stream.send(c.rest);
    ASSERT_EQ(stream.item().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Item item = stream.item().get();
    EXPECT_EQ(item.kind, c.kind);
    EXPECT_EQ(item.payload, c.payload);
    EXPECT_EQ(stream.in_use(), 0u);
  }
}

// The server's end of a WebSocket whose frame bytes draw on a budget, with the client's socket:
// next() runs on the server's thread, the client is the test's.
class ServerEnd {
 public:
  explicit ServerEnd(std::size_t budget = 1024 * 1024, std::shared_ptr<ServerPlace> place = nullptr,
                     const MinimumRate& held_rate = {})
      : budget_(budget), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}), client_(io_) {
    client_.connect(acceptor_.local_endpoint());
    socket_.emplace(open_websocket(acceptor_.accept(), {}, {}, std::move(place), &budget_, held_rate, &holders_));
    runner_ = std::thread([this] { io_.run(); });
  }
  ~ServerEnd() {
    run([this] { socket_.reset(); });
    client_.close();
    work_.reset();
    runner_.join();
  }

  // Runs `step` on the server's thread and waits for it.
  void run(std::function<void()> step) {
    std::promise<void> done;
    asio::post(io_, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::future<Item> next() {
    return asio::co_spawn(
        io_, [this]() -> asio::awaitable<Item> { co_return co_await socket_->messages.next(); }, asio::use_future);
  }
  std::future<bool> text(std::string message) {
    return asio::co_spawn(
        io_,
        [this, message]() -> asio::awaitable<bool> {
          asio::awaitable<bool> sending = socket_->sender.text(message);  // made first: see docs/development.md
          co_return co_await std::move(sending);
        },
        asio::use_future);
  }
  void join_text_messages(bool on) {
    run([this, on] { socket_->messages.join_text_messages(on); });
  }

  void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }
  // The server's next frame; an item of kind end when the connection ended (or nothing came for 5 s).
  Item receive() {
    for (;;) {
      FrameDecoder::Result decoded = decoder_.decode(in_);
      if (decoded.item) {
        in_.erase(0, decoded.consumed);
        return *decoded.item;
      }
      pollfd readable{client_.native_handle(), POLLIN, 0};
      if (::poll(&readable, 1, 5000) <= 0) return make_item(ItemKind::kEnd, "nothing for 5 s");
      char chunk[4096];
      boost::system::error_code ec;
      const std::size_t n = client_.read_some(asio::buffer(chunk), ec);
      if (ec) return make_item(ItemKind::kEnd, ec.message());
      in_.append(chunk, n);
    }
  }
  std::uint64_t in_use() const { return budget_.in_use(); }
  // Makes what waits among the server's holders give way, as for a body that has come whole when
  // the budget is full: room for the whole budget is made, and given back at once. How many gave
  // way.
  std::size_t give_way() {
    std::size_t gave = 0;
    run([this, &gave] {
      const memory::Asker whole{true, 0, {}};
      const auto limit = static_cast<std::size_t>(budget_.limit());
      const memory::MadeRoom made = holders_.make_room(budget_, limit, whole, memory::Holder::Clock::now());
      if (made.taken) budget_.give_back(limit);
      gave = made.gave_way;
    });
    return gave;
  }

 private:
  memory::BodyBudget budget_;
  memory::Holders holders_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket client_;
  std::optional<WebSocket> socket_;
  std::thread runner_;
  FrameDecoder decoder_{Role::kClient};
  std::string in_;
};

Item item_of(std::future<Item> pending) {
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return pending.get();
}

// Joined, a text message sent in fragments comes whole once its last fragment is in: a character
// split between fragments is whole again, control frames between them come first, and what was
// held of it counts against the budget until then.
TEST(MessageStream, JoinsATextMessageSentInFragments) {
  ServerEnd end;
  end.join_text_messages(true);
  const std::string padding(1000, 'p');
  end.send(raw_frame(0x01, "{\"a\":\"" + padding + "\xC3") + raw_frame(0x89, "between"));
  const Item ping = item_of(end.next());
  EXPECT_EQ(ping.kind, ItemKind::kPing);
  EXPECT_EQ(ping.payload, "between");
  EXPECT_GT(end.in_use(), 0u);  // the first fragment is held
  end.send(raw_frame(0x00, "\xA9\"") + raw_frame(0x80, "}"));
  const Item text = item_of(end.next());
  EXPECT_EQ(text.kind, ItemKind::kText);
  EXPECT_EQ(text.payload, "{\"a\":\"" + padding + "\xC3\xA9\"}");
  EXPECT_EQ(end.in_use(), 0u);
  // Binary messages are not joined.
  end.send(raw_frame(0x02, "x") + raw_frame(0x80, "y"));
  EXPECT_EQ(item_of(end.next()).kind, ItemKind::kContinuation);
  EXPECT_EQ(item_of(end.next()).kind, ItemKind::kContinuation);
  // Nor are text messages once joining is off.
  end.join_text_messages(false);
  end.send(raw_frame(0x01, "x") + raw_frame(0x80, "y"));
  EXPECT_EQ(item_of(end.next()).kind, ItemKind::kContinuation);
  EXPECT_EQ(item_of(end.next()).kind, ItemKind::kContinuation);
}

struct JoinedCase {
  const char* name;
  std::vector<std::string> fragments;
  std::size_t budget;
  ItemKind kind;
  std::string payload;                  // a text's whole payload, or a part of an error's text
  std::optional<std::uint16_t> closed;  // the code of the server's Close, when it sends one
  std::string after = {};               // bytes the client sends right after the message
};

// A joined message is held to the limit of one frame (65,536 bytes), as a whole, and to the body
// budget: past the limit the connection closes with 1009 (message too big); a message that is no
// UTF-8 as a whole is a protocol error as such a frame is; a budget without room ends the stream
// with its error. A stream that ends so holds nothing afterwards, bytes that came after the
// message included.
TEST(MessageStream, AJoinedMessageIsHeldToTheFrameLimitAndTheBudget) {
  const std::string half(kMaxPayload / 2, 'h');
  const std::vector<JoinedCase> cases = {
      {"65,536 bytes in two fragments", {half, half}, 1024 * 1024, ItemKind::kText, half + half, std::nullopt},
      {"65,537 bytes", {half, half + "!"}, 1024 * 1024, ItemKind::kError, "65536", kMessageTooBig,
       raw_frame(0x89, "after")},
      {"a fragment that is empty", {"", "x", ""}, 1024 * 1024, ItemKind::kText, "x", std::nullopt},
      {"no UTF-8 as a whole", {"\xC3", "\x28"}, 1024 * 1024, ItemKind::kError, "UTF-8", std::nullopt},
      {"no UTF-8 as a whole, a Ping after it", {"\xC3", "\x28"}, 1024 * 1024, ItemKind::kError, "UTF-8",
       std::nullopt, raw_frame(0x89, "after")},
      {"beyond the budget", {std::string(20'000, 'b'), std::string(20'000, 'b'), std::string(20'000, 'b')},
       48 * 1024, ItemKind::kError, std::string(memory::kNoMemoryForPayload), std::nullopt},
  };
  for (const JoinedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEnd end(c.budget);
    end.join_text_messages(true);
    std::string frames;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      const std::uint8_t opcode = i == 0 ? 0x01 : 0x00;
      frames += raw_frame(static_cast<std::uint8_t>((i + 1 == c.fragments.size() ? 0x80 : 0x00) | opcode), c.fragments[i]);
    }
    std::future<Item> pending = end.next();
    end.send(frames + c.after);
    const Item item = item_of(std::move(pending));
    EXPECT_EQ(item.kind, c.kind);
    if (c.kind == ItemKind::kText) {
      EXPECT_EQ(item.payload, c.payload);
    } else {
      EXPECT_NE(item.payload.find(c.payload), std::string::npos) << item.payload;
    }
    EXPECT_EQ(end.in_use(), 0u);
    if (c.closed) {
      const Item close = end.receive();
      ASSERT_EQ(close.kind, ItemKind::kClose);
      ASSERT_TRUE(close.close.has_value());
      EXPECT_EQ(close.close->code, *c.closed);
    }
  }
}

// What the server asks of a connection when it begins a graceful stop, kept for the test to give.
class RecordedPlace final : public ServerPlace {
 public:
  void on_stop(std::function<void()> stopping) override { stopping_ = std::move(stopping); }
  void idle(std::function<bool()>) override {}
  void busy() override {}
  void stop() {
    if (auto stopping = std::exchange(stopping_, nullptr)) stopping();
  }

 private:
  std::function<void()> stopping_;
};

// A graceful stop of the server sends a Close with 1001 (going away), after the frames queued
// before it; nothing is sent after it, and the client's frames are still read: its answer among
// them.
struct PaceCase {
  const char* name;
  std::string bytes;  // what the client sends: `burst` of them at once, then `step` every 100 ms
  std::size_t burst;
  std::size_t step;
};

// What a WebSocket holds while it waits for the rest of a frame, or of a message being joined, is
// among its worker's holders: once it holds more than a window of its pace (a burst, and then
// nothing), giving way to a body that has come whole, the stream ends as below the pace and gives
// its budget back. With nothing held, nothing waits among them.
TEST(MessageStream, WhatIsHeldGivesWayAsBelowThePace) {
  // A window of 200 ms, whose pace is known from 40 ms on; the pace never ends it here.
  const MinimumRate pace{1000, std::chrono::seconds(60), std::chrono::milliseconds(200)};
  std::string fragments = raw_frame(0x01, std::string(20'000, 'a'));
  const std::size_t first = fragments.size();
  fragments += raw_frame(0x80, "c");
  const std::string frame = raw_frame(0x81, std::string(kMaxPayload, 'f'));
  const std::pair<const char*, std::string> held[] = {
      {"a frame begun", frame.substr(0, 20'000)},
      {"a message's first fragment", fragments.substr(0, first)},
  };
  for (const auto& [what, bytes] : held) {
    SCOPED_TRACE(what);
    ServerEnd end(1024 * 1024, nullptr, pace);
    end.join_text_messages(true);
    std::future<Item> pending = end.next();
    EXPECT_EQ(end.give_way(), 0u);  // nothing held yet
    end.send(bytes);
    for (int i = 0; i < 50 && end.in_use() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(end.in_use(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest is awaited
    EXPECT_EQ(end.give_way(), 1u);
    const Item item = item_of(std::move(pending));
    EXPECT_EQ(item.kind, ItemKind::kError);
    EXPECT_EQ(item.payload, kBelowPace);
    EXPECT_EQ(end.in_use(), 0u);
  }
}

// A frame is weighed as a body is: while what it holds stands for no more than a window of its
// pace it keeps its room; once its client stops, what it holds stands for ever more of its pace,
// and it gives way. A frame of 64 KiB that comes at 100 KB/s keeps its room; stopped for most of a
// window, it gives way to a body that has come whole.
TEST(MessageStream, WhatHoldsNoMoreThanAWindowOfItsPaceKeepsItsRoom) {
  const MinimumRate pace{1000, std::chrono::seconds(60), std::chrono::seconds(1)};  // never ends it here
  const std::string frame = raw_frame(0x81, std::string(kMaxPayload, 'f'));
  ServerEnd end(1024 * 1024, nullptr, pace);
  std::future<Item> pending = end.next();
  std::size_t at = 0;
  for (int i = 0; i < 15; ++i, at += 2000) {
    end.send(std::string_view(frame).substr(at, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(end.give_way(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(end.give_way(), 1u);
  const Item item = item_of(std::move(pending));
  EXPECT_EQ(item.kind, ItemKind::kError);
  EXPECT_EQ(item.payload, kBelowPace);
  EXPECT_EQ(end.in_use(), 0u);
}

// While a frame begun or a text message being joined is held, the client must keep the pace: one
// that sends a burst and then a little now and then is ended about a window after its burst, with
// kBelowPace, and what it held is given back (before, a frame or a token message trickled in was
// held for as long as the connection or the token's wait lasted). A message that keeps the pace is
// read whole, and with nothing held nothing is asked of the client.
TEST(MessageStream, WhatIsHeldMustKeepThePace) {
  const MinimumRate pace{1000, std::chrono::milliseconds(200), std::chrono::milliseconds(500)};
  const std::string frame = raw_frame(0x81, std::string(kMaxPayload, 'f'));
  std::string fragments = raw_frame(0x01, std::string(20'000, 'a'));
  const std::size_t first = fragments.size();
  const std::size_t continuation = raw_frame(0x00, "b").size();
  for (int i = 0; i < 40; ++i) fragments += raw_frame(0x00, "b");
  fragments += raw_frame(0x80, "c");
  const PaceCase cases[] = {
      {"a frame begun, then a byte now and then", frame, 20'000, 1},
      {"a message's first fragment, then a fragment of a byte now and then", fragments, first, continuation},
      {"a message's first fragment and a fragment's frame begun", fragments, first + 3, 1},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEnd end(1024 * 1024, nullptr, pace);
    end.join_text_messages(true);
    std::future<Item> pending = end.next();
    end.send(std::string_view(c.bytes).substr(0, c.burst));
    const auto sent = std::chrono::steady_clock::now();
    // For 3 s at most: it is ended after about 0.55 s.
    for (std::size_t at = c.burst; at < c.burst + 30 * c.step && pending.wait_for(std::chrono::milliseconds(100)) !=
                                                                     std::future_status::ready;
         at += c.step) {
      end.send(std::string_view(c.bytes).substr(at, c.step));
    }
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Item item = pending.get();
    EXPECT_EQ(item.kind, ItemKind::kError);
    EXPECT_EQ(item.payload, kBelowPace);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_EQ(end.in_use(), 0u);
  }

  ServerEnd end(1024 * 1024, nullptr, pace);
  std::future<Item> pending = end.next();
  for (std::size_t at = 0; at < frame.size(); at += 4096) {
    end.send(std::string_view(frame).substr(at, 4096));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Item whole = item_of(std::move(pending));
  EXPECT_EQ(whole.kind, ItemKind::kText);
  EXPECT_EQ(whole.payload.size(), kMaxPayload);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // longer than a window, holding nothing
  end.send(raw_frame(0x89, "still here"));
  const Item ping = item_of(end.next());
  EXPECT_EQ(ping.kind, ItemKind::kPing);
  EXPECT_EQ(ping.payload, "still here");
}

TEST(Sender, AServerStopSendsAGoingAwayCloseAfterTheQueuedFrames) {
  auto place = std::make_shared<RecordedPlace>();
  ServerEnd end(1024 * 1024, place);
  EXPECT_TRUE(end.text("before").get());
  end.run([&] { place->stop(); });
  EXPECT_FALSE(end.text("after").get());
  const Item before = end.receive();
  EXPECT_EQ(before.kind, ItemKind::kText);
  EXPECT_EQ(before.payload, "before");
  const Item close = end.receive();
  ASSERT_EQ(close.kind, ItemKind::kClose);
  ASSERT_TRUE(close.close.has_value());
  EXPECT_EQ(close.close->code, kGoingAway);
  EXPECT_EQ(end.receive().kind, ItemKind::kEnd);  // the server's side is shut
  end.send(raw_frame(0x88, close_body(1001, "")));
  const Item answer = item_of(end.next());
  EXPECT_EQ(answer.kind, ItemKind::kClose);
}

}  // namespace
}  // namespace vantor::server::http::ws
