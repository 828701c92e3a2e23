// base::expected: std::expected where the standard library has it, and a
// small stand-in of the same shape where it does not (clang 14 cannot use
// libstdc++ 12's <expected>, and the fuzzers are built with clang 14).
// Code uses only what both provide: construction from a value or from
// base::unexpected, has_value / operator bool, *, ->, value(), error().
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace base {
using std::expected;
using std::unexpected;
}  // namespace base
#else
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace base {

// Marks an E as the failure, so that expected can tell it from a value even when T and E are the
// same type.
template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Holds either a T or an E in the same storage, and has_ says which one is alive. Each constructor
// starts exactly one of them. Only value() checks the state: test has_value() before using *, ->
// or error().
template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : has_(true) { new (&val_) T(); }
  // The default U = T lets a braced list build the value. The two is_same exclusions leave copies
  // and failures to the other constructors; without them a T that accepts anything could swallow a
  // whole expected as its value.
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
  expected(U&& v) : has_(true) {  // NOLINT: implicit like std::expected
    new (&val_) T(std::forward<U>(v));
  }
  // G may differ from E: an unexpected<const char*> can fill an expected<int, std::string>, since
  // E is built from the G inside.
  template <typename G>
  expected(const unexpected<G>& u) : has_(false) { new (&err_) E(u.error()); }
  template <typename G>
  expected(unexpected<G>&& u) : has_(false) { new (&err_) E(std::move(u).error()); }
  expected(const expected& o) : has_(o.has_) {
    if (has_) new (&val_) T(o.val_);
    else new (&err_) E(o.err_);
  }
  // The source keeps its has_ and a moved-from member, which its own destructor still ends.
  // Because of noexcept, a move of T or E that throws terminates the program.
  expected(expected&& o) noexcept : has_(o.has_) {
    if (has_) new (&val_) T(std::move(o.val_));
    else new (&err_) E(std::move(o.err_));
  }
  expected& operator=(const expected& o) {
    // destroy() must run before has_ changes, since it reads has_ to pick the destructor. Without
    // the self check, the source would be destroyed before it is copied.
    if (this != &o) { destroy(); has_ = o.has_; if (has_) new (&val_) T(o.val_); else new (&err_) E(o.err_); }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) { destroy(); has_ = o.has_; if (has_) new (&val_) T(std::move(o.val_)); else new (&err_) E(std::move(o.err_)); }
    return *this;
  }
  ~expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  T& operator*() & { return val_; }
  const T& operator*() const& { return val_; }
  T&& operator*() && { return std::move(val_); }
  T* operator->() { return &val_; }
  const T* operator->() const { return &val_; }
  // A failure aborts here, where std::expected throws, so callers can't rely on catching it.
  T& value() & { if (!has_) std::abort(); return val_; }
  const T& value() const& { if (!has_) std::abort(); return val_; }
  T&& value() && { if (!has_) std::abort(); return std::move(val_); }
  E& error() & { return err_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  void destroy() {
    if (has_) val_.~T();
    else err_.~E();
  }
  bool has_;
  // The union neither constructs nor destroys its members by itself, hence the placement new above
  // and destroy().
  union {
    T val_;
    E err_;
  };
};

// Success has no value to store, so err_ is alive only while has_ is false, and copying, moving
// and destruction touch it only then.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() : has_(true) {}
  template <typename G>
  expected(const unexpected<G>& u) : has_(false) { new (&err_) E(u.error()); }
  template <typename G>
  expected(unexpected<G>&& u) : has_(false) { new (&err_) E(std::move(u).error()); }
  expected(const expected& o) : has_(o.has_) { if (!has_) new (&err_) E(o.err_); }
  expected(expected&& o) noexcept : has_(o.has_) { if (!has_) new (&err_) E(std::move(o.err_)); }
  expected& operator=(const expected& o) {
    // Going from failure to success ends err_ and builds nothing; going from success to failure
    // skips the destructor and builds err_.
    if (this != &o) { destroy(); has_ = o.has_; if (!has_) new (&err_) E(o.err_); }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) { destroy(); has_ = o.has_; if (!has_) new (&err_) E(std::move(o.err_)); }
    return *this;
  }
  ~expected() { destroy(); }

  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const { if (!has_) std::abort(); }
  E& error() & { return err_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  void destroy() { if (!has_) err_.~E(); }
  bool has_;
  union {
    E err_;
  };
};

}  // namespace base
#endif
