#include "server/http/body/multipart.h"

#include "codec/ascii.h"
#include "codec/utf8.h"
#include "server/http/body/media_type.h"
#include "server/http/head_check.h"

#include <algorithm>

namespace vantor::server::http::body::multipart {
namespace {

constexpr std::string_view kCrLf = "\r\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::variant<std::string, Refusal> form_boundary(std::optional<std::string_view> content_type) {
  if (!content_type) return Refusal{400, kNoContentType};
  const std::optional<ParameterizedValue> media = parse_parameterized(*content_type, true);
  if (!media) return Refusal{400, kBadContentType};
  if (!codec::iequals(media->type, "multipart") || !codec::iequals(media->subtype, "form-data")) {
    return Refusal{415, kNotFormData};
  }
  const std::string* boundary = media->parameter("boundary");
  if (boundary == nullptr || boundary->empty()) return Refusal{400, kNoBoundary};
  return *boundary;
}

Refusal refusal_for(Error error) {
  switch (error) {
    case Error::no_disposition: return {400, kNoDisposition};
    case Error::nested: return {400, kNested};
    case Error::incomplete: return {400, kIncomplete};
    case Error::bad_part_head: return {400, kBadPartHead};
    case Error::head_too_large: return {400, kPayloadError};
    case Error::none:
    case Error::stopped: break;
  }
  return {500, {}};
}

Reader::Reader(std::string_view boundary) : search_("\r\n--" + std::string(boundary)) {
  // The first delimiter may open the body: read it as if a line break came before it.
  pending_ = kCrLf;
}

Error Reader::feed(std::string_view bytes, Consumer& consumer) {
  if (error_ != Error::none) return error_;
  if (state_ == State::epilogue) return Error::none;
  pending_.append(bytes);
  for (bool progressed = true; progressed;) {
    progressed = false;
    if (const Error error = step(consumer, progressed); error != Error::none) return fail(error);
  }
  return Error::none;
}

void Reader::release_room(std::size_t slack) {
  if (pending_.capacity() - pending_.size() > slack) pending_.shrink_to_fit();
}

Error Reader::finish() {
  if (error_ != Error::none) return error_;
  if (state_ != State::epilogue) return fail(Error::incomplete);
  return Error::none;
}

// One step of the state machine over pending_; consumed bytes are removed from its front.
Error Reader::step(Consumer& consumer, bool& progressed) {
  const std::string_view rest = pending_;
  // Bytes that may still begin a delimiter stay; everything before them is settled.
  const std::size_t delimiter_size = search_.delimiter().size();
  const std::size_t keep = delimiter_size - 1;
  switch (state_) {
    case State::preamble: {
      const std::size_t at = search_.find(rest);
      if (at == std::string_view::npos) {
        if (rest.size() > keep) pending_.erase(0, rest.size() - keep);
        return Error::none;
      }
      pending_.erase(0, at + delimiter_size);
      state_ = State::after_delimiter;
      progressed = true;
      return Error::none;
    }
    case State::after_delimiter: {
      // "--" closes the body; otherwise optional blanks and a line break open a part.
      if (rest.size() < 2) return Error::none;
      if (rest.starts_with("--")) {
        pending_.clear();
        state_ = State::epilogue;
        progressed = true;
        return Error::none;
      }
      // Blanks counted before, while they arrived, are not counted again.
      std::size_t blanks = looked_;
      while (blanks < rest.size() && is_blank(rest[blanks])) ++blanks;
      steps_ += blanks - looked_;
      looked_ = blanks;
      if (blanks > kPartHeadLimit) return Error::bad_part_head;
      if (rest.size() - blanks < 2) return Error::none;
      if (rest.substr(blanks, 2) != kCrLf) return Error::bad_part_head;
      pending_.erase(0, blanks + 2);
      looked_ = 0;
      state_ = State::head;
      progressed = true;
      return Error::none;
    }
    case State::head: {
      // The head's lines end with an empty line; a head without lines is that line alone.
      // The search goes on where the last one ended, less the bytes that may begin that line.
      std::size_t end = 0;
      const std::size_t from = looked_ > 3 ? looked_ - 3 : 0;
      if (rest.starts_with(kCrLf)) {
        end = 2;
      } else if (const std::size_t at = rest.find("\r\n\r\n", from); at != std::string_view::npos) {
        steps_ += at + 4 - from;
        end = at + 4;
      } else {
        steps_ += rest.size() - from;
        looked_ = rest.size();
        return rest.size() > kPartHeadLimit ? Error::head_too_large : Error::none;
      }
      if (end > kPartHeadLimit) return Error::head_too_large;
      if (const Error error = parse_head(rest.substr(0, end - 2), consumer); error != Error::none) return error;
      pending_.erase(0, end);
      looked_ = 0;
      state_ = State::content;
      progressed = true;
      return Error::none;
    }
    case State::content: {
      const std::size_t at = search_.find(rest);
      if (at == std::string_view::npos) {
        if (rest.size() > keep) {
          const std::size_t settled = rest.size() - keep;
          if (!consumer.part_data(rest.substr(0, settled))) return Error::stopped;
          pending_.erase(0, settled);
        }
        return Error::none;
      }
      if (at > 0 && !consumer.part_data(rest.substr(0, at))) return Error::stopped;
      if (!consumer.part_end()) return Error::stopped;
      pending_.erase(0, at + delimiter_size);
      state_ = State::after_delimiter;
      progressed = true;
      return Error::none;
    }
    case State::epilogue:
      pending_.clear();
      return Error::none;
  }
  return Error::none;
}

// `head`: the header lines, each ending with CR LF.
Error Reader::parse_head(std::string_view head, Consumer& consumer) {
  std::optional<std::string_view> disposition;
  std::optional<std::string_view> content_type;
  while (!head.empty()) {
    const std::size_t end = head.find(kCrLf);
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // Folded continuation lines are obsolete and refused, as are names that are not tokens.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !codec::is_token(line.substr(0, colon))) return Error::bad_part_head;
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_field_value(value)) return Error::bad_part_head;
    const std::string_view name = line.substr(0, colon);
    if (codec::iequals(name, "content-disposition")) {
      if (!disposition) disposition = value;
    } else if (codec::iequals(name, "content-type")) {
      if (!content_type) content_type = value;
    }
  }
  std::optional<ParameterizedValue> parsed;
  if (disposition) parsed = parse_parameterized(*disposition, false);
  if (!parsed || !codec::iequals(parsed->type, "form-data")) return Error::no_disposition;
  const std::string* name = parsed->parameter("name");
  if (name == nullptr) return Error::no_disposition;
  PartHead part{.name = *name};
  if (const std::string* filename = parsed->parameter("filename")) {
    // A file name goes on as text; bytes that are no UTF-8 text make the part malformed.
    if (!codec::is_utf8(*filename)) return Error::bad_part_head;
    part.filename = *filename;
  }
  if (content_type) {
    const std::optional<ParameterizedValue> media = parse_parameterized(*content_type, true);
    if (media && codec::iequals(media->type, "multipart")) return Error::nested;
    part.content_type = std::string(*content_type);
  }
  if (!consumer.part_begin(part)) return Error::stopped;
  return Error::none;
}

}  // namespace vantor::server::http::body::multipart
