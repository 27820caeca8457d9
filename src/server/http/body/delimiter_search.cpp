/*
 * Finds the first whole delimiter in a buffer with Horspool's rule on a per-byte table of last
 * places, then jumps straight to the next CR. The constructor fills that table once, and each
 * find() adds its windows and compared bytes to steps_.
 */
#include "server/http/body/delimiter_search.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vantor::server::http::body::multipart {

DelimiterSearch::DelimiterSearch(std::string delimiter) : delimiter_(std::move(delimiter)) {
  const std::size_t last = delimiter_.size() - 1;
  // Place 0 is never recorded, so a CR at the start reads as absent. For "\r\n--ab", '\n' gets 1,
  // '-' gets 3 and 'a' gets 4.
  for (std::size_t i = 1; i < last; ++i) place_[static_cast<unsigned char>(delimiter_[i])] = static_cast<std::uint32_t>(i);
  std::uint32_t& end = place_[static_cast<unsigned char>(delimiter_[last])];
  // Read before it is overwritten: the last byte's previous place, so 'b' in "\r\n--ab" (place 0)
  // moves on by 5.
  after_last_byte_ = last - end;
  end = static_cast<std::uint32_t>(last);
}

std::size_t DelimiterSearch::find(std::string_view text) {
  const std::size_t last = delimiter_.size() - 1;
  if (text.size() <= last) return std::string_view::npos;
  const std::size_t end = text.size() - 1 - last;  // the last place a delimiter may begin at
  const char* const bytes = text.data();
  std::uint64_t steps = 0;  // counted here: a store per window would cost more than the window
  std::size_t found = std::string_view::npos;
  for (std::size_t at = 0; at <= end;) {
    ++steps;
    const std::size_t place = place_[static_cast<unsigned char>(bytes[at + last])];
    if (place == 0) {
      at += last;
      continue;
    }
    if (place == last) {
      if (bytes[at] == '\r') {
        const char* from = bytes + at + 1;
        // The CR at `at` already matched, so only bytes 1 to last are compared.
        const char* mismatch = std::mismatch(from, bytes + at + last + 1, delimiter_.data() + 1).first;
        steps += static_cast<std::uint64_t>(mismatch - from);
        if (mismatch == bytes + at + last + 1) {
          found = at;
          break;
        }
      }
      at += after_last_byte_;
    } else {
      at += last - place;
    }
    // With no CR left in a possible start, no delimiter can begin there.
    if (at <= end && bytes[at] != '\r') {
      const void* cr = std::memchr(bytes + at, '\r', end + 1 - at);
      if (cr == nullptr) break;
      at = static_cast<std::size_t>(static_cast<const char*>(cr) - bytes);
    }
  }
  steps_ += steps;
  return found;
}

}  // namespace vantor::server::http::body::multipart
