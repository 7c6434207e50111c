#pragma once

// The text of installed.json: the reader that builds the installed-package map from an open
// file and the writer of its pretty-printed layout.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Loads installed.json at `path`; an empty map when nothing exists there.
Result<InstalledMap> get_installed_packages(const std::string& path);

/// Writes `packages` to `path`, replacing the previous file only once the new one is complete
/// on disk.
Result<void> save_installed_packages(const InstalledMap& packages, const std::string& path);

/// Reads the whole of `file` as installed.json; `path` names it in messages.
Result<InstalledMap> read_installed_json(std::FILE* file, const std::string& path);

/// Writes `packages` to `file` in the installed.json layout; returns the first write error.
std::error_code write_installed_json(std::FILE* file, const InstalledMap& packages);

namespace installed_json {

// The two readers behind read_installed_json, apart for the fuzz target that compares them.

/// The fast reader: the map, or nullopt for a file it leaves to the general reader (anything
/// outside the common form, every invalid file included). `size` is the file's size when it
/// was opened: a large file is read in pieces on the work pool. Reads with
/// platform::read_file_at, leaving the stream's position as it was.
std::optional<InstalledMap> read_fast(std::FILE* file, std::uint64_t size);

/// The general reader: any JSON text; its messages name the problem, line and column.
Result<InstalledMap> read_general(std::FILE* file, const std::string& path);

/// Why a recorded path would name something outside the prefix dir, or nullptr when it stays
/// below it. Both "/" and "\\" separate components, as they do on Windows.
const char* outside_prefix(std::string_view path);

/// How deeply the values of a stored file of the root dir (installed.json, the record log, the
/// journal) may nest: deeper than any of them is ever written, and shallow enough for a
/// reader that descends one call per level.
inline constexpr int kMaxDepth = 64;

/// Whether the JSON text `text` nests arrays and objects deeper than kMaxDepth levels. One pass
/// without recursion, strings skipped, so that it can be asked before a recursive reader runs.
bool nested_too_deeply(std::string_view text);

/// The first byte in [p, end) that a JSON string cannot hold as it is (`"`, `\\`, a control
/// character), or end.
const char* find_special(const char* p, const char* end);

}  // namespace installed_json
}  // namespace zelkor
