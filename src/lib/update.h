#pragma once

// Updating installed packages to other versions.

#include <string>
#include <vector>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Updates the packages named by `specs` (name, name-version or old..new) below `prefix`,
/// changing `installed` after each. True when the operation ran to its end; false when it
/// stopped early without error (declined, nothing to update, download only).
Result<bool> update_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const std::string& prefix, const std::vector<std::string>& repos,
                             bool force, bool offline, bool yes, bool no, bool downloadonly,
                             bool unverified_ssl, const std::string& cache_dir,
                             const std::string& tmp_dir);

}  // namespace zelkor
