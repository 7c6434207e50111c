#pragma once

// The text of installed.json: the reader that builds the installed-package map from an open
// file and the writer of its pretty-printed layout.

#include <cstdio>
#include <string>
#include <system_error>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Reads the whole of `file` as installed.json; `path` names it in messages.
Result<InstalledMap> read_installed_json(std::FILE* file, const std::string& path);

/// Writes `packages` to `file` in the installed.json layout; returns the first write error.
std::error_code write_installed_json(std::FILE* file, const InstalledMap& packages);

}  // namespace zelkor
