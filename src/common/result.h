#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvo {

// The failure side of every fallible operation: the exact text a caller shows or classifies.
struct Error {
  std::string text;
};

// A value or an Error. Errors are values in this code base; nothing throws across modules.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Empty when the result holds a value.
  const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(v_).text;
  }

 private:
  std::variant<T, Error> v_;
};

// Outcome of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}
  static Status success() { return {}; }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    static const std::string none;
    return err_ ? err_->text : none;
  }

 private:
  std::optional<Error> err_;
};

// "step: cause", the one way outer steps wrap an inner error.
inline Error wrapError(const std::string& step, const std::string& cause) {
  return Error{step + ": " + cause};
}

}  // namespace halvo
