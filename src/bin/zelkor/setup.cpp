/*
 * Turns command-line flags and the shared Setup into the options of a change, and keeps pins in
 * memory, on disk and in the history in step once packages have changed.
 */
#include "setup.h"

namespace zelkor {

ChangeOptions change_options(const InstallArgs& a, const Setup& setup) {
  ChangeOptions options;
  options.prefix = setup.prefix;
  options.repos = setup.repos;
  options.force = a.force;
  options.offline = a.offline;
  options.yes = a.yes;
  options.no = a.no;
  options.downloadonly = a.downloadonly;
  options.unverified_ssl = a.unverified_ssl;
  return options;
}

Result<void> forget_stale_pins(Pins& pins, const InstalledMap& installed, HistoryRecorder& history,
                               const std::string& path) {
  const Pins dropped = drop_stale_pins(pins, installed);
  if (dropped.empty()) return {};
  // Saved before the history changes are added, so a failed save records no unpin.
  ZK_TRY_VOID(save_pins(path, pins));
  for (const auto& [name, version] : dropped) {
    // Carries the version the pin held, which a rollback needs.
    history.add({"unpin", name, version, {}, {}, {}, {}, {}});
  }
  return {};
}

std::vector<std::string> installed_names(const InstalledMap& installed) {
  std::vector<std::string> names;
  names.reserve(installed.size());
  for (const auto& [name, package] : installed) names.push_back(name);
  return names;
}

}  // namespace zelkor
