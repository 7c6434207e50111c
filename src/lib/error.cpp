#include "error.h"

#include <cerrno>

#include "platform/platform.h"
#include "text.h"

namespace zelkor {

std::string Error::detailed() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += "\ncaused by: ";
    out += cause;
  }
  if (!trace.empty()) {
    out += "\nstack backtrace:\n";
    out += trace;
  }
  return out;
}

Error make_error(std::string message) {
  // Skip the frame of make_error itself (the capture function leaves out its own), so that the
  // trace starts where the error arose.
  return Error{std::move(message), {}, platform::capture_stack_trace(1), ErrorKind::other};
}

Error make_system_error(std::string_view what, const std::error_code& ec) {
  std::string message(what);
  message += ": ";
  message += platform::error_message(ec);
  return make_error(std::move(message));
}

Error make_call_error(std::string_view call, std::initializer_list<std::string_view> args,
                      const std::error_code& ec) {
  std::string what(call);
  what += '(';
  bool first = true;
  for (std::string_view arg : args) {
    if (!first) what += ", ";
    // The arguments are mostly paths, which may hold names from an archive or a page.
    what += escape_control_chars(arg);
    first = false;
  }
  what += ')';
  return make_system_error(what, ec);
}

std::error_code last_stdio_error() {
  // Copied at once, since later library calls may change errno; callers must likewise ask right
  // after the failed call.
  const int err = errno;
  return err != 0 ? std::error_code(err, std::generic_category())
                  : std::make_error_code(std::errc::io_error);
}

Error wrap_error(Error err, std::string message) {
  // The old headline must be moved out before it is overwritten: "b" with causes {"c"}, wrapped as
  // "a", becomes "a" with {"b", "c"}.
  err.causes.insert(err.causes.begin(), std::move(err.message));
  err.message = std::move(message);
  return err;
}

Error interrupted_error() { return make_error("interrupted"); }

}  // namespace zelkor
