// Finds a multipart delimiter (CR LF "--" and the boundary) in the bytes of a form, in time linear
// in their length and mostly well below it. A window whose last byte occurs in the delimiter only
// where CR does (at its start), or nowhere, moves on by the delimiter's length less one without
// looking at anything else, so that content of CR or zero bytes costs a step per window; any other
// window moves on as far as its last byte allows (Horspool's rule), and then up to the next CR,
// with which every delimiter begins. Pure, so that its steps can be counted in tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::server::http::body::multipart {

class DelimiterSearch {
 public:
  // `delimiter` begins with CR and is at least two bytes long. A boundary holds no CR (header
  // values cannot), so CR begins the delimiter only, which keeps the search linear: the bytes a
  // failed comparison matched hold no CR, so no later comparison looks at them again.
  explicit DelimiterSearch(std::string delimiter);

  // The offset of the first whole delimiter in `text`, or npos.
  std::size_t find(std::string_view text);

  const std::string& delimiter() const { return delimiter_; }
  // The windows looked at and the bytes compared one by one in all searches so far: read by tests
  // to see that a search moves on by the delimiter's length where it can.
  std::uint64_t steps() const { return steps_; }

 private:
  std::string delimiter_;
  // For each byte, the last place before the delimiter's end where it occurs, 0 for none but at
  // the start; the delimiter's last byte has the end itself.
  std::array<std::uint32_t, 256> place_{};
  // How far a window moves on whose last byte is the delimiter's but that is none.
  std::size_t after_last_byte_ = 1;
  std::uint64_t steps_ = 0;
};

}  // namespace vantor::server::http::body::multipart
