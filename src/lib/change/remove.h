#pragma once

// Removing packages.

#include <string>
#include <vector>

#include "change/options.h"
#include "change/transaction.h"
#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Removes the packages named by `specs` from `prefix` and from `installed`. True when the
/// operation ran to its end; false when the question was answered no.
Result<bool> remove_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const ChangeOptions& options, Transaction& tx);

/// Deletes the files that the record of `name` lists below `prefix`, keeping a changed
/// backup-listed file as ".zelkor_backup", then the directories it lists that are empty, deepest
/// first (never `prefix` itself); then takes `name` out of `installed`.
Result<void> remove_package(const std::string& name, const InstalledPackage& package,
                            const std::string& prefix, InstalledMap& installed, Transaction& tx);

/// The installed packages a remove of `specs` takes, printing "remove {}-{}" for each.
Result<std::vector<std::string>> select_remove(const std::vector<std::string>& specs,
                                               const InstalledMap& installed);

}  // namespace zelkor
