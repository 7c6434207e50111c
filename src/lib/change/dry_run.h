#pragma once

// --dry-run of install, update and remove: the same selection and the same plans as the real
// run, printed instead of carried out. Nothing is downloaded, asked, locked or changed.

#include <string>
#include <vector>

#include "change/options.h"
#include "change/plan.h"
#include "error.h"
#include "installed_db.h"
#include "root_files.h"

namespace zelkor {

/// What `install` with these arguments would do, on standard output.
Result<void> dry_run_install(const std::vector<std::string>& specs, const InstalledMap& installed,
                             const ChangeOptions& options, const RootFiles& files);

/// What `update` with these arguments would do, on standard output.
Result<void> dry_run_update(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const ChangeOptions& options, const RootFiles& files);

/// The plan of one package change as the dry runs print it, each line two spaces in, for a
/// caller that printed its own headline: the install of `next` (`old` null), the update of the
/// installed `old_name` (record `old`) to `next`, or the remove of `old_name` (`next` null).
/// `installed` is every record, for the files a forced change would take from other packages.
Result<void> print_package_plan(const PackageRef* next, const std::string& old_name,
                                const InstalledPackage* old, const ChangeOptions& options,
                                const std::string& cache_dir, const InstalledMap& installed);

/// What `remove` of `specs` would do, on standard output.
Result<void> dry_run_remove(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const ChangeOptions& options);

}  // namespace zelkor
