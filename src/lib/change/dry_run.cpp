/*
 * Prints what an install, update or remove would do and carries out none of the planned actions.
 * The install and update runs select their packages, look for each package file locally and read
 * its archive into a NewPackage in memory; a removal needs no archive. The disk facts gathered for
 * that package then go to the matching planner, and the resulting actions are printed one by one,
 * ending in a record line. Each package is planned against the same installed map and the disk as
 * it stands, so the effects of packages earlier in the run are not taken into account.
 */
#include "change/dry_run.h"

#include <algorithm>

#include "change/disk_facts.h"
#include "change/extract.h"
#include "change/install.h"
#include "change/plan.h"
#include "change/remove.h"
#include "change/transaction.h"
#include "change/update.h"
#include "console.h"
#include "entry_layout.h"
#include "files.h"
#include "http.h"
#include "names.h"
#include "paths.h"
#include "platform/platform.h"
#include "repos.h"
#include "text.h"
#include "zip.h"

namespace zelkor {
namespace {

// The package file a real run would read, without downloading: a local path as it is, a web
// URL from the cache when it is complete there; nullopt when only a download would bring it.
std::optional<std::string> local_file(const std::string& url, const std::string& cache_dir) {
  // Not checked for existence here: a missing local file surfaces as an error when read_package
  // opens it.
  if (!is_url(url)) return url;
  const std::string cached = cache_dir + "/" + get_package_fn(url);
  // Presence under the final cache name is the whole test; neither size nor checksum is compared
  // at this point.
  if (path_exists(cached, Links::kFollowed)) return cached;
  return std::nullopt;
}

// The package as the extraction would describe it, read from the archive into memory: its
// directories and files as the extraction lists them (see lay_out_entries), the MD5 of every
// file (a later entry of a name wins), and the backup list.
Result<NewPackage> read_package(const std::string& archive_path, const PackageRef& ref) {
  auto archive = ZK_TRY(ZipArchive::open(archive_path));
  const std::vector<ZipEntry>& entries = archive.entries();
  const EntryLayout layout = lay_out_entries(entries);
  NewPackage next;
  next.name = ref.name;
  next.version = ref.version;
  // The backup list is the file that reading ".zelkor_backup" in the extraction dir finds.
  const NameFold fold = native_name_fold();
  // Without a native fold, names are compared exactly. With one that lowers case, an entry
  // ".ZELKOR_BACKUP" is taken for the backup list too, since both sides of the comparison are
  // folded.
  auto compared = [fold](const std::string& path) { return fold != nullptr ? fold(path) : path; };
  const std::string backup_list = compared(".zelkor_backup");
  std::optional<std::string> backup_text;
  platform::Md5 md5;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& entry = entries[i];
    // The refusal is met in entry order, so a read error in an earlier entry is returned instead
    // of it.
    if (i == layout.named) return fail(refusal_message(entry.name, layout.refusal, "the package"));
    // Directories have no content to sum; they still reach next.dirs through listed_paths below.
    if (entry.is_directory() || layout.path_of[i] == EntryLayout::kNone) continue;
    const std::string& path = layout.listed(i);
    const auto handle = ZK_TRY(archive.open_entry(i));
    // One hasher serves the whole loop, so it must start afresh for each entry or the sums would
    // run together.
    md5.reset();
    std::string text;
    // Only the backup list is collected as text; other files pass through the hash chunk by chunk
    // and are not held in memory.
    const bool backup = compared(path) == backup_list;
    ZK_TRY_VOID(archive.read_entry(handle, [&](const unsigned char* data, std::size_t size) {
      md5.update(data, size);
      if (backup) text.append(reinterpret_cast<const char*>(data), size);
      return Result<void>();
    }));
    // Assigned, not appended: when two entries map to the backup list, the text of the later one
    // stands alone.
    if (backup) backup_text = std::move(text);
    if (!is_control_file(path)) next.sums[path] = md5_hex(md5.finish());
  }
  ExtractedFiles listed = listed_paths(layout);
  next.dirs = std::move(listed.dirs);
  next.files = std::move(listed.files);
  // A backup list that is not valid UTF-8 is no error: next.backup stays empty, as if the archive
  // had none.
  if (backup_text && is_valid_utf8(*backup_text)) next.backup = text_lines(*backup_text);
  return next;
}

// Everything the plan looks at, and whether every file and directory is there already, so the
// printed plan can tell added from replaced and made from present.
Result<DiskFacts> facts_for_showing(const std::string& prefix, FactsWanted wanted,
                                    const NewPackage* next) {
  // Appended at the end because gather_disk_facts reads known[i] as the answer for exists[i];
  // inserting in front would shift that pairing. Paths past the end of known are probed. A removal
  // passes null and looks up only what its planner asked for.
  if (next != nullptr) {
    wanted.exists.insert(wanted.exists.end(), next->files.begin(), next->files.end());
    wanted.exists.insert(wanted.exists.end(), next->dirs.begin(), next->dirs.end());
  }
  // A check count of 0 means that no progress bar is made and the empty stop callback is never
  // called.
  return gather_disk_facts(prefix, wanted, 0, {}, {});
}

void show(const std::string& line) { print_line("  " + line); }

// Lines come in the order of plan.actions, then the disowned paths, then the record. The counts
// cover what the package holds, not what changes: three placed files and one touched file give "4
// files", even if all four exist already.
void print_plan(const Plan& plan, const DiskFacts& disk, const std::string& prefix,
                const InstalledMap& installed) {
  using Kind = Action::Kind;
  std::size_t files = 0, dirs = 0;
  for (const Action& a : plan.actions) {
    const std::string t = prefix + "/" + a.path;
    switch (a.kind) {
      case Kind::kMakeDir:
        ++dirs;
        // A directory that is already there is counted but gets no line.
        if (!disk.exists(a.path)) show("create dir " + t);
        break;
      case Kind::kPlace:
        ++files;
        // May be followed by a second line for the same path: disk holds the state before the
        // change, so an existing file shows as "keep" and then "replace".
        if (a.keep_existing) show("keep " + t + " as " + t + ".zelkor_save");
        // With a side suffix the new file lands beside the target: for path "etc/a", prefix "/p"
        // and side ".x" the line reads "add /p/etc/a.x (the changed /p/etc/a stays)".
        if (!a.side.empty()) {
          show("add " + t + a.side + " (the changed " + t + " stays)");
        } else {
          show((disk.exists(a.path) ? "replace " : "add ") + t);
        }
        break;
      case Kind::kTouch:
        // Shown as what it amounts to: the target holds the new file afterwards.
        ++files;
        show("replace " + t);
        break;
      case Kind::kKeep:
        show("keep " + t + " as " + t + a.side);
        break;
      case Kind::kDelete:
        show("delete " + t);
        break;
      case Kind::kRemoveDir:
        show("delete dir " + t + " (when empty)");
        break;
      case Kind::kMissing:
        show("already gone: " + t);
        break;
      case Kind::kSkip:
        break;
    }
  }
  for (const Disowned& d : find_disowned(plan, installed)) {
    for (const std::string& path : d.paths) show(disowned_line(plan, d, path, prefix));
  }
  if (plan.op == Operation::kRemove) {
    show("record: " + plan.old_name + " removed");
  } else {
    show("record: " + plan.new_name + "-" + plan.new_version + " (" + std::to_string(files) +
         " files, " + std::to_string(dirs) + " directories)");
  }
}

// The plan, or why the operation would refuse it.
void print_plan_or_refusal(const Result<Plan>& plan, const DiskFacts& disk,
                           const std::string& prefix, const InstalledMap& installed) {
  // A refusal is output, not a failure: the caller goes on to the next package and can still
  // return success. Errors passed up by ZK_TRY, such as an unreadable archive, end the run
  // instead.
  if (!plan) {
    show("refused: " + plan.error().message);
    return;
  }
  print_plan(*plan, disk, prefix, installed);
}

// Only reports the journal and leaves it alone, so the plans that follow describe the disk with
// that change still unfinished.
void note_pending_journal(const RootFiles& files) {
  if (path_exists(files.journal)) {
    print_line("note: " + files.journal +
               " holds an interrupted change; the next changing run finishes it first");
  }
}

}  // namespace

Result<void> dry_run_install(const std::vector<std::string>& specs, const InstalledMap& installed,
                             const ChangeOptions& options, const RootFiles& files) {
  const std::string& prefix = options.prefix;
  const bool force = options.force;
  note_pending_journal(files);
  PackageChecks checks = ZK_TRY(PackageChecks::create(options, files.cache_dir));
  const AvailableMap available = ZK_TRY(get_available_packages(
      options.repos, options.offline, options.unverified_ssl, checks.origins()));
  const std::vector<PackageRef> chosen =
      ZK_TRY(select_install(specs, installed, available, force, false));
  for (const PackageRef& ref : chosen) {
    print_line("dry run: install " + ref.name + "-" + ref.version + " from " + redact_url(ref.url));
    show(checks.describe(ref));
    const auto local = local_file(ref.url, files.cache_dir);
    // Without the archive there is nothing to plan, so the record line carries no counts and the
    // loop moves on.
    if (!local) {
      show(
          "the package file is not in the cache: its files are known only once it is "
          "downloaded");
      show("record: " + ref.name + "-" + ref.version);
      continue;
    }
    const NewPackage next = ZK_TRY(read_package(*local, ref));
    const DiskFacts disk = ZK_TRY(facts_for_showing(prefix, facts_for_install(next, force), &next));
    print_plan_or_refusal(plan_install(next, disk, prefix, force), disk, prefix, installed);
  }
  return {};
}

Result<void> dry_run_update(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const ChangeOptions& options, const RootFiles& files) {
  const std::string& prefix = options.prefix;
  const bool force = options.force;
  note_pending_journal(files);
  PackageChecks checks = ZK_TRY(PackageChecks::create(options, files.cache_dir));
  const std::vector<PackageUpdate> updates =
      ZK_TRY(select_updates(specs, installed, options, checks.origins()));
  for (const PackageUpdate& u : updates) {
    print_line("dry run: update " + u.old_name + "-" + u.old_version + " -> " + u.next.name + "-" +
               u.next.version + " from " + redact_url(u.next.url));
    show(checks.describe(u.next));
    // at() throws for an unknown name, so this relies on select_updates giving only old names
    // found in installed.
    const InstalledPackage& old = installed.at(u.old_name);
    const auto local = local_file(u.next.url, files.cache_dir);
    if (!local) {
      show(
          "the package file is not in the cache: its files are known only once it is "
          "downloaded; the " +
          std::to_string(old.md5sums.size()) + " entries of " + u.old_name + "-" + u.old_version +
          " are replaced or removed");
      show("record: " + u.next.name + "-" + u.next.version);
      continue;
    }
    const NewPackage next = ZK_TRY(read_package(*local, u.next));
    const DiskFacts disk =
        ZK_TRY(facts_for_showing(prefix, facts_for_update(old, next, force), &next));
    print_plan_or_refusal(plan_update(u.old_name, old, next, disk, prefix, force), disk, prefix,
                          installed);
  }
  return {};
}

// The two pointers choose the operation: next null is a removal, old null an install, both set an
// update. Both null is not allowed, as the removal branch dereferences old. Selecting packages and
// printing a heading are left to the caller.
Result<void> print_package_plan(const PackageRef* next, const std::string& old_name,
                                const InstalledPackage* old, const ChangeOptions& options,
                                const std::string& cache_dir, const InstalledMap& installed) {
  const std::string& prefix = options.prefix;
  const bool force = options.force;
  if (next == nullptr) {
    const DiskFacts disk = ZK_TRY(facts_for_showing(prefix, facts_for_remove(*old), nullptr));
    // plan_remove returns a plan and not a Result, so there is no refusal to print.
    print_plan(plan_remove(old_name, *old, disk, prefix), disk, prefix, installed);
    return {};
  }
  const auto local = local_file(next->url, cache_dir);
  if (!local) {
    show("the package file is not in the cache: its files are known only once it is downloaded");
    show("record: " + next->name + "-" + next->version);
    return {};
  }
  const NewPackage package = ZK_TRY(read_package(*local, *next));
  if (old == nullptr) {
    const DiskFacts disk =
        ZK_TRY(facts_for_showing(prefix, facts_for_install(package, force), &package));
    print_plan_or_refusal(plan_install(package, disk, prefix, force), disk, prefix, installed);
  } else {
    const DiskFacts disk =
        ZK_TRY(facts_for_showing(prefix, facts_for_update(*old, package, force), &package));
    print_plan_or_refusal(plan_update(old_name, *old, package, disk, prefix, force), disk, prefix,
                          installed);
  }
  return {};
}

Result<void> dry_run_remove(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const ChangeOptions& options) {
  const std::string& prefix = options.prefix;
  const std::vector<std::string> names = ZK_TRY(select_remove(specs, installed));
  for (const std::string& name : names) {
    const InstalledPackage& old = installed.at(name);
    print_line("dry run: remove " + name + "-" + old.version);
    const DiskFacts disk = ZK_TRY(facts_for_showing(prefix, facts_for_remove(old), nullptr));
    print_plan(plan_remove(name, old, disk, prefix), disk, prefix, installed);
  }
  return {};
}

}  // namespace zelkor
