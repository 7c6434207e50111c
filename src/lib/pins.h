#pragma once

// Pins: installed packages held at their version. They live in the root dir's pins.txt, one
// "name version" a line in name order, written as durably as installed.json.

#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Package name to the version it is pinned at, in name order.
using Pins = std::map<std::string, std::string>;

/// The pins of the file at `path`; none when there is no such file. A line that is not
/// "name version" fails, naming the file and the line.
Result<Pins> load_pins(const std::string& path);

/// Writes `pins` to `path` durably (replace_file_durably); removes the file when there are none.
Result<void> save_pins(const std::string& path, const Pins& pins);

/// The error of a change refused because `name` is pinned at `version`.
Error pinned_error(const std::string& name, const std::string& version);

/// Refuses, before anything is downloaded, an install or update of `specs` that would move a
/// pinned package off its version: an update naming a pinned package (other than at its pinned
/// version; `old..new` by its old name), an install naming another version of it, or with
/// `force` an install without a version.
Result<void> check_pins(const std::vector<std::string>& specs, const Pins& pins, bool update,
                        bool force);

/// `names` without the pinned ones, printing "{name}-{version} is pinned; not updated" for each
/// one left out (update without names).
std::vector<std::string> without_pinned(const std::vector<std::string>& names, const Pins& pins);

/// Drops the pins of packages that are no longer installed at their pinned version and returns
/// them.
Pins drop_stale_pins(Pins& pins, const InstalledMap& installed);

}  // namespace zelkor
