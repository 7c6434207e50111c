#include "change/transaction.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "change/execute.h"
#include "change/durability.h"
#include "change/extract.h"
#include "change/journal.h"
#include "console.h"
#include "files.h"
#include "installed_json.h"
#include "paths.h"
#include "provenance.h"
#include "record_log.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

// Puts the plan's outcome into `map` and onto disk (the record log).
Result<void> commit_record(const Plan& plan, const std::string& db, const std::string& prefix,
                           InstalledMap& map, bool recovering = false) {
  // A file has one owner: the packages that recorded what this one put in place give it up.
  // Worked out from the map; a recovery, whose plan does not say whether it was forced, looks.
  const std::vector<Disowned> disowned = find_disowned(plan, map, recovering);
  InstalledPackage record = plan.record;
  record.t = now_seconds();
  switch (plan.op) {
    case Operation::kInstall:
      ZK_TRY_VOID(append_record_change(db, {}, plan.new_name, &record));
      map.insert_or_assign(plan.new_name, std::move(record));
      break;
    case Operation::kUpdate:
      ZK_TRY_VOID(append_record_change(db, plan.old_name, plan.new_name, &record));
      map.erase(plan.old_name);
      map.insert_or_assign(plan.new_name, std::move(record));
      break;
    case Operation::kRemove:
      ZK_TRY_VOID(append_record_change(db, plan.old_name, {}, nullptr));
      map.erase(plan.old_name);
      break;
  }
  for (const Disowned& d : disowned) {
    ZK_TRY_VOID(append_record_change(db, d.name, d.name, &d.record));
    for (const std::string& path : d.paths) {
      const std::string line = disowned_line(plan, d, path, prefix);
      spdlog::info("{}", line);
      print_line(line);
    }
    map.insert_or_assign(d.name, d.record);
  }
  return {};
}

// Puts the plan's provenance (or, without one, the loss of the old entry) into the provenance
// record, after the record itself and before the journal goes.
Result<void> commit_provenance(const Plan& plan, const std::string& path) {
  if (plan.op == Operation::kRemove) return change_provenance(path, plan.old_name, {}, {});
  return change_provenance(path, plan.op == Operation::kUpdate ? plan.old_name : std::string(),
                           plan.new_name, plan.provenance);
}

// Whether `name` is one of the extraction dirs this program makes: ".tmp" and six letters or
// digits.
// Whether `name` is an unfinished save of a file of the root dir: the file's name, ".", the
// process ID, "-", a count, ".tmp" (or one of the two older forms).
bool is_unfinished_save_name(const std::string& name) {
  if (name == "journal.json.tmp") return true;
  if (!name.ends_with(".tmp")) return false;
  const std::string_view stem(name.data(), name.size() - 4);
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view tag = stem.substr(dot + 1);
  const std::size_t dash = tag.find('-');
  const auto digits = [](std::string_view t) {
    return !t.empty() &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string_view::npos) return stem.substr(0, dot) == "installed.json" && digits(tag);
  return digits(tag.substr(0, dash)) && digits(tag.substr(dash + 1));
}

bool is_extraction_dir_name(const std::string& name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (std::size_t i = 4; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// The path, resolved as far as it exists, with "." and ".." taken out.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(to_path(path), ec);
  if (ec) p = fs::absolute(to_path(path), ec).lexically_normal();
  return p;
}

// Whether `inner` is `outer` or lies inside it, both in lexically normal form.
bool lies_in(const fs::path& inner, const fs::path& outer) {
  const fs::path rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// The parts of `relative` that name something: no empty ones and no ".".
std::vector<std::string_view> parts_of(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= relative.size(); ++i) {
    if (i != relative.size() && relative[i] != '/' &&
        !(platform::kBackslashPaths && relative[i] == '\\')) {
      continue;
    }
    const std::string_view part = relative.substr(start, i - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = i + 1;
  }
  return parts;
}

// The message for a stored path that leads into the root dir.
std::string into_root(const std::string& path, const std::string& root) {
  return "the path " + path + " leads into the root dir " + root +
         ": refused, a change only touches paths below its prefix dir outside the root dir";
}

// Whether `spec` (a name, or name-version) names a package recorded in `map`.
bool is_recorded(const std::string& spec, const InstalledMap& map) {
  if (map.contains(spec)) return true;
  for (std::size_t dash = spec.find('-'); dash != std::string::npos;
       dash = spec.find('-', dash + 1)) {
    const auto it = map.find(spec.substr(0, dash));
    if (it != map.end() && it->second.version == spec.substr(dash + 1)) return true;
  }
  return false;
}

// What of the packages a run that died was asked to install or remove it did not get to, once
// the package it was changing is finished: "p2, p3 were not installed"; empty when nothing is
// left or it cannot be told (an update).
std::string left_undone(const std::vector<std::string>& run, Operation op,
                        const InstalledMap& map) {
  if (op == Operation::kUpdate) return {};
  std::string left;
  std::size_t count = 0;
  for (const std::string& spec : run) {
    if (is_recorded(spec, map) == (op == Operation::kInstall)) continue;
    left += (count++ == 0 ? "" : ", ") + spec;
  }
  if (count == 0) return {};
  return left + (count == 1 ? " was" : " were") +
         (op == Operation::kInstall ? " not installed" : " not removed");
}

}  // namespace

RootGuard::RootGuard(const std::string& prefix, const std::string& root) {
  const fs::path p = resolved(prefix);
  const fs::path r = resolved(root);
  prefix_in_root_ = lies_in(p, r);
  if (!lies_in(r, p)) return;
  root_below_ = true;
  for (const fs::path& part : r.lexically_relative(p)) {
    const std::string text = to_utf8(part);
    if (text.empty() || text == ".") continue;
    root_parts_.push_back(platform::comparable_name(text));
  }
}

bool RootGuard::leads_into_root(std::string_view relative) const {
  if (!root_below_) return false;
  if (root_parts_.empty()) return true;  // the prefix dir is the root dir
  const std::vector<std::string_view> parts = parts_of(relative);
  if (parts.size() < root_parts_.size()) return false;
  for (std::size_t i = 0; i < root_parts_.size(); ++i) {
    if (platform::comparable_name(parts[i]) != root_parts_[i]) return false;
  }
  return true;
}

namespace {

// Takes `lock` (exclusive, or shared with the other readers), waiting while another run holds it
// and saying so once on standard error with that run's process id; Ctrl-C ends the wait.
Result<void> wait_for_lock(platform::FileLock& lock, const std::string& path, bool shared) {
  bool said = false;
  for (;;) {
    std::error_code ec;
    if (shared ? lock.try_lock_shared(ec) : lock.try_lock(ec)) return {};
    if (ec) return fail_system("cannot lock " + path, ec);
    if (!said) {
      std::string owner = lock.read_text();
      while (!owner.empty() && (owner.back() == '\n' || owner.back() == '\r')) owner.pop_back();
      const std::string line = "waiting for another run of zelkor to finish" +
                               (owner.empty() ? std::string() : " (process " + owner + ")");
      spdlog::info("{}", line);
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
      said = true;
    }
    if (platform::interrupt_requested()) return fail(interrupted_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<ReadLock> ReadLock::wait(const RootFiles& files) {
  ReadLock hold;
  // No lock file: no changing run has ever been here, and none is running.
  if (hold.lock_.open_existing(to_path(files.lock))) return hold;
  ZK_TRY_VOID(wait_for_lock(hold.lock_, files.lock, true));
  return hold;
}

Result<Transaction> Transaction::begin(const RootFiles& files) {
  Transaction tx(files);
  if (auto ec = tx.lock_.open(to_path(files.lock))) {
    return fail_system("cannot create the lock file " + files.lock, ec);
  }
  ZK_TRY_VOID(wait_for_lock(tx.lock_, files.lock, false));
  if (auto ec = tx.lock_.write_text(std::to_string(platform::current_process_id()) + "\n")) {
    return fail_call("write", {files.lock}, ec);
  }
  return tx;
}

Result<void> Transaction::recover(InstalledMap& map, const std::string& prefix) {
  auto text = ZK_TRY(read_journal_file(files_.journal));
  if (text) {
    auto journal = parse_journal(*text);
    const auto refused = [&](const std::string& why) {
      return fail("the journal " + files_.journal + " cannot be read (" + why +
                  "); it describes a package change that a run did not finish. Nothing was "
                  "changed. Moving it away makes zelkor forget that change");
    };
    if (!journal) return refused(journal.error().message);
    if (!is_prefix_dir(journal->prefix, prefix)) {
      return refused("its line 1: its prefix dir " + journal->prefix +
                     " is not this run's prefix dir " + prefix +
                     "; a run with that --prefix finishes it");
    }
    const fs::path extraction = to_path(journal->extraction_dir);
    // A remove moves nothing out of an extraction dir and may name none.
    const bool extraction_ok =
        (journal->plan.op == Operation::kRemove && journal->extraction_dir.empty()) ||
        (is_extraction_dir_name(to_utf8(extraction.filename())) &&
         is_prefix_dir(to_utf8(extraction.parent_path()), files_.tmp_dir));
    if (!extraction_ok) {
      return refused("its line 1: its extraction dir " + journal->extraction_dir +
                     " is not one of " + files_.tmp_dir);
    }
    const RootGuard guard(prefix, files_.root);
    if (guard.prefix_in_root()) {
      return refused("its line 1: its prefix dir " + prefix + " lies in the root dir " +
                     files_.root);
    }
    for (std::size_t i = 0; i < journal->plan.actions.size(); ++i) {
      const std::string& path = journal->plan.actions[i].path;
      if (guard.leads_into_root(path)) {
        return refused("its line " + std::to_string(i + 3) + ": " + into_root(path, files_.root));
      }
    }
    for (const auto& [path, sum] : journal->plan.record.md5sums) {
      if (guard.leads_into_root(path)) {
        return refused("its line 2: " + into_root(std::string(path), files_.root));
      }
    }
    const Plan& plan = journal->plan;
    ExecuteOptions replay;
    replay.replay = true;
    if (auto ok = execute_plan(plan, journal->prefix, journal->extraction_dir, replay).result;
        !ok) {
      return fail(wrap_error(std::move(ok.error()),
                             "cannot finish the interrupted " + describe(plan) + " that " +
                                 files_.journal +
                                 " describes; mend the cause and run again, "
                                 "or move the journal away to make zelkor forget it"));
    }
    ZK_TRY_VOID(sync_changed_dirs(plan, journal->prefix));
    // What a power cut took from the files is never recorded as their content.
    if (const auto damaged = damaged_files(plan, journal->prefix); !damaged.empty()) {
      std::string list;
      for (std::size_t i = 0; i < damaged.size() && i < 10; ++i) {
        list += (i == 0 ? "" : ", ") + journal->prefix + "/" + damaged[i];
      }
      if (damaged.size() > 10) list += " and " + std::to_string(damaged.size() - 10) + " more";
      return fail("cannot finish the interrupted " + describe(plan) + " that " + files_.journal +
                  " describes: " + std::to_string(damaged.size()) +
                  " of its files do not hold what it records (" + list +
                  "); nothing was recorded. Install the package again with -f after moving the "
                  "journal away");
    }
    ZK_TRY_VOID(commit_record(plan, files_.db, journal->prefix, map, true));
    ZK_TRY_VOID(commit_provenance(plan, files_.provenance));
    if (on_commit_) on_commit_(plan, PackageRef{}, true);
    ZK_TRY_VOID(remove_journal(files_.journal));
    std::string line = "finished the interrupted " + describe(plan);
    if (const std::string left = left_undone(journal->run, plan.op, map); !left.empty()) {
      line += "; " + left;
    }
    spdlog::info("{}", line);
    print_line(line);
  }
  retry_leftovers(prefix);
  // No package is between two states now: whatever dead runs left below the tmp dir, and their
  // unfinished saves, can go.
  std::error_code ec;
  for (fs::directory_iterator it(to_path(files_.tmp_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = to_utf8(it->path().filename());
    if (!is_extraction_dir_name(name)) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed)
      spdlog::warn("failed to remove {}: {}", to_utf8(it->path()),
                   platform::error_message(removed));
  }
  for (fs::directory_iterator it(to_path(files_.root), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = to_utf8(it->path().filename());
    if (is_unfinished_save_name(name)) {
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
  return {};
}

Result<void> Transaction::execute(const Plan& plan, const std::string& extraction_dir,
                                  const std::string& prefix, InstalledMap& map) {
  if (platform::interrupt_requested()) return fail(interrupted_error());
  // What the record of an installed package (installed.json or the record log) says is checked
  // like anything else read from disk before it leads to a change.
  const RootGuard guard(prefix, files_.root);
  if (guard.prefix_in_root()) {
    return fail("the prefix dir " + prefix + " is the root dir " + files_.root +
                " or lies inside it: refused, nothing was changed");
  }
  for (const Action& a : plan.actions) {
    if (guard.leads_into_root(a.path)) {
      const std::string& name = plan.op == Operation::kInstall ? plan.new_name : plan.old_name;
      return fail("package " + name + ": " + into_root(a.path, files_.root) + " (recorded in " +
                  files_.db + " or " + record_log_path(files_.db) + "); nothing was changed");
    }
  }
  // The new files are on disk before the journal that places them is.
  ZK_TRY_VOID(sync_new_files(plan, extraction_dir));
  ZK_TRY_VOID(write_journal(files_.journal, JournalRef{plan, prefix, extraction_dir, &run_}));
  Execution executed = execute_plan(plan, prefix, extraction_dir);
  record_leftovers();
  switch (executed.end) {
    case Execution::End::kUndone:
      // Put back as it was: the journal has nothing left to finish.
    case Execution::End::kStopped:
      // A remove that stopped at an error: the package keeps its record, without the files
      // deleted so far.
      ZK_TRY_VOID(remove_journal(files_.journal));
      return std::move(executed.result);
    case Execution::End::kPartlyUndone:
    case Execution::End::kHalted:
      // Something could not be put back (or, in a test, the run stopped as if killed): the
      // journal stays, and the next run finishes the package instead.
      return std::move(executed.result);
    case Execution::End::kFinished:
      break;
  }
  // Done, or past the point of no return and done but for what failed: the record says so,
  // once the moves it describes are on disk.
  ZK_TRY_VOID(sync_changed_dirs(plan, prefix));
  ZK_TRY_VOID(commit_record(plan, files_.db, prefix, map));
  ZK_TRY_VOID(commit_provenance(plan, files_.provenance));
  if (on_commit_) on_commit_(plan, std::exchange(source_, PackageRef{}), false);
  ZK_TRY_VOID(remove_journal(files_.journal));
  return std::move(executed.result);
}

namespace {

void say(const std::string& line) {
  spdlog::warn("{}", line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The lines of the leftovers list at `path` (none when there is none).
std::vector<std::string> read_leftovers(const std::string& path) {
  std::vector<std::string> lines;
  auto text = read_journal_file(path);
  if (!text || !*text) return lines;
  for (std::string_view rest = **text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

void write_leftovers(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    std::error_code ec;
    fs::remove(to_path(path), ec);
    return;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (auto ok = replace_file_durably(path, text); !ok) {
    say("cannot keep the list of leftovers: " + ok.error().message);
  }
}

}  // namespace

void Transaction::record_leftovers() {
  const std::vector<Leftover> taken = take_leftovers();
  if (taken.empty()) return;
  std::vector<std::string> lines = read_leftovers(files_.leftovers);
  std::unordered_set<std::string> listed(lines.begin(), lines.end());
  for (const Leftover& left : taken) {
    say("cannot delete " + left.path + " (" + left.reason + "); the next changing run tries again");
    if (listed.insert(left.path).second) lines.push_back(left.path);
  }
  write_leftovers(files_.leftovers, lines);
}

void Transaction::retry_leftovers(const std::string& prefix) {
  if (!path_exists(files_.leftovers)) return;
  const std::vector<std::string> lines = read_leftovers(files_.leftovers);
  const RootGuard guard(prefix, files_.root);
  // Listed as the deletions name them: the prefix dir, "/", the relative path.
  const std::string below = prefix + "/";
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    // The list is outside input too: only side names of deletions below this run's prefix dir
    // are deleted; those of other prefix dirs wait for a run with that prefix.
    if (!is_deletion_side_name(line)) {
      spdlog::warn("{}: dropped {}, which is not a side file of a deletion", files_.leftovers,
                   line);
      continue;
    }
    const std::string_view relative =
        std::string_view(line).substr(line.starts_with(below) ? below.size() : 0);
    if (!line.starts_with(below) || installed_json::outside_prefix(relative) != nullptr ||
        guard.leads_into_root(relative)) {
      kept.push_back(line);
      continue;
    }
    if (!path_exists(line)) continue;
    std::error_code ec;
    fs::remove(to_path(line), ec);
    if (!ec) continue;
    say("cannot delete " + line + " (" + platform::error_message(ec) +
        "); the next changing run tries again");
    kept.push_back(line);
  }
  if (kept != lines) write_leftovers(files_.leftovers, kept);
}

Result<void> Transaction::save(const InstalledMap& map) {
  return save_installed_map(map, files_.db);
}

}  // namespace zelkor