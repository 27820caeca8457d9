// WebSocket frames from a client: the decoder reads whatever bytes arrive, in whatever pieces the
// socket hands them over. The first byte picks the piece size; the items must be the same as when
// the whole input is decoded at once, and every item must keep the decoder's promises, with text
// messages limited as a whole (for a reader that joins their fragments) and without.
#include "codec/utf8.h"
#include "server/http/ws/ws_frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace ws = vantor::server::http::ws;

void check(bool condition) {
  if (!condition) std::abort();
}

// Decodes `input` as a reader would: bytes arrive `piece` at a time and are appended to the
// buffer until the decoder has an item; nothing beyond what the frame needs is ever requested.
std::vector<ws::Item> decode(std::string_view input, std::size_t piece, ws::Role role, bool limited) {
  ws::FrameDecoder decoder(role);
  decoder.limit_text_messages(limited);
  std::vector<ws::Item> items;
  std::string buffer;
  std::size_t offset = 0;
  bool open = false;              // a fragmented message has begun and not ended
  std::size_t text_message = 0;   // the bytes of the open text message so far
  for (;;) {
    ws::FrameDecoder::Result result = decoder.decode(buffer);
    if (result.item) {
      const ws::Item& item = *result.item;
      check((result.consumed > 0 || item.kind == ws::ItemKind::kError) && result.consumed <= buffer.size());
      if (item.kind == ws::ItemKind::kContinuation) {
        check(item.fragment.first != open);
        if (item.fragment.first) text_message = 0;
        if (item.fragment.text) text_message += item.payload.size();
        check(!limited || text_message <= ws::kMaxPayload);
        open = !item.fragment.last;
      }
      if (item.kind == ws::ItemKind::kError && item.close) check(limited && item.close->code == ws::kMessageTooBig);
      if (item.kind == ws::ItemKind::kText) check(vantor::codec::is_utf8(item.payload));
      if (item.kind == ws::ItemKind::kClose && item.close) {
        check(ws::is_valid_close_code(item.close->code));
        check(vantor::codec::is_utf8(item.close->description));
      }
      check(item.payload.size() <= ws::kMaxPayload || item.kind == ws::ItemKind::kError);
      items.push_back(item);
      if (item.kind == ws::ItemKind::kError) break;
      buffer.erase(0, result.consumed);
      continue;
    }
    check(result.needed > buffer.size());
    check(result.needed <= ws::kMaxHeader + ws::kMaxPayload);
    if (offset == input.size()) break;
    const std::size_t take = std::min(piece, input.size() - offset);
    buffer.append(input.substr(offset, take));
    offset += take;
  }
  return items;
}

bool same(const std::vector<ws::Item>& a, const std::vector<ws::Item>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].payload != b[i].payload || a[i].close.has_value() != b[i].close.has_value()) {
      return false;
    }
    if (a[i].fragment.text != b[i].fragment.text || a[i].fragment.first != b[i].fragment.first ||
        a[i].fragment.last != b[i].fragment.last) {
      return false;
    }
    if (a[i].close && (a[i].close->code != b[i].close->code || a[i].close->description != b[i].close->description)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  for (ws::Role role : {ws::Role::kServer, ws::Role::kClient}) {
    for (bool limited : {false, true}) {
      check(same(decode(input, piece, role, limited), decode(input, input.size() + 1, role, limited)));
    }
  }
  return 0;
}
