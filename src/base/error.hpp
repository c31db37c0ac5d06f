#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

/// A failure as a value: empty on success. Copies share one immutable record, so a sentinel
/// made once with `Error::New` is recognised by identity wherever it travels, also when it is
/// wrapped by `Errorf("...: %w", sentinel)`. Thread-safe to copy and read.
class Error {
 public:
  Error() = default;

  /// A new error with this text; each call makes a distinct identity (Go's errors.New).
  static Error New(std::string text);
  /// An error whose text was already rendered and which wraps `cause` (may be empty).
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  /// The text, or "" for the empty error.
  const std::string& text() const noexcept;
  /// The wrapped error, empty when none.
  Error cause() const;
  /// True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const noexcept;

  /// Identity, not text: two errors with equal texts made apart are different.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

/// A value or the error that prevented it.
template <typename T>
class Result {
 public:
  // Implicit on purpose, like a return value; a value is moved or copied in once.
  Result(T&& value) : v_(std::move(value)) {}    // NOLINT
  Result(const T& value) : v_(value) {}          // NOLINT
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  /// The error; empty when a value is held.
  Error error() const { return ok() ? Error{} : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
