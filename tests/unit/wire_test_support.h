// Helpers shared by the wire codec tests: hex byte strings and typed encode/decode shortcuts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantor/user/v1/user.pb.h"
#include "vantor/user/v1/user.wire.h"

namespace vantor::codec::wire {

// The well-known types' codecs live in vantor::user::v1 too, where argument-dependent lookup
// does not look for a google::protobuf argument.
using vantor::user::v1::decode;
using vantor::user::v1::encode;
using vantor::user::v1::encoded_length;

// "0A 02 61 62" -> the four bytes; blanks are ignored.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                       : throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<char>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// The bytes as upper-case hex pairs separated by blanks, for readable failures.
inline std::string to_hex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(c));
    if (!out.empty()) out.push_back(' ');
    out += pair;
  }
  return out;
}

template <typename M>
std::string encoded(const M& message) {
  std::string out;
  encode(message, out);
  return out;
}

// The decode error text of `bytes` read as an M, or "" when they decode.
template <typename M>
std::string decode_error_text(std::string_view bytes) {
  M message;
  const auto error = decode(bytes, message);
  return error ? error->text() : std::string();
}

// `bytes` decoded as an M; a test failure when they do not decode.
template <typename M>
M decoded(std::string_view bytes) {
  M message;
  if (const auto error = decode(bytes, message)) ADD_FAILURE() << error->text();
  return message;
}

}  // namespace vantor::codec::wire
