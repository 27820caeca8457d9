// Form bodies from outside: the multipart reader fed any bytes, cut at any places. The first byte
// picks the size of the pieces; the outcome must not depend on it, and no part may report content
// before it has begun or after it has ended.
#include "server/http/body/multipart.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vantor::server::http::body::multipart;

class Checker final : public Consumer {
 public:
  bool part_begin(const PartHead& head) override {
    if (in_part_) std::abort();
    in_part_ = true;
    events += "B" + head.name + '\0' + head.filename.value_or("-") + '\0' + head.content_type.value_or("-") + '\0';
    return true;
  }
  bool part_data(std::string_view bytes) override {
    if (!in_part_ || bytes.empty()) std::abort();
    content += bytes;
    return true;
  }
  bool part_end() override {
    if (!in_part_) std::abort();
    in_part_ = false;
    events += "E" + std::to_string(content.size());
    return true;
  }
  std::string events;
  std::string content;

 private:
  bool in_part_ = false;
};

struct Outcome {
  std::string events;
  std::string content;
  Error error;
};

Outcome read(std::string_view body, std::size_t piece) {
  Reader reader("b0und");
  Checker checker;
  Error error = Error::none;
  for (std::size_t at = 0; at < body.size() && error == Error::none; at += piece) {
    error = reader.feed(body.substr(at, piece), checker);
  }
  if (error == Error::none) error = reader.finish();
  return {checker.events, checker.content, error};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? 1 : data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = read(body, body.size() + 1);
  const Outcome cut = read(body, piece);
  if (whole.error != cut.error) std::abort();
  // Content seen before an error may differ by the bytes held back at the cut.
  if (whole.error == Error::none && (whole.events != cut.events || whole.content != cut.content)) std::abort();
  (void)form_boundary(body);
  return 0;
}
