#pragma once

// The record log: the changes that install, update and remove made to the installed-package
// map since installed.json was last written, one line per finished package, appended and
// flushed to disk as each package is done. The next load merges it, so a finished package stays
// recorded whatever happens to the run afterwards, without rewriting a large installed.json
// after every package.

#include <string>
#include <string_view>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// The record log that belongs to the database at `db_path`: "installed.changes" beside it.
std::string record_log_path(const std::string& db_path);

/// Loads the map: installed.json at `db_path` with the record log beside it merged in.
Result<InstalledMap> load_installed_map(const std::string& db_path);

/// Appends one finished package to the record log of `db_path` and flushes it to disk: the
/// record `erase` (when not empty) leaves the map, then `set` (when not empty) gets `record`.
Result<void> append_record_change(const std::string& db_path, std::string_view erase,
                                  std::string_view set, const InstalledPackage* record);

/// Writes the whole map to `db_path`, then drops the record log it now contains.
Result<void> save_installed_map(const InstalledMap& map, const std::string& db_path);

/// The record as one line of compact JSON, and back.
std::string record_to_json(const InstalledPackage& record);
Result<InstalledPackage> record_from_json(std::string_view text);

}  // namespace zelkor
