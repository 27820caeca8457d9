/*
 * Builds a tree of scopes and routes and matches a request path against it. Registering a route
 * splits its pattern once into literal and capture segments. Registration rejects a pattern that
 * does not start with "/" or that has more than Captures::kMax captures. Matching strips each
 * scope's prefix at a segment boundary, then tries the children in registration order, recursing
 * into sub-scopes. The first route whose method and segments fit wins, and the captures are
 * written only then. Captured values are views into the path given to match.
 */
#include "server/http/router.h"

#include "codec/percent.h"

#include <stdexcept>

namespace vantor::server::http {
namespace {

// Prefixes match whole segments only: "/teams" matches "/teams" and "/teams/...", not "/teamsX".
bool strip_prefix(std::string_view prefix, std::string_view& path) {
  if (!path.starts_with(prefix)) return false;
  // An empty prefix always matches; "/teams" turns "/teams/1" into "/1".
  if (path.size() > prefix.size() && path[prefix.size()] != '/' && !prefix.empty()) return false;
  path.remove_prefix(prefix.size());
  return true;
}

std::vector<Route::Segment> split_pattern(std::string_view pattern) {
  std::vector<Route::Segment> segments;
  // An empty pattern has no segments and so matches only a path the scope's prefix used up
  // entirely.
  if (pattern.empty()) return segments;
  if (pattern.front() != '/') throw std::invalid_argument("route pattern must start with '/'");
  pattern.remove_prefix(1);
  for (;;) {
    auto slash = pattern.find('/');
    std::string_view text = pattern.substr(0, slash);
    // "{}" stays a literal, while "{id}" captures under the name "id".
    if (text.size() > 2 && text.front() == '{' && text.back() == '}') {
      segments.push_back({std::string(text.substr(1, text.size() - 2)), true});
    } else {
      // An empty piece, from "//" or a trailing "/", becomes an empty literal.
      segments.push_back({std::string(text), false});
    }
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  std::size_t captures = 0;
  for (const auto& s : segments) captures += s.capture ? 1 : 0;
  if (captures > Captures::kMax) throw std::invalid_argument("too many captures in route pattern");
  return segments;
}

bool match_route(const Route& route, std::string_view rest, Captures& captures) {
  if (route.segments.empty()) return rest.empty();
  Captures found;
  for (const auto& segment : route.segments) {
    if (rest.empty() || rest.front() != '/') return false;
    rest.remove_prefix(1);
    auto slash = rest.find('/');
    std::string_view text = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (segment.capture) {
      // "/teams/" does not match "/teams/{id}", since a capture needs one character at least.
      if (text.empty()) return false;
      // The count cannot pass kMax, because split_pattern refused such patterns.
      found.names[found.count] = segment.text;
      found.values[found.count] = text;
      ++found.count;
    } else if (text != segment.text) {
      return false;
    }
  }
  // Leftover segments reject the route: "/a/b" does not match "/a".
  if (!rest.empty()) return false;
  captures = found;
  return true;
}

}  // namespace

Scope& Scope::route(std::string pattern, std::string name, Method method, Handler handler) {
  auto segments = split_pattern(pattern);
  children_.emplace_back(
      Route{std::move(pattern), std::move(name), method, handler, std::move(segments)});
  return *this;
}

Scope& Scope::mount(Scope scope) {
  children_.emplace_back(std::move(scope));
  return *this;
}

const Route* Scope::match(std::string_view path, Method method, Captures& captures) const {
  if (!strip_prefix(prefix_, path)) return nullptr;
  for (const auto& child : children_) {
    if (const auto* route = std::get_if<Route>(&child)) {
      // The method is compared first, so a route of another method is never matched segment by
      // segment.
      if (route->method == method && match_route(*route, path, captures)) return route;
    } else if (const Route* found = std::get<Scope>(child).match(path, method, captures)) {
      return found;
    }
  }
  return nullptr;
}

void decode_path_for_matching(std::string_view path, std::string& out) {
  // "%25", "%2F" and "%2B" stay encoded so that an encoded '/' stays inside its segment.
  codec::percent_decode_into(path, codec::kKeepPathDelimiters, out);
}

}  // namespace vantor::server::http
