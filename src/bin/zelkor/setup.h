#pragma once

// What every subcommand of the executable works with, and the steps its changing commands share.

#include <string>
#include <vector>

#include "change/options.h"
#include "cli.h"
#include "error.h"
#include "history.h"
#include "installed_db.h"
#include "pins.h"
#include "repos.h"
#include "root_files.h"

namespace zelkor {

/// What every subcommand works with: the root dir's files, the prefix dir and the repositories.
struct Setup {
  RootFiles files;
  std::string prefix;
  std::vector<Repository> repos;
};

/// The settings of install, update or remove from their command line.
ChangeOptions change_options(const InstallArgs& a, const Setup& setup);

/// The names of the installed packages, in the map's order.
std::vector<std::string> installed_names(const InstalledMap& installed);

/// Drops the pins of packages that are gone or at another version now, each an "unpin" of the
/// run's history entry, so that a rollback puts them back; saves the pins file at `path` when
/// one was dropped.
Result<void> forget_stale_pins(Pins& pins, const InstalledMap& installed, HistoryRecorder& history,
                               const std::string& path);

}  // namespace zelkor
