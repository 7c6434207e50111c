#pragma once

// Installing packages.

#include <string>
#include <vector>

#include "change/extract.h"
#include "change/options.h"
#include "change/plan.h"
#include "change/transaction.h"
#include "error.h"
#include "installed_db.h"
#include "repos.h"

namespace zelkor {

/// Installs the packages named by `specs` below `prefix`, each recorded in `installed` (and on
/// disk, through `tx`) as soon as it is in place. True when the operation ran to its end; false
/// when it stopped early without error (declined, download only).
Result<bool> install_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                              const ChangeOptions& options, Transaction& tx);

/// Puts the downloaded package `package` on disk below the prefix dir: extracts it into a fresh
/// extraction dir below the tmp dir (removed on every path out), refuses it when one of its
/// files exists unless forced, creates its directories, moves its files into place and sets
/// aside an existing backup-listed file as ".zelkor_save"; then records it in `installed`.
Result<void> install_package(const PackageRef& package, const ChangeOptions& options,
                             InstalledMap& installed, Transaction& tx);

/// The packages an install of `specs` chooses from `available`, refusing installed ones (unless
/// `force` or `downloadonly`), printing "install {}-{}" ("download" with `downloadonly`) for each.
Result<std::vector<PackageRef>> select_install(const std::vector<std::string>& specs,
                                               const InstalledMap& installed,
                                               const AvailableMap& available, bool force,
                                               bool downloadonly);

}  // namespace zelkor
