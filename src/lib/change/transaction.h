#pragma once

// Changing the prefix dir safely: one changing run at a time (a lock in the root dir), each
// package's plan written to a journal before the first change, executed with an undo log, and
// its record on disk before the next package starts. A run that died is finished by the next
// changing run.

#include <functional>
#include <string>

#include "change/plan.h"
#include "error.h"
#include "installed_db.h"
#include "platform/platform.h"
#include "root_files.h"

namespace zelkor {

/// One changing run of the root dir.
class Transaction {
 public:
  /// Takes the run lock of the root dir (`files.lock`), waiting (and saying so once on standard
  /// error, with the other run's process id) while another run holds it; Ctrl-C ends the wait.
  static Result<Transaction> begin(const RootFiles& files);

  /// Finishes the package a run that died left in the journal (printing one line on standard
  /// output), recording it in `map`, and removes what is left of dead runs below the tmp dir
  /// and in the root dir.
  Result<void> recover(InstalledMap& map);

  /// Carries out `plan` below `prefix`, moving new files out of `extraction_dir`: writes the
  /// journal, runs the actions with their bars and notes, and records the result in `map` and
  /// on disk. An error or Ctrl-C before the point of no return (the first directory removal)
  /// undoes what the plan did so far; one past it is returned once the rest is done and the
  /// package recorded. A remove that meets an error stops there and keeps its record.
  Result<void> execute(const Plan& plan, const std::string& extraction_dir,
                       const std::string& prefix, InstalledMap& map);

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
  RootFiles files_;
  platform::FileLock lock_;
  CommitHook on_commit_;
  PackageRef source_;
};

}  // namespace zelkor
