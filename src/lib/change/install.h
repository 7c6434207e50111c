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
#include "trust.h"

namespace zelkor {

/// Installs the packages named by `specs` below `prefix`, each recorded in `installed` (and on
/// disk, through `tx`) as soon as it is in place. True when the operation ran to its end; false
/// when it stopped early without error (declined, download only).
Result<bool> install_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                              const ChangeOptions& options, Transaction& tx);

/// Puts the downloaded package `package` on disk below the prefix dir: extracts it into a fresh
/// extraction dir below the tmp dir (removed on every path out), refuses it when one of its
/// files exists unless forced, creates its directories, moves its files into place and sets
/// aside an existing backup-listed file as ".zelkor_save"; then records it in `installed`, with
/// `provenance` (when given) in the provenance record.
Result<void> install_package(const PackageRef& package, const ChangeOptions& options,
                             InstalledMap& installed, Transaction& tx,
                             const Provenance* provenance = nullptr);

/// The check of the signatures the repositories require, shared by install and update: loads
/// the trusted keys, then verifies each downloaded package (see verify_package) and keeps what the
/// provenance record stores of it.
class PackageChecks {
 public:
  /// Fails for a repository line whose key cannot be loaded.
  static Result<PackageChecks> create(const ChangeOptions& options, const std::string& cache_dir);
  /// Where the listing of this run offered each URL; handed to get_available_packages.
  OriginMap* origins() { return &origins_; }
  /// Removes a kept signature whose package file is not in the cache (before downloading).
  void before_download(const PackageRef& ref) const;
  /// Whether and by which keys `ref` would be verified, for the dry run.
  std::string describe(const PackageRef& ref) const;
  /// Verifies the downloaded `ref` (its local file may be replaced by a fresh copy).
  Result<Provenance> verify(PackageRef& ref) const;

 private:
  PackageChecks(const ChangeOptions& options, const std::string& cache_dir, TrustedKeys keys);
  const ChangeOptions* options_;
  std::string cache_dir_;
  TrustedKeys keys_;
  OriginMap origins_;
};

/// The packages an install of `specs` chooses from `available`, refusing installed ones (unless
/// `force` or `downloadonly`), printing "install {}-{}" ("download" with `downloadonly`) for each.
Result<std::vector<PackageRef>> select_install(const std::vector<std::string>& specs,
                                               const InstalledMap& installed,
                                               const AvailableMap& available, bool force,
                                               bool downloadonly);

}  // namespace zelkor
