// Writes brotli streams of a few simple shapes, bit by bit: the server reads the format's static
// dictionary out of the brotli library through a stream that refers to every word of it (see
// dictionary.cpp), and tests and benchmarks build streams that no encoder writes (windows of
// any size, metadata, prefix codes of 0 bits, references to the edge of the window).
//
// Each compressed meta-block it writes has one block type of each kind and one prefix code of each
// kind. A code is simple (one to three symbols, of 0 to 2 bits) or uniform: the first 2^width
// symbols of its alphabet, each `width` bits long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantor::server::http::body::brotli {

class Writer {
 public:
  // The stream header: a window of 2^bits bytes (10 to 24).
  explicit Writer(int window_bits);

  // A meta-block of metadata (ignored by a decoder) and one of bytes stored as they are.
  void metadata(std::string_view bytes);
  void uncompressed(std::string_view bytes);

  // The header of a compressed meta-block of `length` bytes up to its prefix codes, which follow:
  // one for literals, one for commands, one for distances (with `direct` direct distance codes
  // and no postfix bits).
  void compressed(std::size_t length, bool last = false, int direct = 0);
  // A simple prefix code of the given symbols (1 to 3) of an alphabet of `alphabet` symbols.
  void simple_code(std::initializer_list<int> symbols, int alphabet);
  // A uniform prefix code of `width` bits, and one of its symbols.
  void uniform_code(int width);
  void uniform_symbol(int symbol, int width);
  // The command code for an insert and a copy length code (each 0 to 23), the distance given by a
  // distance code or the last one, and the extra bits of the lengths, written after the code.
  static int command_code(int insert_code, int copy_code, bool last_distance);
  static int insert_code(std::uint32_t length);
  static int copy_code(std::uint32_t length);
  void length_extra(std::uint32_t insert_length, std::uint32_t copy_length);
  // A distance of a meta-block without direct codes or postfix bits: its code (16 and up) and the
  // extra bits written after it.
  static int distance_code(std::uint32_t distance);
  void distance_extra(std::uint32_t distance);

  // The empty last meta-block, and the stream so far.
  void end();
  std::string bytes() const;

  void bits(std::uint64_t value, int count);
  // Zero bits up to the next byte.
  void align();

 private:
  void meta_block_length(std::size_t length);

  std::string out_;
  std::uint64_t pending_ = 0;
  int pending_bits_ = 0;
};

}  // namespace vantor::server::http::body::brotli
