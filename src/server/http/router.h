// Scopes and method-guarded routes. A request is matched on its path with every percent-escape
// decoded except "%25", "%2F" and "%2B" (so an encoded "/" stays inside a segment); nothing is
// normalised. A path that matches no route, or only routes of other methods, gets no route: the
// connection answers 404 with an empty body, never 405.
#pragma once

#include "server/http/reply.h"
#include "server/http/request.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantor::server::http {

using Handler = boost::asio::awaitable<Reply> (*)(Request&);

// A route: a path pattern relative to its scope ("" for the scope itself; segments that are
// literals or "{name}" captures of one non-empty segment), a name, one method, a handler.
struct Route {
  struct Segment {
    std::string text;  // the literal, or the capture's name
    bool capture;
  };

  std::string pattern;
  std::string name;
  Method method;
  Handler handler;
  std::vector<Segment> segments;  // the pattern split at "/"
};

// What the router captured for one request.
struct Captures {
  static constexpr std::size_t kMax = 4;
  std::array<std::string_view, kMax> names{};
  std::array<std::string_view, kMax> values{};
  std::size_t count = 0;

  std::string_view get(std::string_view name) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return values[i];
    }
    return {};
  }
};

class Scope {
 public:
  explicit Scope(std::string prefix) : prefix_(std::move(prefix)) {}

  Scope& route(std::string pattern, std::string name, Method method, Handler handler);
  Scope& mount(Scope scope);

  // The first route (in registration order, sub-scopes in theirs) whose path matches `path` and
  // whose method is `method`; nullptr when none.
  const Route* match(std::string_view path, Method method, Captures& captures) const;

  const std::string& prefix() const { return prefix_; }

  // Every route in registration order with its full pattern (the scopes' prefixes joined).
  template <class Fn>
  void for_each_route(Fn&& fn, const std::string& base = {}) const {
    for (const auto& child : children_) {
      if (const auto* r = std::get_if<Route>(&child)) {
        fn(base + prefix_ + r->pattern, *r);
      } else {
        std::get<Scope>(child).for_each_route(fn, base + prefix_);
      }
    }
  }

 private:
  std::string prefix_;
  std::vector<std::variant<Route, Scope>> children_;  // in registration order
};

// Decodes every "%XY" escape of a path except "%25", "%2F" and "%2B" (either case), into `out`.
// A "%" not followed by two hexadecimal digits stays as it is.
void decode_path_for_matching(std::string_view path, std::string& out);

}  // namespace vantor::server::http
