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

/// Puts the downloaded package archive `archive` (named name-version-release.zelkor.zip) on disk
/// below `prefix`: extracts it into a fresh extraction dir below `tmp_dir` (removed on every path
/// out), refuses it when one of its files exists unless `force`, creates its directories, moves its
/// files into place and sets aside an existing backup-listed file as ".zelkor_save". Returns the
/// package's record; the installed-package map is not touched.
Result<InstalledPackage> install_package(const std::string& archive, const std::string& prefix,
                                         const std::string& tmp_dir, bool force);

/// Removes the packages named by `specs` from `prefix` and from `installed`. True when the
/// operation ran to its end; false when the question was answered no.
Result<bool> remove_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const std::string& prefix, bool yes, bool no);

/// Deletes the files that `package` (the record of `name`) lists below `prefix`, keeping a changed
/// backup-listed file as ".zelkor_backup", then the directories it lists that are empty, deepest
/// first. Never removes `prefix` itself.
Result<void> remove_package(const std::string& name, InstalledPackage package,
                            const std::string& prefix);

}  // namespace zelkor
