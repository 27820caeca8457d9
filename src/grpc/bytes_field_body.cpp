#include "grpc/bytes_field_body.h"

#include "codec/wire_codec.h"

#include <algorithm>
#include <cstring>

namespace vantor::grpc {

BytesFieldBody::BytesFieldBody(std::uint32_t field_number, std::uint64_t length) : length_(length) {
  constexpr std::uint64_t length_delimited = 2;
  char* end = codec::wire::put_varint(head_, (std::uint64_t{field_number} << 3) | length_delimited);
  end = codec::wire::put_varint(end, length);
  head_size_ = static_cast<std::size_t>(end - head_);
}

Result<std::size_t> BytesFieldBody::read(std::span<char> into) {
  if (head_sent_ < head_size_) {
    const std::size_t written = std::min(into.size(), head_size_ - head_sent_);
    std::memcpy(into.data(), head_ + head_sent_, written);
    head_sent_ += written;
    // The head alone is a piece of its own; the content follows on the next read.
    return written;
  }
  return read_content(into);
}

}  // namespace vantor::grpc
