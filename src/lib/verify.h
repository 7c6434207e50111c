#pragma once

// Verifying installed files and finding files no package records.

#include <string>
#include <vector>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Compares the files of the named installed packages with their recorded sums, printing every
/// problem; fails with "error count: {}" when there were any.
Result<void> check_packages(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const std::string& prefix);

/// Prints the files and directories below `prefix` (or below the given paths) that no installed
/// package records.
Result<void> show_untracked(const std::vector<std::string>& paths, const InstalledMap& installed,
                            const std::string& prefix);

}  // namespace zelkor
