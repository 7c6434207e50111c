#pragma once

// Changing the prefix dir safely: one changing run at a time (a lock in the root dir), each
// package's plan written to a journal before the first change, executed with an undo log, and
// its record on disk before the next package starts. A run that died is finished by the next
// changing run.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "change/plan.h"
#include "error.h"
#include "installed_db.h"
#include "platform/platform.h"
#include "root_files.h"

namespace zelkor {

/// Where the root dir lies as seen from a prefix dir, for refusing stored paths that lead into
/// it. Both dirs are resolved as they are now (links, "." and ".." on the way); the paths asked
/// about are compared as written, letter case as the file system compares it.
class RootGuard {
 public:
  RootGuard(const std::string& prefix, const std::string& root);
  /// Whether the prefix dir is the root dir or lies inside it.
  bool prefix_in_root() const { return prefix_in_root_; }
  /// Whether `relative` (a path below the prefix dir without ".." parts, "/" between its
  /// parts, also "\" on Windows) names the root dir or something inside it.
  bool leads_into_root(std::string_view relative) const;

 private:
  bool prefix_in_root_ = false;
  bool root_below_ = false;
  std::vector<std::string> root_parts_;  // the root dir's path below the prefix dir, comparable
};

/// A reader's shared hold on the run lock, so that what it reads (check, show_untracked) is not
/// in the middle of a change.
class ReadLock {
 public:
  /// Waits while a changing run holds the lock, saying so once on standard error as the changing
  /// runs do (Ctrl-C ends the wait and the process). Holds nothing where there is no lock file
  /// (no changing run has been here) or it cannot be opened.
  static Result<ReadLock> wait(const RootFiles& files);

 private:
  ReadLock() = default;
  platform::FileLock lock_;
};

/// One changing run of the root dir.
class Transaction {
 public:
  /// Takes the run lock of the root dir (`files.lock`), waiting (and saying so once on standard
  /// error, with the other run's process id) while another run holds it; Ctrl-C ends the wait.
  static Result<Transaction> begin(const RootFiles& files);

  /// Finishes the package a run that died left in the journal (printing one line on standard
  /// output), recording it in `map`, and removes what is left of dead runs below the tmp dir
  /// and in the root dir. A journal is refused, naming it and the line, when its prefix dir is
  /// not `prefix` (this run's), its extraction dir is not one of this root dir's, or one of its
  /// paths leads into the root dir.
  Result<void> recover(InstalledMap& map, const std::string& prefix);

  /// Carries out `plan` below `prefix`, moving new files out of `extraction_dir`: writes the
  /// journal, runs the actions with their bars and notes, and records the result in `map` and
  /// on disk. An error or Ctrl-C before the point of no return (the first directory removal)
  /// undoes what the plan did so far; one past it is returned once the rest is done and the
  /// package recorded. A remove that meets an error stops there and keeps its record.
  Result<void> execute(const Plan& plan, const std::string& extraction_dir,
                       const std::string& prefix, InstalledMap& map);

  /// The packages this run was asked to change, as given: every journal keeps them, so that a
  /// run finishing one that died can say which of them were left undone.
  void set_run_packages(std::vector<std::string> names) { run_ = std::move(names); }

  /// Writes `map` to installed.json, replacing the record log.
  Result<void> save(const InstalledMap& map);

  const RootFiles& files() const { return files_; }

  /// Called once a package's record is on disk, before its journal goes: with its plan, the
  /// package file it came from (set_source; empty for a remove and for a finished interrupted
  /// change) and whether recover() finished it.
  using CommitHook = std::function<void(const Plan&, const PackageRef&, bool recovered)>;
  void on_commit(CommitHook hook) { on_commit_ = std::move(hook); }
  /// The package file the next execute() installs.
  void set_source(const PackageRef& source) { source_ = source; }

 private:
  explicit Transaction(RootFiles files) : files_(std::move(files)) {}
  /// Says on standard error which side files this run could not delete and adds them to the
  /// leftovers list, so that a later run deletes them.
  void record_leftovers();
  /// Deletes the side files of the leftovers list that lie below `prefix`, keeping (and saying
  /// on standard error) those that still cannot go.
  void retry_leftovers(const std::string& prefix);
  RootFiles files_;
  platform::FileLock lock_;
  CommitHook on_commit_;
  PackageRef source_;
  std::vector<std::string> run_;
};

}  // namespace zelkor
