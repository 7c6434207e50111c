#pragma once

// Installing and removing packages.

#include <string>
#include <vector>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Installs the packages named by `specs` below `prefix`, recording each in `installed` as soon
/// as it is on disk. True when the operation ran to its end; false when it stopped early
/// without error (declined, download only).
Result<bool> install_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                              const std::string& prefix, const std::vector<std::string>& repos,
                              bool force, bool offline, bool yes, bool no, bool downloadonly,
                              bool unverified_ssl, const std::string& cache_dir,
                              const std::string& tmp_dir);

/// Removes the packages named by `specs` from `prefix` and from `installed`. True when the
/// operation ran to its end; false when the question was answered no.
Result<bool> remove_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const std::string& prefix, bool yes, bool no);

}  // namespace zelkor
