#pragma once

// The process-wide log: a file sink under the root dir, a terminal sink in debug mode, and the
// record for fatal failures.

#include <spdlog/formatter.h>

#include <cstdint>
#include <memory>
#include <string>

#include "error.h"

namespace zelkor {

/// Replaces spdlog's default logger by one without sinks, so nothing is printed before
/// log_init has run.
void log_silence();

/// Sets up the logger: every record of debug level and above goes to the file `log_path`
/// (appended to) and, with `debug`, to standard error. Installs the fatal-failure hook.
Result<void> log_init(bool debug, const std::string& log_path);

/// Sets up the logger without the file, for a run that cannot open it: with `debug` every
/// record goes to standard error, else nowhere. Installs the fatal-failure hook.
Result<void> log_init_without_file(bool debug);

/// The size above which log_rotate moves the log aside: 8 MiB.
inline constexpr std::uint64_t kLogRotateSize = 8ull << 20;

/// When the file at `log_path` is larger than `limit` bytes, makes it `log_path` + ".1"
/// (replacing the older one there) and starts a new, empty log; the file sink, when log_init
/// opened it there, is closed for the rename and opened again. Returns whether it rotated. The
/// caller keeps other runs from doing the same at once (the run lock).
Result<bool> log_rotate(const std::string& log_path, std::uint64_t limit = kLogRotateSize);

/// The size of the file at `log_path`, 0 when there is none.
std::uint64_t log_size(const std::string& log_path);

/// The formatter both sinks use; `colour_level` marks the level name for a colour sink. Records
/// take the local offset log_init determined (0 before it ran).
std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour_level);

/// Writes the fatal-failure record (error level, target "panic") for `message`, naming the
/// thread and the source location, with `trace`.
void log_panic(const std::string& message, const std::string& location, const std::string& trace);

}  // namespace zelkor
