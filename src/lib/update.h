#pragma once

// Updating installed packages to other versions.

#include <string>
#include <vector>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// One planned update.
struct PackageUpdate {
  std::string old_name;
  std::string old_version;
  std::string new_name;
  std::string new_version;
  std::string url;       // the chosen package file, once resolved
  std::string local_fn;  // the package file on the local disk, once downloaded
};

/// Replaces the installed package `old_name` (record `old_record`) below `prefix` by the content
/// of the archive `local_fn`, keeping files the user changed, and returns the new record. The
/// caller's map is not touched. Without `force`, a file of the archive that exists below the
/// prefix but is not part of the old package stops the update before anything changes.
Result<InstalledPackage> update_package(const std::string& local_fn, const std::string& old_name,
                                        InstalledPackage old_record, const std::string& prefix,
                                        bool force, const std::string& tmp_dir);

/// Updates the packages named by `specs` (name, name-version or old..new) below `prefix`,
/// changing `installed` after each. True when the operation ran to its end; false when it
/// stopped early without error (declined, nothing to update, download only).
Result<bool> update_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const std::string& prefix, const std::vector<std::string>& repos,
                             bool force, bool offline, bool yes, bool no, bool downloadonly,
                             bool unverified_ssl, const std::string& cache_dir,
                             const std::string& tmp_dir);

}  // namespace zelkor
