#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvo {

// What went wrong, set where the error is made; callers decide by it, never by the text.
enum class ErrorKind {
  // Nothing more is known; also the kind of the empty error of a success.
  Other,
  // A controller refused the admin code (a 401 or 403 answer, or a 200 one saying unauthorized).
  ControllerRefused,
  // The connection to the peer timed out, was refused or found no route.
  Unreachable,
  // The connection was reset or broken, as when a controller restarts mid-request.
  ResetDuringRestart,
  // The controller's firmware has no update system of its own.
  NoUpdateSystem,
  // A maker's web service (manifest, firmware download) answered with an error.
  CloudRefused,
  // The operator cancelled a chooser or dialog.
  Cancelled,
  // A file, setting or request given to this program is unusable.
  BadInput,
  // A JSON file the operator gave holds one valid value, but not the object it must be.
  NotAnObject,
  // A command-line argument is missing, malformed or out of range.
  BadArgument,
  // What was asked for (a controller, a version, a program) is not there.
  NotFound,
  // A peer answered, but with something unusable: not JSON, a field missing, a wrong digest.
  BadAnswer,
  // A peer answered with an error (a status of 400 or more, or a refusal in its body) that no
  // other kind names.
  PeerError,
  // The transfer failed in a way no socket error names: a name lookup, TLS, a cut body, a
  // redirect that cannot be followed.
  TransferFailed,
  // A peer's answer or a file is larger than this program takes.
  TooLarge,
  // A local file, folder, socket or other system call failed.
  LocalFailure,
  // A controller did not come back, or not with the expected version, after its restart.
  RestartUnconfirmed,
  // Another command is still running.
  Busy,
};

// The failure side of every fallible operation: the exact text a caller shows, and its kind.
// Made with its kind, always: there is no default to fall back on.
struct Error {
  Error(std::string text, ErrorKind kind, long status = 0)
      : text(std::move(text)), kind(kind), status(status) {}

  std::string text;
  ErrorKind kind;
  // The HTTP status of the answer it came from, 0 when it came from none.
  long status = 0;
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
  const std::string& error() const { return failure().text; }
  // The whole error; an empty one of kind Other when the result holds a value.
  const Error& failure() const {
    static const Error none{"", ErrorKind::Other};
    return ok() ? none : std::get<1>(v_);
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
  const std::string& error() const { return failure().text; }
  const Error& failure() const {
    static const Error none{"", ErrorKind::Other};
    return err_ ? *err_ : none;
  }

 private:
  std::optional<Error> err_;
};

// "step: cause", the one way outer steps wrap an inner error.
inline Error wrapError(const std::string& step, const std::string& cause, ErrorKind kind) {
  return Error{step + ": " + cause, kind};
}

// The same around an Error, whose kind the wrapped error keeps.
inline Error wrapError(const std::string& step, const Error& cause) {
  return Error{step + ": " + cause.text, cause.kind, cause.status};
}

}  // namespace halvo
