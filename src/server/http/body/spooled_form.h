// A multipart/form-data request body read whole before the handler runs, with the parts of one
// name spooled to temporary files and every other part read past: no part's content is held in
// memory. The bytes counted against the limits are those after content decoding.
#pragma once

#include "server/http/reply.h"
#include "server/http/request.h"
#include "server/http/body/temp_file.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::server::http::body {

// "An error occurred processing field: " and the part's name: a temporary file that cannot be
// created or written (500).
inline constexpr std::string_view kFieldErrorPrefix = "An error occurred processing field: ";
// The server's spool budget (bytes, files or descriptors of all uploads together) has no room for
// the form: 503, and the connection closes.
inline constexpr std::string_view kNoRoomForForm = "no room left to spool the upload, try again later";
// The body fell below its minimum rate: 408, and the connection closes.
inline constexpr std::string_view kFormTooSlow = "the upload is too slow";

struct SpooledFile {
  TempFile file;  // written; rewind() to read it
  std::optional<std::string> content_type;
  std::optional<std::string> filename;
  std::uint64_t size = 0;
};

struct FormLimits {
  // Content bytes of all spooled parts together; exactly this many are accepted.
  std::uint64_t total = 52'428'800;
  // Spooled parts per form: each holds a temporary file, and no form may hold more than a
  // hundredth of those that the server allows at once (Limits::spool_files), so that a few
  // connections cannot take them all.
  std::size_t files = 100;
  // Parts of any kind per form, the spooled ones included: each costs the reading of its head,
  // which a compressed form gets for a few bytes received.
  std::size_t parts = 1000;
};

// Reads the request's form: the Content-Type checks, then the body, each part named exactly
// `field` spooled in body order, within the server's spool budget and at no less than its
// minimum rate. The spooled parts, or the plain-text reply that refuses the form (its temporary
// files are removed by then).
boost::asio::awaitable<std::variant<std::vector<SpooledFile>, Reply>> read_spooled_form(Request& request,
                                                                                       std::string_view field,
                                                                                       FormLimits limits = {});

}  // namespace vantor::server::http::body
