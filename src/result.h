#pragma once
// A small value-or-error type: the back end reports failures as values, never
// as exceptions across module boundaries.
#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace vellox {

template <class E>
struct Err {
  E error;
};
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result without a value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F>>>
  Result(Err<F> e) : error_(true), e_(E(std::move(e.error))) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return *e_; }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  bool error_ = false;
  std::optional<E> e_;
};

namespace detail {
template <class E>
E&& same_error(E&& e) {
  return std::forward<E>(e);
}

// The value a successful VELLOX_TRY hands on: moved out of the result, or
// nothing for a Result<void, E>.
template <class T, class E>
T take_value(Result<T, E>&& r) {
  return std::move(r).value();
}
template <class E>
void take_value(Result<void, E>&&) {}
}  // namespace detail

}  // namespace vellox

// The one way a failure travels up unchanged:
//   auto entries = VELLOX_TRY(platform::list_dir(folder));
//   VELLOX_TRY(write_marker(root));
// evaluates the expression once and, when it failed, returns its error from
// the enclosing function; otherwise the expression's value (none for
// Result<void, E>). VELLOX_TRY_MAP(expr, convert) returns err(convert(error))
// instead, for the layers that translate an error on its way up
// (VELLOX_TRY_MAP(read(path), app_error_from_io)).
//
// A GNU statement expression (g++ and clang): the only way to return from
// the middle of an expression. __extension__ keeps -Wpedantic quiet.
// VELLOX_TRY takes the expression as __VA_ARGS__ so that a comma inside it
// (a template argument list) needs no parentheses.
#define VELLOX_TRY(...) VELLOX_TRY_MAP((__VA_ARGS__), ::vellox::detail::same_error)
#define VELLOX_TRY_MAP(expr, convert)                                   \
  __extension__({                                                       \
    auto vellox_try_result_ = (expr);                                   \
    if (!vellox_try_result_)                                            \
      return ::vellox::err(convert(std::move(vellox_try_result_).error())); \
    ::vellox::detail::take_value(std::move(vellox_try_result_));       \
  })
