#include "server/http/body/brotli/writer.h"

#include "server/http/body/brotli/format.h"

#include <algorithm>
#include <bit>

namespace vantor::server::http::body::brotli {
namespace {

// The code of the largest base not above `length`.
template <std::size_t N>
int code_of(const std::array<LengthCode, N>& codes, std::uint32_t length) {
  int code = 0;
  while (code + 1 < static_cast<int>(N) && codes[static_cast<std::size_t>(code) + 1].base <= length) ++code;
  return code;
}

}  // namespace

Writer::Writer(int window_bits) {
  if (window_bits == 16) {
    bits(0, 1);
  } else if (window_bits > 17) {
    bits(1, 1);
    bits(static_cast<std::uint64_t>(window_bits - 17), 3);
  } else if (window_bits == 17) {
    bits(1, 7);
  } else {
    bits(1, 4);
    bits(static_cast<std::uint64_t>(window_bits - 8), 3);
  }
}

void Writer::bits(std::uint64_t value, int count) {
  // In parts of at most 32 bits, so that the pending bits (fewer than 8) and the part fit.
  for (; count > 0; count -= 32, value >>= 32) {
    const int n = std::min(count, 32);
    pending_ |= (value & ((std::uint64_t{1} << n) - 1)) << pending_bits_;
    pending_bits_ += n;
    for (; pending_bits_ >= 8; pending_bits_ -= 8, pending_ >>= 8) out_ += static_cast<char>(pending_ & 0xFF);
  }
}

void Writer::align() {
  if (pending_bits_ > 0) bits(0, 8 - pending_bits_);
}

void Writer::meta_block_length(std::size_t length) {
  const std::uint64_t value = length - 1;
  const int nibbles = value < (1 << 16) ? 4 : value < (1 << 20) ? 5 : 6;
  bits(static_cast<std::uint64_t>(nibbles - 4), 2);
  bits(value, 4 * nibbles);
}

void Writer::metadata(std::string_view bytes) {
  bits(0, 1);  // not the last meta-block
  bits(3, 2);  // no length nibbles: metadata
  bits(0, 1);  // reserved
  const std::uint64_t size = bytes.size();
  const int size_bytes = size == 0 ? 0 : std::max(1, static_cast<int>(std::bit_width(size - 1) + 7) / 8);
  bits(static_cast<std::uint64_t>(size_bytes), 2);
  if (size_bytes > 0) bits(size - 1, 8 * size_bytes);
  align();
  out_ += bytes;
}

void Writer::uncompressed(std::string_view bytes) {
  bits(0, 1);
  meta_block_length(bytes.size());
  bits(1, 1);
  align();
  out_ += bytes;
}

void Writer::compressed(std::size_t length, bool last, int direct) {
  bits(last ? 1 : 0, 1);
  if (last) bits(0, 1);  // not empty
  meta_block_length(length);
  if (!last) bits(0, 1);  // compressed
  bits(0, 3);  // one block type of literals, of commands and of distances
  bits(0, 2);  // no postfix bits
  bits(static_cast<std::uint64_t>(direct), 4);
  bits(0, 2);  // the literal context mode: the last byte's low bits
  bits(0, 2);  // one literal code, one distance code
}

void Writer::simple_code(std::initializer_list<int> symbols, int alphabet) {
  bits(1, 2);
  bits(symbols.size() - 1, 2);
  const int width = std::bit_width(static_cast<unsigned>(alphabet - 1));
  for (const int symbol : symbols) bits(static_cast<std::uint64_t>(symbol), width);
}

void Writer::uniform_code(int width) {
  bits(0, 2);  // complex, no code lengths skipped
  // One code length of the code-length code is set, so that code takes no bits: every length
  // read is `width`, until the first 2^width symbols fill the code.
  for (const std::uint8_t length : kCodeLengthOrder) {
    if (length == width) {
      bits(7, 4);
    } else {
      bits(0, 2);
    }
  }
}

void Writer::uniform_symbol(int symbol, int width) {
  bits(reversed_bits(static_cast<std::uint32_t>(symbol), width), width);
}

int Writer::command_code(int insert_code, int copy_code, bool last_distance) {
  const int first = last_distance ? 0 : kCellsWithLastDistance;
  const int end = last_distance ? kCellsWithLastDistance : static_cast<int>(kCommandCells.size());
  for (int cell = first; cell < end; ++cell) {
    const CommandCell& c = kCommandCells[static_cast<std::size_t>(cell)];
    if (c.insert == (insert_code & ~7) && c.copy == (copy_code & ~7)) {
      return cell * 64 + ((insert_code & 7) << 3) + (copy_code & 7);
    }
  }
  return -1;
}

int Writer::insert_code(std::uint32_t length) { return code_of(kInsertLengths, length); }
int Writer::copy_code(std::uint32_t length) { return code_of(kCopyLengths, length); }

void Writer::length_extra(std::uint32_t insert_length, std::uint32_t copy_length) {
  const LengthCode& insert = kInsertLengths[static_cast<std::size_t>(insert_code(insert_length))];
  bits(insert_length - insert.base, insert.extra);
  const LengthCode& copy = kCopyLengths[static_cast<std::size_t>(copy_code(copy_length))];
  bits(copy_length - copy.base, copy.extra);
}

int Writer::distance_code(std::uint32_t distance) {
  const std::uint32_t x = distance + 3;
  const int extra = std::bit_width(x) - 2;
  return kShortDistanceCodes + 2 * (extra - 1) + static_cast<int>(x >> extra & 1);
}

void Writer::distance_extra(std::uint32_t distance) {
  const std::uint32_t x = distance + 3;
  const int extra = std::bit_width(x) - 2;
  bits(x - ((2 + (x >> extra & 1)) << extra), extra);
}

void Writer::end() {
  bits(3, 2);  // the last meta-block, empty
  align();
}

std::string Writer::bytes() const {
  std::string out = out_;
  if (pending_bits_ > 0) out += static_cast<char>(pending_);
  return out;
}

}  // namespace vantor::server::http::body::brotli
