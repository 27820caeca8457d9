// A request message whose one field is a bytes value that lives elsewhere (a spooled file), given
// to a client-streaming call by its encoding: the field's key, the length and then the content,
// read piece by piece. The bytes are those that the generated codec writes for a message holding
// only that field set (a oneof member is written also when it is empty).
#pragma once

#include "grpc/grpc_call.h"
#include "grpc/status.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantor::grpc {

class BytesFieldBody : public MessageBody {
 public:
  // `length`: the number of content bytes that read_content() will give.
  BytesFieldBody(std::uint32_t field_number, std::uint64_t length);

  [[nodiscard]] std::uint64_t size() const override { return head_size_ + length_; }
  Result<std::size_t> read(std::span<char> into) final;

 protected:
  // Fills the start of `into` with the next content bytes: how many (at least one while content
  // remains), or the status that fails the call.
  virtual Result<std::size_t> read_content(std::span<char> into) = 0;

 private:
  char head_[16];  // key (at most 5 bytes) and length (at most 10)
  std::size_t head_size_ = 0;
  std::size_t head_sent_ = 0;
  std::uint64_t length_;
};

}  // namespace vantor::grpc
