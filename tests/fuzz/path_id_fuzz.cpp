// Path segments from outside, decoded as "{id}" values: always valid UTF-8, never longer than the
// segment allows (an escape of three bytes may become U+FFFD, three bytes again).
#include "codec/utf8.h"
#include "server/http/extract/path_id_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace http = vantor::server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view segment(reinterpret_cast<const char*>(data), size);
  const std::string id = http::extract::decode_path_id(segment);
  if (!vantor::codec::is_utf8(id)) std::abort();
  if (id.size() > 3 * segment.size()) std::abort();
  return 0;
}
