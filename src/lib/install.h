#pragma once

// Installing and removing packages.

#include <string>
#include <vector>

#include "error.h"
#include "installed_db.h"
#include "package_fs.h"
#include "plan.h"
#include "repos.h"
#include "transaction.h"

namespace zelkor {

/// Installs the packages named by `specs` below `prefix`, each recorded in `installed` (and on
/// disk, through `tx`) as soon as it is in place. True when the operation ran to its end; false
/// when it stopped early without error (declined, download only).
Result<bool> install_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                              const std::string& prefix, const std::vector<std::string>& repos,
                              bool force, bool offline, bool yes, bool no, bool downloadonly,
                              bool unverified_ssl, const std::string& cache_dir,
                              const std::string& tmp_dir, Transaction& tx);

/// Puts the downloaded package `package` on disk below `prefix`: extracts it into a fresh
/// extraction dir below `tmp_dir` (removed on every path out), refuses it when one of its files
/// exists unless `force`, creates its directories, moves its files into place and sets aside an
/// existing backup-listed file as ".zelkor_save"; then records it in `installed`.
Result<void> install_package(const PackageRef& package, const std::string& prefix,
                             const std::string& tmp_dir, bool force, InstalledMap& installed,
                             Transaction& tx);

/// Removes the packages named by `specs` from `prefix` and from `installed`. True when the
/// operation ran to its end; false when the question was answered no.
Result<bool> remove_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const std::string& prefix, bool yes, bool no, Transaction& tx);

/// Deletes the files that the record of `name` lists below `prefix`, keeping a changed
/// backup-listed file as ".zelkor_backup", then the directories it lists that are empty, deepest
/// first (never `prefix` itself); then takes `name` out of `installed`.
Result<void> remove_package(const std::string& name, const InstalledPackage& package,
                            const std::string& prefix, InstalledMap& installed, Transaction& tx);

/// The packages an install of `specs` chooses from `available`, refusing installed ones (unless
/// `force` or `downloadonly`), printing "install {}-{}" ("download" with `downloadonly`) for each.
Result<std::vector<PackageRef>> select_install(const std::vector<std::string>& specs,
                                               const InstalledMap& installed,
                                               const AvailableMap& available, bool force,
                                               bool downloadonly);

/// The installed packages a remove of `specs` takes, printing "remove {}-{}" for each.
Result<std::vector<std::string>> select_remove(const std::vector<std::string>& specs,
                                               const InstalledMap& installed);

/// The extracted package as the planner sees it: its files, their sums and its backup list.
Result<NewPackage> new_package_of(ExtractedPackage& extracted, std::string name,
                                  std::string version);

}  // namespace zelkor
