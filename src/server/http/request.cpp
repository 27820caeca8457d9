/*
 * Implements the handler's view of a request, plus three Exchange helpers that feed it. Request
 * reads everything through its Exchange: the head comes from the Beast parser, the path and query
 * come from fields that split_target fills, and the captures come from the router. make_room asks
 * the memory holders for room for body bytes. It builds an Asker from what the exchange already
 * holds, the body's pace, and to_come's count of bytes still due. read_body and await_body pass
 * through to the body reader until the parser is done.
 */
#include "server/http/request.h"

#include "codec/ascii.h"

#include "server/http/exchange.h"

#include <algorithm>
#include <functional>

namespace vantor::server::http {

namespace beast_http = boost::beast::http;

std::string_view describe(BodyError error) {
  switch (error) {
    case BodyError::kNone: return "no error";
    case BodyError::kClosed: return "connection closed before the end of the body";
    case BodyError::kTimeout: return "timed out reading the body";
    case BodyError::kMalformed: return "malformed chunked body";
    case BodyError::kIo: return "I/O error reading the body";
    case BodyError::kTooSlow: return "the body did not arrive in time";
  }
  // Reached only for a value that is no enumerator, such as one cast from an integer.
  return "unknown error";
}

namespace {

// A text shorter than the prefix fails before substr runs.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && codec::iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Body bytes still due beyond those waiting in the reader, or kLengthUnknown under a content
// coding other than identity or without a declared length.
std::uint64_t detail::Exchange::to_come(std::size_t pending) const {
  // The parser drops the blanks around a field's value.
  const std::string_view coding = parser->get()[beast_http::field::content_encoding];
  if (!coding.empty() && !codec::iequals(coding, "identity")) return memory::kLengthUnknown;
  const std::uint64_t remaining = parser->content_length_remaining().value_or(memory::kLengthUnknown);
  if (remaining == memory::kLengthUnknown) return remaining;
  // Clamped so that waiting bytes beyond the remaining count give 0: remaining 100 with 30 pending
  // gives 70, and with 140 pending gives 0.
  return remaining - std::min<std::uint64_t>(remaining, pending);
}

bool detail::Exchange::make_room(std::size_t bytes, memory::Need need) noexcept {
  if (holders == nullptr || body_budget == nullptr || parser == nullptr) return false;
  try {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t pending = body != nullptr ? body->waiting() : 0;
    // The body has come whole when the parser has read it, or when what waits holds its rest.
    const bool whole = parser->is_done() || pending >= parser->content_length_remaining().value_or(memory::kLengthUnknown);
    // Counts the requested bytes with what this exchange already holds while waiting and what its
    // decoder holds of the budget.
    std::size_t holding = bytes;
    if (held_while_waiting != nullptr) holding += held_while_waiting->held();
    if (decoder_while_waiting != nullptr) holding += decoder_while_waiting->budget_held();
    const memory::Asker asker{need == memory::Need::kPassing || whole, holding,
                              {body_rate.asking_pace(now, pending, bytes_came), body_rate.window()}, to_come(pending)};
    return holders->make_room(*body_budget, bytes, asker, now).taken;
  } catch (...) {
    return false;  // asked from inside a decoder's C frames, perhaps: refused
  }
}

void detail::Exchange::split_target() {
  std::string_view target = parser->get().target();
  // The absolute form ("http://host/v1/health?x"), which servers must accept: what follows the
  // authority is the path and query.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_no_case(target, scheme)) {
      auto slash_or_query = target.find_first_of("/?", scheme.size());
      target = slash_or_query == std::string_view::npos ? std::string_view{}
                                                        : target.substr(slash_or_query);
      break;
    }
  }
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    path = target;
    query.reset();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

Method Request::method() const {
  switch (exchange_->parser->get().method()) {
    case beast_http::verb::get: return Method::kGet;
    case beast_http::verb::post: return Method::kPost;
    case beast_http::verb::put: return Method::kPut;
    case beast_http::verb::delete_: return Method::kDelete;
    default: return Method::kOther;
  }
}

std::string_view Request::method_name() const { return exchange_->parser->get().method_string(); }

unsigned Request::version() const { return exchange_->parser->get().version(); }

std::string_view Request::target() const { return exchange_->parser->get().target(); }

std::string_view Request::path() const { return exchange_->path; }

std::optional<std::string_view> Request::query() const { return exchange_->query; }

std::optional<std::string_view> Request::header(std::string_view name) const {
  const auto& fields = exchange_->parser->get();
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->value();
}

std::string_view Request::match_info(std::string_view name) const {
  return exchange_->captures.get(name);
}

// Counts the slashes before the capture in the matched path to find its segment, skips as many
// slashes in the raw path, and returns that segment. Example: matched "/teams/a b" has 2 slashes
// before "a b", so raw "/teams/a%20b" gives "a%20b".
std::string_view Request::raw_match_info(std::string_view name) const {
  const std::string_view capture = exchange_->captures.get(name);
  const std::string_view matched = exchange_->match_path;
  // A capture set by other means than matching (tests) is its own raw form.
  const std::less<const char*> before;
  if (before(capture.data(), matched.data()) ||
      before(matched.data() + matched.size(), capture.data() + capture.size())) {
    return capture;
  }
  const auto offset = static_cast<std::size_t>(capture.data() - matched.data());
  std::size_t segment = 0;
  for (std::size_t i = 0; i < offset; ++i) segment += matched[i] == '/' ? 1 : 0;
  std::string_view raw = exchange_->path;
  for (; segment > 0; --segment) {
    const auto slash = raw.find('/');
    // A raw path with fewer slashes than needed falls back to the decoded capture.
    if (slash == std::string_view::npos) return capture;
    raw.remove_prefix(slash + 1);
  }
  return raw.substr(0, raw.find('/'));
}

replies::ReplyRoom& Request::reply_room() const { return exchange_->reply_room; }

const void* Request::app_data_of(const std::type_info& type) const {
  return exchange_->app ? exchange_->app->find_app_data(type) : nullptr;
}

std::optional<std::uint64_t> Request::content_length() const {
  auto length = exchange_->parser->content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool Request::has_body() const {
  const auto& parser = *exchange_->parser;
  // A "Content-Length: 0" request counts as having no body.
  return parser.chunked() || parser.content_length().value_or(0) > 0;
}

bool Request::body_complete() const { return exchange_->parser->is_done(); }

boost::asio::awaitable<BodyRead> Request::read_body(std::span<char> into) {
  // A finished body, or no reader, answers size 0 with kNone, which means the end of the body.
  if (body_complete() || exchange_->body == nullptr) co_return BodyRead{};
  co_return co_await exchange_->body->read(into);
}

boost::asio::awaitable<BodyRead> Request::await_body() {
  if (body_complete() || exchange_->body == nullptr) co_return BodyRead{};
  co_return co_await exchange_->body->arrival();
}

}  // namespace vantor::server::http
