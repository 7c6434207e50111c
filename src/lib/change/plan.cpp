#include "change/plan.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "change/extract.h"

namespace zelkor {
namespace {

using Kind = Action::Kind;

Action make(Kind kind, std::string path, std::string side = {}) {
  Action a;
  a.kind = kind;
  a.path = std::move(path);
  a.side = std::move(side);
  return a;
}

Action missing(std::string path, bool is_dir) {
  Action a = make(Kind::kMissing, std::move(path));
  a.is_dir = is_dir;
  return a;
}

// The recorded sum of a file of `record`, or nullptr for a directory or a path it lacks.
const RecordedSum* recorded_sum(const InstalledPackage& record, const std::string& path) {
  const auto it = record.md5sums.find(path);
  return it == record.md5sums.end() || !it->second ? nullptr : &it->second;
}

// The directories in ascending byte order, so each comes before everything below it.
std::vector<std::string> sorted_dirs(const NewPackage& next) {
  std::vector<std::string> dirs = next.dirs;
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The new record's sums: every directory without a sum, every file with its own.
Md5Sums new_sums(const NewPackage& next) {
  Md5Sums m;
  m.reserve(next.dirs.size() + next.files.size());
  for (const auto& d : next.dirs) m.emplace(d, std::nullopt);
  for (const auto& f : next.files) m.insert_or_assign(f, next.sums.at(f));
  return m;
}

InstalledPackage new_package_record(const NewPackage& next) {
  InstalledPackage record;
  record.version = next.version;
  record.md5sums = new_sums(next);
  record.backup = next.backup;
  return record;
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Appends the new version's directories to `plan`, parents first, and returns those that are
// not there, each of which is below the prefix dir or a directory that is: with all they hold,
// they are the package's alone, and the extracted ones hold nothing else. The first of each such
// tree is moved in `whole`, the others are `covered` by that move.
std::unordered_set<std::string> add_dirs(Plan& plan, const NewPackage& next,
                                         const DiskFacts& disk) {
  std::unordered_set<std::string> absent;
  std::unordered_set<std::string> present;
  for (auto& d : sorted_dirs(next)) {
    Action a = make(Kind::kMakeDir, std::move(d));
    if (const auto time = next.dir_times.find(a.path); time != next.dir_times.end()) {
      a.timed = true;
      a.time = time->second;
    }
    const std::string parent = parent_of(a.path);
    if (absent.contains(parent)) {
      a.covered = true;
      absent.insert(a.path);
    } else if (disk.exists(a.path)) {
      present.insert(a.path);
    } else if ((parent.empty() || present.contains(parent)) && !is_control_file(a.path) &&
               !a.timed) {
      // (Below a directory named like a control file, the control files stay behind. One of
      // which no copy was extracted was there then: it is made again, as are those below it.)
      a.whole = true;
      absent.insert(a.path);
    }
    plan.actions.push_back(std::move(a));
  }
  return absent;
}

}  // namespace

const DiskEntry& DiskFacts::at(const std::string& relative) const {
  static const DiskEntry kAbsent;
  const auto it = entries.find(relative);
  return it == entries.end() ? kAbsent : it->second;
}

FactsWanted facts_for_install(const NewPackage& next, bool force) {
  FactsWanted wanted;
  for (const auto& f : next.files) {
    // Forced, only a backup-listed file's existence matters (it is set aside).
    if (!force || list_names(next.backup, f)) wanted.exists.push_back(f);
  }
  // A directory that is not there at all can be moved in whole.
  wanted.dirs = next.dirs;
  return wanted;
}

FactsWanted facts_for_update(const InstalledPackage& old, const NewPackage& next, bool force) {
  FactsWanted wanted;
  for (const auto& f : next.files) {
    // A file found unchanged on disk goes nowhere, whatever its sum.
    const bool compared = list_names(next.backup, f) && recorded_sum(old, f) != nullptr &&
                          !next.unchanged.contains(f);
    if (!force || compared) {
      wanted.exists.push_back(f);
      // The extraction found it there (and compared it) a moment ago.
      wanted.known.push_back(next.unchanged.contains(f) ? 1 : 0);
    }
    if (compared) wanted.sums.push_back(f);
  }
  wanted.known.resize(wanted.exists.size(), 0);
  // A directory that is not there at all can be moved in whole.
  wanted.dirs = next.dirs;
  const std::unordered_set<std::string_view> new_dirs(next.dirs.begin(), next.dirs.end());
  for (const auto& [path, sum] : old.md5sums) {
    // What the new version has again is not looked at.
    if (next.sums.contains(path) || new_dirs.contains(path)) continue;
    wanted.exists.push_back(path);
    if (sum && list_names(old.backup, path)) wanted.sums.push_back(path);
  }
  return wanted;
}

FactsWanted facts_for_remove(const InstalledPackage& old) {
  FactsWanted wanted;
  for (const auto& [path, sum] : old.md5sums) {
    wanted.exists.push_back(path);
    if (sum && list_names(old.backup, path)) wanted.sums.push_back(path);
  }
  return wanted;
}

Result<Plan> plan_install(const NewPackage& next, const DiskFacts& disk, const std::string& prefix,
                          bool force) {
  if (!force) {
    for (const auto& f : next.files) {
      if (disk.exists(f)) return fail("file exists: " + prefix + "/" + f);
    }
  }
  Plan plan;
  plan.op = Operation::kInstall;
  plan.force = force;
  plan.new_name = next.name;
  plan.new_version = next.version;
  plan.actions.reserve(next.dirs.size() + next.files.size());
  const std::unordered_set<std::string> absent = add_dirs(plan, next, disk);
  for (const auto& f : next.files) {
    Action a = make(Kind::kPlace, f);
    a.keep_existing = list_names(next.backup, f) && disk.exists(f);
    a.covered = !a.keep_existing && absent.contains(parent_of(f));
    plan.actions.push_back(std::move(a));
  }
  plan.phases.push_back({Phase::Kind::kInstall, plan.actions.size()});
  plan.record = new_package_record(next);
  return plan;
}

Result<Plan> plan_update(const std::string& old_name, const InstalledPackage& old,
                         const NewPackage& next, const DiskFacts& disk, const std::string& prefix,
                         bool force) {
  if (!force) {
    for (const auto& f : next.files) {
      if (disk.exists(f) && !old.md5sums.contains(f)) {
        return fail(f + " already exists but is not part of original package");
      }
    }
  }
  Plan plan;
  plan.op = Operation::kUpdate;
  plan.force = force;
  plan.old_name = old_name;
  plan.old_version = old.version;
  plan.new_name = next.name;
  plan.new_version = next.version;
  plan.record = new_package_record(next);
  const Md5Sums& m = plan.record.md5sums;
  plan.actions.reserve(next.dirs.size() + next.files.size() + old.md5sums.size());

  // A directory new in whole goes in with one rename, as in an install.
  const std::unordered_set<std::string> absent = add_dirs(plan, next, disk);
  for (const auto& f : next.files) {
    // A target that holds the new bytes already stays where it is: every row of the table puts
    // the new file at the target then, with no message.
    if (const auto same = next.unchanged.find(f); same != next.unchanged.end()) {
      Action a = make(Kind::kTouch, f);
      a.time = same->second;
      plan.actions.push_back(std::move(a));
      continue;
    }
    // A backup-listed file that the user changed, and that differs from the new version too,
    // stays; the new version goes beside it.
    std::string side;
    const RecordedSum* old_sum = recorded_sum(old, f);
    if (disk.exists(f) && list_names(next.backup, f) && old_sum != nullptr) {
      const std::optional<std::string>& current = disk.at(f).sum;
      if (current && *current != *old_sum && *current != next.sums.at(f)) side = ".zelkor_new";
    }
    Action a = make(Kind::kPlace, f, std::move(side));
    a.covered = a.side.empty() && absent.contains(parent_of(f));
    if (const auto source = next.sources.find(f); source != next.sources.end()) {
      a.source = source->second;
    }
    plan.actions.push_back(std::move(a));
  }
  plan.phases.push_back({Phase::Kind::kUpdate, plan.actions.size()});

  std::vector<std::pair<const RecordedPath*, const RecordedSum*>> old_files;
  std::vector<const RecordedPath*> old_dirs;
  for (const auto& [path, sum] : old.md5sums) {
    if (sum) {
      old_files.emplace_back(&path, &sum);
    } else {
      old_dirs.push_back(&path);
    }
  }
  for (const auto& [path, sum] : old_files) {
    if (m.contains(*path)) {
      plan.actions.push_back(make(Kind::kSkip, *path));
    } else if (!disk.exists(*path)) {
      plan.actions.push_back(missing(*path, false));
    } else if (list_names(old.backup, *path) && disk.at(*path).sum != *sum) {
      plan.actions.push_back(make(Kind::kKeep, *path, ".zelkor_save"));
    } else {
      plan.actions.push_back(make(Kind::kDelete, *path));
    }
  }
  // Deepest first, so a directory is emptied of its subdirectories before it is looked at.
  std::stable_sort(old_dirs.begin(), old_dirs.end(),
                   [](const auto* a, const auto* b) { return a->size() > b->size(); });
  for (const RecordedPath* d : old_dirs) {
    if (m.contains(*d)) {
      plan.actions.push_back(make(Kind::kSkip, *d));
    } else if (!disk.exists(*d)) {
      plan.actions.push_back(missing(*d, true));
    } else if (is_prefix_dir(prefix + "/" + std::string(*d), prefix)) {
      plan.actions.push_back(make(Kind::kSkip, *d));
    } else {
      plan.actions.push_back(make(Kind::kRemoveDir, *d));
    }
  }
  plan.phases.push_back({Phase::Kind::kCleanup, old_files.size() + old_dirs.size()});
  return plan;
}

Plan plan_remove(const std::string& name, const InstalledPackage& old, const DiskFacts& disk,
                 const std::string& prefix) {
  Plan plan;
  plan.op = Operation::kRemove;
  plan.old_name = name;
  plan.old_version = old.version;
  plan.actions.reserve(old.md5sums.size());
  std::vector<std::string> dirs;
  for (const auto& [path, sum] : old.md5sums) {
    if (!sum) {
      dirs.push_back(path);
    } else if (!disk.exists(path)) {
      plan.actions.push_back(missing(path, false));
    } else if (list_names(old.backup, path) && disk.at(path).sum != sum) {
      plan.actions.push_back(make(Kind::kKeep, path, ".zelkor_backup"));
    } else {
      plan.actions.push_back(make(Kind::kDelete, path));
    }
  }
  // Descending byte order puts every directory before the directories that contain it.
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  for (auto& d : dirs) {
    if (!disk.exists(d)) {
      plan.actions.push_back(missing(std::move(d), true));
    } else if (is_prefix_dir(prefix + "/" + d, prefix)) {
      plan.actions.push_back(make(Kind::kSkip, std::move(d)));
    } else {
      plan.actions.push_back(make(Kind::kRemoveDir, std::move(d)));
    }
  }
  plan.phases.push_back({Phase::Kind::kRemove, plan.actions.size()});
  return plan;
}

std::vector<Disowned> find_disowned(const Plan& plan, const InstalledMap& installed, bool always) {
  std::vector<Disowned> out;
  if (plan.op == Operation::kRemove || !(plan.force || always)) return out;
  // The paths where the package's own file ends up; a side file leaves the target as it was.
  std::vector<std::string_view> placed;
  for (const Action& a : plan.actions) {
    if ((a.kind == Kind::kPlace && a.side.empty()) || a.kind == Kind::kTouch) {
      placed.push_back(a.path);
    }
  }
  if (placed.empty()) return out;
  const std::unordered_set<std::string_view> placed_set(placed.begin(), placed.end());
  for (const auto& [name, record] : installed) {
    if (name == plan.old_name || name == plan.new_name) continue;
    // Whichever side is smaller is walked, so a huge map costs no more than its entries once.
    std::unordered_set<std::string_view> hit;
    if (record.md5sums.size() <= placed.size()) {
      for (const auto& [path, sum] : record.md5sums) {
        if (sum && placed_set.contains(path)) hit.insert(path);
      }
    } else {
      for (std::string_view path : placed) {
        const auto it = record.md5sums.find(path);
        if (it != record.md5sums.end() && it->second) hit.insert(path);
      }
    }
    if (hit.empty()) continue;
    Disowned d;
    d.name = name;
    for (std::string_view path : placed) {
      if (hit.contains(path)) d.paths.emplace_back(path);
    }
    d.record = record;
    for (const std::string& path : d.paths) d.record.md5sums.erase(path);
    out.push_back(std::move(d));
  }
  return out;
}

std::string disowned_line(const Plan& plan, const Disowned& from, const std::string& path,
                          const std::string& prefix) {
  return prefix + "/" + path + " now belongs to " + plan.new_name + "-" + plan.new_version +
         ", no longer to " + from.name + "-" + from.record.version;
}

}  // namespace zelkor
