#pragma once

// The one form of a fallible call's outcome across the layers: a value, or an error that says why.
// `Result<T>` carries a `T` or an `Error` (a text as logs and callers show it); a layer whose
// callers choose by the cause gives its own error type with a kind beside the text
// (`Result<T, web::TransportError>`). `Status` is the outcome of a call that has no value.
//
//   Result<int> Parse(std::string_view s) {
//     if (s.empty()) return Fail("empty");
//     return 42;
//   }
//   auto r = Parse(s);
//   if (!r) return Fail(r.error());
//   Use(*r);
//
// Errors on the request path are values (no exceptions); a Result is moved, not shared.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwell {

// An error with nothing but its text ("open /x: no such file or directory").
struct Error {
  std::string text;
};

// The error side of a Result, as `Fail` makes it; converts to any Result with that error type.
template <class E>
struct Failure {
  E error;
};

inline Failure<Error> Fail(std::string text) { return {Error{std::move(text)}}; }
inline Failure<Error> Fail(Error error) { return {std::move(error)}; }
template <class E>
Failure<E> Fail(E error) {
  return {std::move(error)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Failure<F> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// The outcome of a call without a value: success, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class F>
    requires std::is_constructible_v<E, F&&>
  Result(Failure<F> failure) : failed_(true), error_(std::move(failure.error)) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

template <class E = Error>
using Status = Result<void, E>;

}  // namespace tarnwell
