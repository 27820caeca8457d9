// Turns a handler function into a route handler: its parameters are extracted from the request in
// order before it runs, and its result becomes the reply.
//
//   asio::awaitable<R> fn(Args...)
//
// Parameters:
//   Request&     the request itself;
//   const T&     the worker's application data of type T (500 when none is registered);
//   T            any type with an extractor: a specialisation of FromRequest<T> with
//                  static std::variant<T, Reply> extract(Request&);                 or
//                  static asio::awaitable<std::variant<T, Reply>> extract(Request&);
//                a Reply is the framework's answer in place of running the handler (an unreadable
//                body, say), and the later parameters are not extracted.
// Result R: a Reply, or a result type (has_value(), operator*, error()) whose error has
// error_response() -> Reply (TonicError).
//
// Register with: scope.route("/{id}", "get_single", Method::kGet, extract::handler<&teams::get_single>);
//
// A parameter type that is complete only in the handler's own .cpp (a body holding a message class)
// keeps the route table free of its definition: the header declares
//   extern template boost::asio::awaitable<Reply> handler<&roles::post>(Request&);
// and the .cpp instantiates it with the same line without "extern".
#pragma once

#include "server/http/reply.h"
#include "server/http/request.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantor::server::http::extract {

template <class T>
struct FromRequest;  // specialised by each extractor

template <class T>
using Extracted = std::variant<T, Reply>;

inline constexpr std::string_view kAppDataMissing =
    "Requested application data is not configured correctly. View/enable debug logs for more "
    "details.";

namespace detail {

template <class T>
struct Awaitable : std::false_type {};
template <class T>
struct Awaitable<boost::asio::awaitable<T>> : std::true_type {};

template <class F>
struct HandlerTraits;
template <class R, class... Args>
struct HandlerTraits<boost::asio::awaitable<R> (*)(Args...)> {
  using Result = R;
  using Params = std::tuple<Args...>;
};

template <class Arg>
constexpr bool is_request = std::is_same_v<Arg, Request&>;
template <class Arg>
constexpr bool is_app_data = std::is_lvalue_reference_v<Arg> &&
                             std::is_const_v<std::remove_reference_t<Arg>> &&
                             !std::is_same_v<std::remove_cvref_t<Arg>, Request>;

// Where an extracted parameter waits for the call.
template <class Arg>
struct Slot {
  using type = std::optional<Arg>;
};
template <class Arg>
  requires is_request<Arg> || is_app_data<Arg>
struct Slot<Arg> {
  using type = std::remove_reference_t<Arg>*;
};

template <class Arg>
decltype(auto) take(typename Slot<Arg>::type& slot) {
  if constexpr (is_request<Arg> || is_app_data<Arg>) {
    return static_cast<Arg>(*slot);
  } else {
    return std::move(*slot);
  }
}

template <class Arg>
constexpr bool extracts_async =
    Awaitable<decltype(FromRequest<Arg>::extract(std::declval<Request&>()))>::value;

// One step per parameter; synchronous extractors run without a coroutine frame.
template <class Slots>
struct Step {
  std::optional<Reply> (*sync)(Request&, Slots&);
  boost::asio::awaitable<std::optional<Reply>> (*async)(Request&, Slots&);
};

template <class Value, class Stored>
std::optional<Reply> store(Extracted<Value>&& extracted, Stored& slot) {
  if (auto* refused = std::get_if<Reply>(&extracted)) return std::move(*refused);
  slot.emplace(std::move(std::get<Value>(extracted)));
  return std::nullopt;
}

template <std::size_t I, class Arg, class Slots>
std::optional<Reply> extract_sync(Request& request, Slots& slots) {
  auto& slot = std::get<I>(slots);
  if constexpr (is_request<Arg>) {
    slot = &request;
    return std::nullopt;
  } else if constexpr (is_app_data<Arg>) {
    slot = request.app_data<std::remove_cvref_t<Arg>>();
    if (slot == nullptr) return Reply::text(500, std::string(kAppDataMissing));
    return std::nullopt;
  } else {
    return store<Arg>(FromRequest<Arg>::extract(request), slot);
  }
}

template <std::size_t I, class Arg, class Slots>
boost::asio::awaitable<std::optional<Reply>> extract_async(Request& request, Slots& slots) {
  auto extracted = co_await FromRequest<Arg>::extract(request);
  co_return store<Arg>(std::move(extracted), std::get<I>(slots));
}

template <std::size_t I, class Arg, class Slots>
constexpr Step<Slots> make_step() {
  if constexpr (is_request<Arg> || is_app_data<Arg>) {
    return {&extract_sync<I, Arg, Slots>, nullptr};
  } else if constexpr (extracts_async<Arg>) {
    return {nullptr, &extract_async<I, Arg, Slots>};
  } else {
    return {&extract_sync<I, Arg, Slots>, nullptr};
  }
}

template <class R>
Reply into_reply(R&& result) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Reply>) {
    return std::forward<R>(result);
  } else {
    if (result.has_value()) return std::move(*result);
    return result.error().error_response();
  }
}

template <auto Fn, class... Args, std::size_t... I>
boost::asio::awaitable<Reply> run(Request& request, std::index_sequence<I...>) {
  using Slots = std::tuple<typename Slot<Args>::type...>;
  static constexpr std::array<Step<Slots>, sizeof...(Args)> kSteps = {make_step<I, Args, Slots>()...};
  Slots slots{};
  // A plain loop with statements: extraction stops at the first refusal, and co_await stays out
  // of folds and conditional expressions, where GCC 12 miscompiles it (see scripts/check-co-await).
  for (const auto& step : kSteps) {
    std::optional<Reply> refused;
    if (step.sync) {
      refused = step.sync(request, slots);
    } else {
      refused = co_await step.async(request, slots);
    }
    if (refused) co_return std::move(*refused);
  }
  // The handler's arguments are moved into its frame as the awaitable is made, before the wait.
  auto handling = Fn(take<Args>(std::get<I>(slots))...);
  auto result = co_await std::move(handling);
  co_return into_reply(std::move(result));
}

template <auto Fn, class Params>
struct Runner;
template <auto Fn, class... Args>
struct Runner<Fn, std::tuple<Args...>> {
  static boost::asio::awaitable<Reply> run(Request& request) {
    return detail::run<Fn, Args...>(request, std::index_sequence_for<Args...>{});
  }
};

}  // namespace detail

// The route handler for a handler function (see above).
template <auto Fn>
boost::asio::awaitable<Reply> handler(Request& request) {
  return detail::Runner<Fn, typename detail::HandlerTraits<decltype(Fn)>::Params>::run(request);
}

}  // namespace vantor::server::http::extract
