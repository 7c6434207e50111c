#pragma once

// The decisions of install, update and remove, made before anything on disk changes: a pure
// function from what is known (the old record, the new package's files with their sums, what is
// on disk, the backup lists, the force switch) to an ordered list of actions and the record to
// store. The executor (change/execute.h) carries the list out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entry_layout.h"
#include "error.h"
#include "installed_db.h"
#include "provenance.h"

namespace zelkor {

/// One package as selection, download and the operations pass it on.
struct PackageRef {
  std::string name;
  std::string version;   // with the release, e.g. 1.2.3-4
  std::string url;       // where it was offered (web address or file path)
  std::string local_fn;  // the package file on the local disk, once downloaded
  std::string web_url;   // a web address offering the same file (for a damaged cached copy)
  std::vector<std::string> mirrors;  // other web addresses of the same file, in repository order
};

/// What is at a target path before the package is changed. The plans only ask whether anything
/// is there; kOther stands for an entry whose kind was not looked at.
enum class DiskKind : char { kAbsent, kFile, kDirectory, kOther };

struct DiskEntry {
  DiskKind kind = DiskKind::kAbsent;
  std::optional<std::string> sum;  // the file's MD5, where the planner needs it
};

/// The facts the planner asks about, keyed by relative path; a path not in the map is absent.
struct DiskFacts {
  std::unordered_map<std::string, DiskEntry> entries;
  const DiskEntry& at(const std::string& relative) const;
  bool exists(const std::string& relative) const { return at(relative).kind != DiskKind::kAbsent; }
};

struct Action {
  enum class Kind : char {
    kMakeDir,    // create the directory when missing; give it its extracted copy's attributes;
                 // with `whole`, first try to move the extracted directory there in one rename
    kPlace,      // move the extracted file to the target + `side` ("" or ".zelkor_new"); with
                 // `keep_existing`, first move an existing target to target + ".zelkor_save"
    kKeep,       // move the (changed) target to target + `side`, a side file that stays
    kDelete,     // delete the target
    kRemoveDir,  // remove the directory when it is empty
    kMissing,    // a recorded file (or directory, `is_dir`) is gone: a warning
    kSkip,       // nothing to do for this entry; the bar still advances
    kTouch,      // the target already holds the new file's bytes: give it the new file's
                 // `time` (access and modification) instead of moving a copy into place
  };
  Kind kind = Kind::kSkip;
  std::string path;  // relative path below the prefix dir
  std::string side;  // suffix of the side file, or empty
  bool keep_existing = false;
  bool is_dir = false;
  // kMakeDir: nothing is at the target, nor at any directory or file below it, and its parent
  // is there: the extracted directory can go there whole, with everything below it.
  bool whole = false;
  // Below a `whole` directory: nothing is left to do once that directory was moved.
  bool covered = false;
  std::int64_t time = 0;  // kTouch, and kMakeDir with `timed`: seconds since the epoch
  // kMakeDir: no copy of the directory was extracted; it gets `time` as both its times and the
  // read-only attribute of a new directory (that of the extraction dir).
  bool timed = false;
  // kPlace: where the extracted file is below the extraction dir, when not at `path`.
  std::string source;

  friend bool operator==(const Action&, const Action&) = default;
};

enum class Operation : char { kInstall, kUpdate, kRemove };

/// A run of actions shown under one bar.
struct Phase {
  /// What the run does, which the bar names.
  enum class Kind : char { kInstall, kUpdate, kCleanup, kRemove };
  Kind kind = Kind::kInstall;
  std::size_t count = 0;

  friend bool operator==(const Phase&, const Phase&) = default;
};

/// Everything one package's change does, in order.
struct Plan {
  Operation op = Operation::kInstall;
  std::string old_name, old_version;  // update and remove
  std::string new_name, new_version;  // install and update
  std::vector<Action> actions;
  std::vector<Phase> phases;  // their counts add up to the number of actions
  InstalledPackage record;    // the record stored afterwards (install and update)
  // Made with -f: files other packages record may be replaced, so the records are looked
  // through for them when the plan is recorded (see find_disowned). Not kept in the journal.
  bool force = false;
  std::optional<Provenance> provenance;  // stored beside the record (install and update)
};

/// A package's files as extracted (see ExtractedFiles: its directories and files, control files
/// left out, the MD5 of every file, what the extraction left out or wrote elsewhere), with its
/// name, version and backup list.
struct NewPackage : ExtractedFiles {
  std::string name, version;
  std::optional<std::vector<std::string>> backup;
};

/// The paths whose facts a plan needs: `exists` for every path it looks at, `sums` for the
/// subset whose content it compares (only when the file exists).
struct FactsWanted {
  std::vector<std::string> exists;
  std::vector<std::string> sums;
  /// Directories whose existence the plan looks at too, never under the check bar.
  std::vector<std::string> dirs;
  /// Beside `exists` (or empty): a non-zero entry marks a path already known to exist, which is
  /// not looked up again.
  std::vector<char> known;
};

/// The facts that plan_install, plan_update and plan_remove look at.
FactsWanted facts_for_install(const NewPackage& next, bool force);
FactsWanted facts_for_update(const InstalledPackage& old, const NewPackage& next, bool force);
FactsWanted facts_for_remove(const InstalledPackage& old);

/// Installs `next` below `prefix` (used only for messages). Without `force` an existing file
/// is the error "file exists: {target}".
Result<Plan> plan_install(const NewPackage& next, const DiskFacts& disk, const std::string& prefix,
                          bool force);

/// Replaces `old_name` (record `old`) by `next` below `prefix`. Without `force` an existing file
/// that the old record does not list is the error "{path} already exists but is not part of
/// original package".
Result<Plan> plan_update(const std::string& old_name, const InstalledPackage& old,
                         const NewPackage& next, const DiskFacts& disk, const std::string& prefix,
                         bool force);

/// Removes `name` (record `old`) from below `prefix`.
Plan plan_remove(const std::string& name, const InstalledPackage& old, const DiskFacts& disk,
                 const std::string& prefix);

/// An installed package that records files a plan puts its own file at: a file has one owner,
/// so the package's record gives them up when the plan is recorded.
struct Disowned {
  std::string name;                // the package that recorded the paths
  InstalledPackage record;         // its record without them
  std::vector<std::string> paths;  // the paths it gives up, in the plan's order
};

/// The packages other than the plan's own (its old and new name) whose records list, as a file,
/// a path where `plan` puts a file of its package (placed at the target, or found there with
/// the same bytes), in the map's order. A directory stays shared. Only a forced plan is looked
/// at, unless `always`: without -f a file that is there stops the package, and looking through
/// every record costs about as much as loading them. Pure.
std::vector<Disowned> find_disowned(const Plan& plan, const InstalledMap& installed,
                                    bool always = false);

/// "{prefix}/{path} now belongs to {new}-{version}, no longer to {name}-{version}".
std::string disowned_line(const Plan& plan, const Disowned& from, const std::string& path,
                          const std::string& prefix);

}  // namespace zelkor
