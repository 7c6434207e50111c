#pragma once

// Updating installed packages to other versions.

#include <string>
#include <vector>

#include "change/options.h"
#include "change/plan.h"
#include "change/transaction.h"
#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// One planned update: the installed package and the package that replaces it (its URL once
/// resolved, its local file once downloaded).
struct PackageUpdate {
  std::string old_name;
  std::string old_version;
  PackageRef next;
};

/// Replaces the installed package `old_name` (record `old_record`) below `prefix` by the
/// downloaded package `next`, keeping files the user changed, and puts the new record in place
/// of the old one in `installed` (and on disk, through `tx`). Without `force`, a file of the
/// archive that exists below the prefix but is not part of the old package stops the update
/// before anything changes.
Result<void> update_package(const PackageRef& next, const std::string& old_name,
                            const InstalledPackage& old_record, const ChangeOptions& options,
                            InstalledMap& installed, Transaction& tx,
                            const Provenance* provenance = nullptr);

/// The updates `specs` ask for (name, name-version or old..new), validated against `installed`
/// and resolved against the repositories, without those already at their version (unless
/// `force`); prints "update {}-{} -> {}-{}" for each, or "nothing to update".
/// With `origins`, the listing records which repository offered each URL.
Result<std::vector<PackageUpdate>> select_updates(const std::vector<std::string>& specs,
                                                  const InstalledMap& installed,
                                                  const ChangeOptions& options,
                                                  OriginMap* origins = nullptr);

/// Updates the packages named by `specs` (name, name-version or old..new) below `prefix`,
/// changing `installed` after each. True when the operation ran to its end; false when it
/// stopped early without error (declined, nothing to update, download only).
Result<bool> update_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const ChangeOptions& options, Transaction& tx);

}  // namespace zelkor
