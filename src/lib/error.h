#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zelkor {

/// What an error says about its subject, where a caller acts on it.
enum class ErrorKind {
  other,
  /// A file could not be read as a zip archive: no end record, a truncated central directory, a
  /// CRC or size mismatch, damaged compressed data. Fetching the file again may cure it.
  damaged_archive,
  /// A request failed in a way that may pass when it is made again: a connection that could not
  /// be opened, was reset or went silent, or a busy or failing server's answer.
  transient,
};

/// An error value: the one-line message shown to the user, the chain of causes behind it
/// (innermost last) and the stack trace taken where it arose.
struct Error {
  std::string message;
  std::vector<std::string> causes;
  std::string trace;
  ErrorKind kind = ErrorKind::other;

  /// The detailed form for the log: message, one "caused by: " line per cause, the trace.
  std::string detailed() const;
};

/// Whether `err` says that an archive could not be read as a zip (see ErrorKind).
inline bool is_damaged_archive(const Error& err) { return err.kind == ErrorKind::damaged_archive; }

template <class T>
using Result = std::expected<T, Error>;

/// Makes an error with `message`, capturing the stack trace of the caller.
Error make_error(std::string message);

/// Makes an error "what: reason" from a system error code, e.g. "rename(a, b): Permission denied".
Error make_system_error(std::string_view what, const std::error_code& ec);

/// Makes the error of a failing call, named the same way everywhere: the call, its arguments
/// between parentheses and separated by ", ", then the reason: "rename(a, b): Permission denied".
Error make_call_error(std::string_view call, std::initializer_list<std::string_view> args,
                      const std::error_code& ec);

/// The error of the C library's last failed stream call (fread, fwrite, fclose, ...): errno, or
/// a generic I/O error when the library left errno unset.
std::error_code last_stdio_error();

/// Gives `err` the new headline `message`; the old headline becomes the outermost cause.
Error wrap_error(Error err, std::string message);

/// The error of a run stopped by Ctrl-C.
Error interrupted_error();

/// Shorthands for `return fail(...)` in functions returning a Result.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(make_error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> fail_system(std::string_view what, const std::error_code& ec) {
  return std::unexpected(make_system_error(what, ec));
}
inline std::unexpected<Error> fail_call(std::string_view call,
                                        std::initializer_list<std::string_view> args,
                                        const std::error_code& ec) {
  return std::unexpected(make_call_error(call, args, ec));
}

}  // namespace zelkor

/// Evaluates `expr`, a Result<T>; on error returns that error from the enclosing function, else
/// yields the value (a statement expression, which g++ and clang support).
#define ZK_TRY(expr)                                                               \
  ({                                                                               \
    auto zk_try_result_ = (expr);                                                  \
    if (!zk_try_result_) return ::zelkor::fail(std::move(zk_try_result_.error())); \
    std::move(*zk_try_result_);                                                    \
  })

/// The same for a Result<void>: on error returns that error, else goes on.
#define ZK_TRY_VOID(expr)                                                          \
  do {                                                                             \
    auto zk_try_result_ = (expr);                                                  \
    if (!zk_try_result_) return ::zelkor::fail(std::move(zk_try_result_.error())); \
  } while (false)
