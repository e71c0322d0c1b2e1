#pragma once

// The page's operations by name. Both shells (the window and the loopback test bridge) dispatch
// through one table; it is the only place that knows the JSON shapes of arguments and results.
//
// The table is filled on the thread that builds the App and read-only afterwards: Call is safe
// from any page-call thread at once.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

// Ordered: results keep the key order the page and the files are specified with.
using Json = nlohmann::ordered_json;

// Takes the call's positional arguments (a JSON array) and returns the JSON result; the error's text
// is what the page's promise is rejected with.
using Operation = std::function<base::Result<Json>(const Json& args)>;

// A call's text nested deeper than this is refused before it is parsed: the JSON parser recurses
// once per level, and a 1 MiB body of "[" would overflow a thread's stack.
inline constexpr int kMaxCallDepth = 64;
// Scans the text's brackets outside strings; fails when they nest deeper than `limit`.
base::Result<void> checkJsonDepth(std::string_view text, int limit = kMaxCallDepth);

// The typed value of the n-th positional argument of op, or the refusal naming it. Specialise for
// records (the settings) beside their registration.
template <class T>
struct Arg;

template <>
struct Arg<std::string> {
  static base::Result<std::string> from(std::string_view op, std::size_t n, const Json& v);
};
template <>
struct Arg<std::vector<std::string>> {
  static base::Result<std::vector<std::string>> from(std::string_view op, std::size_t n, const Json& v);
};
template <>
struct Arg<bool> {
  static base::Result<bool> from(std::string_view op, std::size_t n, const Json& v);
};
template <>
struct Arg<std::int64_t> {
  static base::Result<std::int64_t> from(std::string_view op, std::size_t n, const Json& v);
};

class OperationTable {
 public:
  // Each name once; a second registration of a name is a programming error and replaces nothing.
  bool Register(std::string name, Operation op);

  // Registers f under name with its positional arguments of types A... Every argument is decoded
  // (and a wrong count or type refused) before f runs, so a refused call touches nothing. f may
  // return nothing, a value that converts to Json, or a Result of either.
  template <class... A, class F>
  bool Add(std::string name, F f);

  // Gives a registered operation its page form: f (same arguments) returns the answer's JSON text in
  // encodeJson's form, written straight from the records, and may leave out what the page fills in
  // itself. Call goes on answering with the full value. False when the name is unknown or has one.
  template <class... A, class F>
  bool AddText(std::string_view name, F f);

  // An unknown name or arguments that are not an array are refused before any operation runs.
  base::Result<Json> Call(std::string_view name, const Json& args) const;
  // The answer as the page bridges send it: the page form where there is one, else Call's value as
  // encodeJson writes it.
  base::Result<std::string> CallText(std::string_view name, const Json& args) const;

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  struct Entry {
    Operation value;
    Operation text;  // answers a JSON string holding the page's text; empty: none
  };
  template <class... A, class F>
  static Operation wrap(std::string name, F f);
  bool RegisterText(std::string_view name, Operation text);
  template <class Get>
  base::Result<Json> run(std::string_view name, const Json& args, Get get) const;

  std::map<std::string, Entry, std::less<>> ops_;
};

namespace detail {

template <class R>
base::Result<Json> toResult(R&& r) {
  using T = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<T, base::Result<void>>) {
    if (!r) return base::fail(r.error());
    return Json(nullptr);
  } else if constexpr (std::is_same_v<T, base::Result<Json>>) {
    return std::forward<R>(r);
  } else if constexpr (requires { typename T::value_type; typename T::error_type; }) {
    if (!r) return base::fail(r.error());
    return Json(*std::forward<R>(r));
  } else {
    return Json(std::forward<R>(r));
  }
}

template <class... A, class F, std::size_t... I>
base::Result<Json> invoke([[maybe_unused]] std::string_view op, [[maybe_unused]] const Json& args, F& f,
                          std::index_sequence<I...>) {
  (void)op;  // unused without arguments
  (void)args;
  std::tuple<base::Result<A>...> values{Arg<A>::from(op, I + 1, args[I])...};
  base::Result<void> refused;
  [[maybe_unused]] auto check = [&](const auto& value) {
    if (refused && !value) refused = base::fail(value.error());
  };
  (check(std::get<I>(values)), ...);
  if (!refused) return base::fail(refused.error());
  if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
    f(std::move(*std::get<I>(values))...);
    return Json(nullptr);
  } else {
    return toResult(f(std::move(*std::get<I>(values))...));
  }
}

}  // namespace detail

template <class... A, class F>
Operation OperationTable::wrap(std::string name, F f) {
  return [name = std::move(name), f = std::move(f)](const Json& args) mutable -> base::Result<Json> {
    if (args.size() != sizeof...(A)) {
      return base::failInvalidf("args", "{}: expected {} argument{}, got {}", name, sizeof...(A), sizeof...(A) == 1 ? "" : "s",
                         args.size());
    }
    return detail::invoke<A...>(name, args, f, std::index_sequence_for<A...>{});
  };
}

template <class... A, class F>
bool OperationTable::Add(std::string name, F f) {
  Operation op = wrap<A...>(name, std::move(f));
  return Register(std::move(name), std::move(op));
}

template <class... A, class F>
bool OperationTable::AddText(std::string_view name, F f) {
  return RegisterText(name, wrap<A...>(std::string(name), std::move(f)));
}

}  // namespace app
