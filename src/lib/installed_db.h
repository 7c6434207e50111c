#pragma once

// The installed-package database: InstalledPackage records and the file installed.json.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace zelkor {

/// Relative path below the prefix dir to the file's MD5 sum, or nullopt for a directory.
using Md5Sums = std::unordered_map<std::string, std::optional<std::string>>;

struct InstalledPackage {
  std::optional<double> t;  // install or update time, seconds since the epoch
  std::string version;      // version text including the release, e.g. 1.2.3-4
  Md5Sums md5sums;          // every directory and file the package put on disk
  std::optional<std::vector<std::string>> backup;  // the package's backup list, if it has one

  /// Field-by-field equality (a NaN time is unequal to itself).
  friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

/// Package name to its record.
using InstalledMap = std::unordered_map<std::string, InstalledPackage>;

/// Loads installed.json at `path`; an empty map when nothing exists there.
Result<InstalledMap> get_installed_packages(const std::string& path);

/// Writes `packages` to `path`, replacing the previous file only once the new one is complete
/// on disk.
Result<void> save_installed_packages(const InstalledMap& packages, const std::string& path);

}  // namespace zelkor
