// Removing packages.

#include "change/remove.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "change/disk_facts.h"
#include "change/plan.h"
#include "console.h"
#include "names.h"
#include "platform/platform.h"
#include "query.h"

namespace zelkor {

Result<void> remove_package(const std::string& name, const InstalledPackage& package,
                            const std::string& prefix, InstalledMap& installed, Transaction& tx) {
  spdlog::info("removing {}-{}", name, package.version);
  // The facts are gathered for the paths that facts_for_remove asks for, so plan_remove must look
  // at no others: DiskFacts takes a path that is not in its map as absent.
  const DiskFacts disk = ZK_TRY(gather_disk_facts(prefix, facts_for_remove(package), 0, name, {}));
  const Plan plan = plan_remove(name, package, disk, prefix);
  return tx.execute(plan, {}, prefix, installed);
}

Result<std::vector<std::string>> select_remove(const std::vector<std::string>& specs,
                                               const InstalledMap& installed) {
  // A package named twice is removed once: its second mention is skipped.
  std::vector<std::string> names;
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    // The lookup comes before the duplicate test and a failure returns at once, so one bad spec
    // among several stops the whole remove before the question is asked.
    const InstalledPackage* record =
        ZK_TRY(find_installed(installed, name, version, name.empty() ? spec : name));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    print_line(fmt::format("remove {}-{}", name, record->version));
  }
  return names;
}

Result<bool> remove_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const ChangeOptions& options, Transaction& tx) {
  const std::vector<std::string> names = ZK_TRY(select_remove(specs, installed));

  // Tested before `yes`, so nothing is removed when both are set; the list has already been
  // printed by then.
  if (options.no) return false;
  if (!options.yes) {
    const bool answer = ZK_TRY(yes_no('n'));
    if (!answer) return false;
  }

  for (const auto& name : names) {
    // Asked before each package, so an interrupt seen here leaves the earlier ones removed and the
    // rest installed.
    if (platform::interrupt_requested()) return fail(interrupted_error());
    // A copy: executing the plan takes the record out of the map.
    const InstalledPackage record = installed.at(name);
    ZK_TRY_VOID(remove_package(name, record, options.prefix, installed, tx));
  }
  return true;
}

}  // namespace zelkor
