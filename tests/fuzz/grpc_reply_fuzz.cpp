// Feeds arbitrary HTTP/2 events of one reply (header fields, header block ends, body chunks, the
// end of the stream, a failure) to the reply reader, as the channel thread does. Any sequence must
// give messages no larger than the limit and at most one end, which is the last event; and the
// status reading must accept any header text.
#include "grpc/reply_reader.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

using namespace vantor::grpc;

constexpr std::array<std::string_view, 8> kNames = {":status",       "grpc-status",  "grpc-message",
                                                   "grpc-encoding", "content-type", "grpc-status-details-bin",
                                                   "x-other",       ":path"};

struct Input {
  const std::uint8_t* data;
  std::size_t size;

  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string_view take(std::size_t count) {
    count = std::min(count, size);
    const std::string_view taken(reinterpret_cast<const char*>(data), count);
    data += count;
    size -= count;
    return taken;
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input{data, size};
  ReplyReader reader;
  std::vector<CallEvent> events;
  while (input.size > 0) {
    switch (input.byte() % 5) {
      case 0: {
        const std::string_view name = kNames[input.byte() % kNames.size()];
        reader.on_header(name, input.take(input.byte()));
        break;
      }
      case 1: reader.on_headers_end((input.byte() & 1) != 0, events); break;
      case 2: {
        const std::size_t length = input.byte() * 256U + input.byte();
        const std::string_view chunk = input.take(length);
        reader.on_data({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()}, events);
        break;
      }
      case 3: reader.on_end_stream(events); break;
      default: reader.fail(Status(StatusCode::kUnknown, "lost"), events); break;
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (const auto* message = std::get_if<ReplyMessage>(&events[i])) {
      check(message->bytes.size() <= kMaxReplyMessageSize);
    }
    if (std::holds_alternative<ReplyEnd>(events[i])) check(i + 1 == events.size());
  }
  check(reader.finished() == (!events.empty() && std::holds_alternative<ReplyEnd>(events.back())));

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_status({{"grpc-status", std::string(text.substr(0, 3))}, {"grpc-message", std::string(text)}});
  return 0;
}
