#pragma once

// Errors are values. Result<T> is shaped like std::expected<T, Error> so that it can become an
// alias once every compiler we build with ships <expected>.

#include <fmt/core.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// What a caller may branch on; the text is only ever shown or wrapped, never compared. The list is
// closed and crosses every boundary up to the page, which sees each kind by its name below.
enum class ErrorKind {
  kOther,
  kCancelled,        // the user asked the work to stop
  kTimedOut,
  kRefused,          // a check refused the input (an update that must not be used)
  kUndone,           // a step failed after the live state was switched, and the switch was undone
  kEndOfData,        // not one byte of a field was there
  kUnexpectedEnd,    // only part of a field was there
  kInvalidArgument,  // a caller's argument is wrong; Error::field() names which one
  kNotFound,
  kNotSignedIn,
  kWrongPassword,
  kNeedsGuardCode,   // Error::field() says where the code comes from: "email" or "device"
  kRateLimited,
  kConnectionLost,
  kUnavailable,      // not served (a build without a manifest request code, no catalogue server)
  kAccessDenied,
  kNoSpace,
  kBusy,             // someone else holds it (a game folder in use by a session)
  kNotOurs,          // a folder or file the player does not own, or a link where none may be
};

inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::kOther,         ErrorKind::kCancelled,       ErrorKind::kTimedOut,
    ErrorKind::kRefused,       ErrorKind::kUndone,          ErrorKind::kEndOfData,
    ErrorKind::kUnexpectedEnd, ErrorKind::kInvalidArgument, ErrorKind::kNotFound,
    ErrorKind::kNotSignedIn,   ErrorKind::kWrongPassword,   ErrorKind::kNeedsGuardCode,
    ErrorKind::kRateLimited,   ErrorKind::kConnectionLost,  ErrorKind::kUnavailable,
    ErrorKind::kAccessDenied,  ErrorKind::kNoSpace,         ErrorKind::kBusy,
    ErrorKind::kNotOurs,
};

// The stable name the page and the logs see; never renamed once shipped.
constexpr std::string_view kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther: return "other";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kTimedOut: return "timed_out";
    case ErrorKind::kRefused: return "refused";
    case ErrorKind::kUndone: return "undone";
    case ErrorKind::kEndOfData: return "end_of_data";
    case ErrorKind::kUnexpectedEnd: return "unexpected_end";
    case ErrorKind::kInvalidArgument: return "invalid_argument";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kNotSignedIn: return "not_signed_in";
    case ErrorKind::kWrongPassword: return "wrong_password";
    case ErrorKind::kNeedsGuardCode: return "needs_guard_code";
    case ErrorKind::kRateLimited: return "rate_limited";
    case ErrorKind::kConnectionLost: return "connection_lost";
    case ErrorKind::kUnavailable: return "unavailable";
    case ErrorKind::kAccessDenied: return "access_denied";
    case ErrorKind::kNoSpace: return "no_space";
    case ErrorKind::kBusy: return "busy";
    case ErrorKind::kNotOurs: return "not_ours";
  }
  return "other";
}

constexpr std::optional<ErrorKind> kindFromName(std::string_view name) {
  for (ErrorKind kind : kAllErrorKinds) {
    if (kindName(kind) == name) return kind;
  }
  return std::nullopt;
}

// One wrong argument of a check that found several, with the text shown under it.
struct FieldProblem {
  std::string field;  // as Error::field() names it
  std::string text;
  bool operator==(const FieldProblem&) const = default;
};

// A failure with the lower-case text that callers show or wrap ("failed to get manifest ...: %v").
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text, std::string field = {})
      : text_(std::move(text)), field_(std::move(field)), kind_(kind) {}
  // Every wrong argument a check found, in its order: the text and field are the first one's, so a
  // caller that shows one text still has it. A list of one is just that field and text.
  Error(ErrorKind kind, std::vector<FieldProblem> fields) : kind_(kind) {
    if (fields.empty()) return;
    text_ = fields.front().text;
    field_ = fields.front().field;
    if (fields.size() > 1) fields_ = std::move(fields);
  }

  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }
  // Which argument was wrong ("name", "depotIds[2]") or where a code comes from; often empty.
  const std::string& field() const noexcept { return field_; }
  // Each wrong argument when there were several (the first is field() again); empty otherwise.
  const std::vector<FieldProblem>& fields() const noexcept { return fields_; }
  bool is(ErrorKind kind) const noexcept { return kind_ == kind; }
  bool operator==(const Error&) const = default;

  // The same failure told with another text (a re-wrap): what callers branch on stays.
  Error withText(std::string text) const {
    Error e = *this;
    e.text_ = std::move(text);
    return e;
  }

 private:
  std::string text_;
  std::string field_;
  std::vector<FieldProblem> fields_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

namespace detail {
// The first base::Error among a format's arguments: a re-wrap says more in front of a failure and
// keeps what callers branch on (its kind, field and fields).
template <class... Args>
Error carrying(std::string text, const Args&... args) {
  const Error* cause = nullptr;
  auto look = [&cause](const auto& arg) {
    if constexpr (std::is_base_of_v<Error, std::remove_cvref_t<decltype(arg)>>) {
      if (cause == nullptr) cause = &arg;
    }
  };
  (look(args), ...);
  if (cause == nullptr) return Error(std::move(text));
  return cause->withText(std::move(text));
}
}  // namespace detail

// fail("text") and failf("failed to x %d: {}", ...) build the error side of a Result. A failf whose
// arguments include a base::Error keeps that error's kind, field and fields; one that names a kind
// sets it.
inline Unexpected<Error> fail(std::string text) { return Unexpected<Error>(Error(std::move(text))); }
inline Unexpected<Error> fail(Error error) { return Unexpected<Error>(std::move(error)); }

template <class... Args>
Unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return Unexpected<Error>(detail::carrying(std::move(text), args...));
}

inline Unexpected<Error> fail(ErrorKind kind, std::string text) {
  return Unexpected<Error>(Error(kind, std::move(text)));
}

template <class... Args>
Unexpected<Error> failf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return fail(kind, fmt::format(format, std::forward<Args>(args)...));
}

// An argument check failed: `field` names the argument ("name", "depotIds[2]").
inline Unexpected<Error> failInvalid(std::string field, std::string text) {
  return Unexpected<Error>(Error(ErrorKind::kInvalidArgument, std::move(text), std::move(field)));
}

template <class... Args>
Unexpected<Error> failInvalidf(std::string field, fmt::format_string<Args...> format, Args&&... args) {
  return failInvalid(std::move(field), fmt::format(format, std::forward<Args>(args)...));
}

// The same failure with more said in front of its text; the kind, field and fields stay.
template <class... Args>
Unexpected<Error> wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return fail(cause.withText(fmt::format(format, std::forward<Args>(args)...) + cause.text()));
}

template <class T, class E = Error>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  template <class G>
  Expected(const Unexpected<G>& u) : state_(std::in_place_index<1>, u.error()) {}  // NOLINT
  template <class G>
  Expected(Unexpected<G>&& u) : state_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return checked<0>(); }
  const T& value() const& { return checked<0>(); }
  T&& value() && { return std::move(checked<0>()); }
  E& error() & { return checked<1>(); }
  const E& error() const& { return checked<1>(); }
  E&& error() && { return std::move(checked<1>()); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  template <std::size_t I>
  auto& checked() {
    assert(state_.index() == I && "Result accessed on the wrong side");
    return *std::get_if<I>(&state_);
  }
  template <std::size_t I>
  const auto& checked() const {
    assert(state_.index() == I && "Result accessed on the wrong side");
    return *std::get_if<I>(&state_);
  }

  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(const Unexpected<G>& u) : error_(u.error()), ok_(false) {}  // NOLINT
  template <class G>
  Expected(Unexpected<G>&& u) : error_(std::move(u).error()), ok_(false) {}  // NOLINT

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_ && "Result accessed on the wrong side"); }
  const E& error() const& {
    assert(!ok_ && "Result accessed on the wrong side");
    return error_;
  }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool ok_ = true;
};

template <class T>
using Result = Expected<T, Error>;

}  // namespace base

// Debian's shared fmt 9.1 lacks instantiations that deriving from formatter<string_view> or calling
// format_to here would need (under clang), so the text is copied into the output directly.
template <>
struct fmt::formatter<base::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return std::copy(e.text().begin(), e.text().end(), ctx.out());
  }
};
