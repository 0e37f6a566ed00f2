/*
 * Lets a function return either its value or an expected failure without throwing. A failure is
 * wrapped by one of the fail helpers, and that wrapper type selects the error constructor when the
 * result is built. Callers test the result before they read the value or the error; asserts check
 * this where they are enabled.
 */
#pragma once
// A small result type: a value or an error, for failures that are expected.
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vmr {

// The error value of most fallible operations: a text meant for diagnostics.
struct Error {
  std::string message;
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& text() const { return message; }
};

template <class E>
struct Unexpected {
  E error;
};
// The error is stored by value, so passing on another result's error as an lvalue copies it and
// leaves no reference behind.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}
inline Unexpected<Error> fail_text(std::string m) { return {Error{std::move(m)}}; }

// The variant is addressed by index, not by type, so the value and the error may have the same
// type.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  template <class U>
  T value_or(U&& fallback) const& { return ok() ? value() : T(std::forward<U>(fallback)); }

 private:
  std::variant<T, E> v_;
};

// With no value to hold, a flag marks failure. A default-constructed result is a success, which is
// what `return {};` gives.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(E(std::move(u.error))), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { assert(failed_); return err_; }

 private:
  E err_{};
  bool failed_ = false;
};

using Status = Result<void, Error>;

}  // namespace vmr
