// The commands of package sets: pin and unpin, history, export, and the import and rollback
// that make the installed set match a document or an earlier state.

#include "sets_commands.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "change/sets.h"
#include "change/transaction.h"
#include "console.h"
#include "files.h"
#include "history.h"
#include "installed_db.h"
#include "names.h"
#include "paths.h"
#include "pins.h"
#include "platform/platform.h"
#include "provenance.h"
#include "query.h"
#include "record_log.h"
#include "text.h"

namespace zelkor {

// pin and unpin under the run lock; the changed pins are one history entry.
Result<void> run_pin(const PinArgs& args, bool pin, const Setup& setup,
                     const std::vector<std::string>& words) {
  // The order below matters: the handler is in place before the transaction begins, and history is
  // tied to the transaction before recover can commit anything.
  platform::install_interrupt_handler();
  auto tx = ZK_TRY(Transaction::begin(setup.files));
  HistoryRecorder history = HistoryRecorder::open(setup.files, history_command_line(words));
  record_commits(tx, history);
  auto installed = ZK_TRY(load_installed_map(setup.files.db));
  // Looked up before recover runs, as it tells whether an earlier run left a journal. Pinning
  // itself never changes the installed set, so the set is saved only when there was something to
  // recover.
  const bool unfinished = path_exists(tx.files().journal);
  ZK_TRY_VOID(tx.recover(installed, setup.prefix));
  if (unfinished) ZK_TRY_VOID(tx.save(installed));
  Pins pins = ZK_TRY(load_pins(setup.files.pins));
  std::vector<HistoryChange> changes;
  std::vector<std::string> lines;
  for (const std::string& spec : args.packages) {
    const auto [name, version] = split_package_name_version(spec);
    // One name that is not found ends the whole command here, before save_pins, so either all the
    // named packages are handled or the pins file stays as it was.
    const InstalledPackage* record =
        ZK_TRY(find_installed(installed, name, version, name.empty() ? spec : name));
    const std::string shown = name + "-" + record->version;
    const auto old = pins.find(name);
    if (pin) {
      // A pin holds the installed version. Repeating it adds no history change; this also covers a
      // package named twice in one command, since `pins` is updated inside the loop.
      if (old != pins.end() && old->second == record->version) {
        lines.push_back(shown + " is already pinned");
        continue;
      }
      // Moving a pin is recorded as two changes: with foo pinned at 1.0 and 1.2 installed, history
      // gets "unpin foo 1.0" and then "pin foo 1.2", so the old version is not lost.
      if (old != pins.end()) changes.push_back({"unpin", name, old->second, {}, {}, {}, {}, {}});
      pins[name] = record->version;
      changes.push_back({"pin", name, {}, record->version, {}, {}, {}, {}});
      lines.push_back("pinned " + shown);
    } else if (old == pins.end()) {
      lines.push_back(name + " is not pinned");
    } else {
      // The old version goes into the change first, because the erase below invalidates `old`.
      changes.push_back({"unpin", name, old->second, {}, {}, {}, {}, {}});
      pins.erase(old);
      lines.push_back("unpinned " + shown);
    }
  }
  // History and the printed lines follow the save, so a failed save reports no pin as changed.
  if (!changes.empty()) ZK_TRY_VOID(save_pins(setup.files.pins, pins));
  for (HistoryChange& c : changes) history.add(std::move(c));
  for (const std::string& line : lines) print_line(line);
  return {};
}

// The history, newest entry last; damaged lines are named on standard error.
Result<void> run_history(const HistoryArgs& args, const Setup& setup) {
  const History history = read_history(setup.files.history);
  // Only a history that gave no text at all is an error here; when some text was read, it is still
  // shown despite `unwritable`.
  if (history.text.empty() && !history.unwritable.empty()) {
    return fail("cannot read the history file " + setup.files.history + ": " + history.unwritable);
  }
  for (const DamagedLine& d : history.damaged) {
    std::fprintf(stderr, "%s:%zu: not a history entry (%s); skipped\n", setup.files.history.c_str(),
                 d.line, d.reason.c_str());
  }
  // Puts the damage notes out before the listing starts on standard output; keeping the two
  // streams apart leaves the JSON free of them.
  std::fflush(stderr);
  if (args.json) return write_history_json(history, std::cout);
  print_history(history, std::cout);
  return finish_output(std::cout);
}

namespace {

// Whether `path` names a file below the directory `dir` (letter case aside, links resolved as far
// as they exist).
bool lies_below(const std::string& path, const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::weakly_canonical(to_path(path), ec);
  if (ec) return false;
  const std::filesystem::path top = std::filesystem::weakly_canonical(to_path(dir), ec);
  if (ec) return false;
  auto f = file.begin();
  // Compares whole path components, not characters: below "/opt/z" the file "/opt/z/a" matches,
  // while "/opt/zz/a" fails at the third component.
  for (auto t = top.begin(); t != top.end(); ++t, ++f) {
    if (t->empty()) continue;  // the trailing empty part of "dir/"
    if (f == file.end() || !ascii_iequals(to_utf8(*f), to_utf8(*t))) return false;
  }
  // Something must be left over after the components of `dir`, so `dir` itself does not count as
  // below it.
  return f != file.end();
}

}  // namespace

// Refuses a target in the root dir before reading anything, since replacing a file there could
// destroy the very state being exported.
Result<void> run_export(const ExportArgs& args, const Setup& setup) {
  if (args.output && lies_below(*args.output, setup.files.root)) {
    return fail("the export cannot be written to " + *args.output + ": it lies in the root dir " +
                setup.files.root);
  }
  const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
  const Pins pins = ZK_TRY(load_pins(setup.files.pins));
  const History history = read_history(setup.files.history);
  const ProvenanceMap provenance = ZK_TRY(load_provenance(setup.files.provenance));
  // The document is complete in memory before the output is touched, so a failed load leaves an
  // earlier export file unchanged.
  const std::string doc =
      export_document(installed, pins, history.entries, setup.files.cache_dir, provenance);
  if (args.output) return replace_file_durably(*args.output, doc);
  std::cout << doc;
  return finish_output(std::cout);
}

namespace {

// The flags import and rollback have in common. Both callers fill it by position, and as all are
// bool, a changed field order would swap flags without a compile error.
struct SetRunArgs {
  bool yes, no, dry_run, offline, unverified_ssl;
};

ChangeOptions set_change_options(const SetRunArgs& a, const Setup& setup) {
  // Goes through InstallArgs so that change_options adds the prefix and repositories; flags not
  // set here, such as force, keep their InstallArgs defaults.
  InstallArgs args;
  args.yes = a.yes;
  args.no = a.no;
  args.offline = a.offline;
  args.unverified_ssl = a.unverified_ssl;
  return change_options(args, setup);
}

// The installed packages that `wanted` changes (another version, or removed) must have been
// installed under this prefix dir, as update and remove require; with `exact`, every installed
// package the document does not name too.
Result<void> check_wanted_prefixes(const std::vector<WantedPackage>& wanted, bool exact,
                                   const InstalledMap& installed, const Setup& setup) {
  std::vector<std::string> changed;
  std::set<std::string> named;
  for (const WantedPackage& w : wanted) {
    // Entered before the skip below, so `exact` does not take a package that needs no change for
    // an unnamed one.
    named.insert(w.name);
    const auto record = installed.find(w.name);
    if (record == installed.end() || w.any_version) continue;
    // No version means removal. With 1.0 installed, a wanted 2.0 or a removal counts as a change,
    // a wanted 1.0 does not.
    if (!w.version || *w.version != record->second.version) changed.push_back(w.name);
  }
  if (exact) {
    for (const auto& [name, record] : installed) {
      if (!named.contains(name)) changed.push_back(name);
    }
  }
  // A run that only adds packages ends here and never depends on the provenance file being
  // readable.
  if (changed.empty()) return {};
  const ProvenanceMap provenance = ZK_TRY(load_provenance(setup.files.provenance));
  return check_prefixes(provenance, installed, changed, setup.prefix);
}

// Import and rollback: `wanted` (from the history as it was before the run) carried out under
// the run lock as one history entry, or shown without it for a dry run.
template <class Wanted>
Result<void> run_set_change(const SetRunArgs& a, ApplySettings settings, const Setup& setup,
                            const std::vector<std::string>& words, Wanted wanted_of,
                            const char* completed) {
  settings.dry_run = a.dry_run;
  settings.cache_dir = setup.files.cache_dir;
  const ChangeOptions options = set_change_options(a, setup);
  // A dry run begins no transaction and saves nothing: apply_wanted gets null for transaction and
  // history, and the maps are local copies.
  if (a.dry_run) {
    InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
    Pins pins = ZK_TRY(load_pins(setup.files.pins));
    const std::vector<WantedPackage> wanted =
        ZK_TRY(wanted_of(read_history(setup.files.history).entries));
    ZK_TRY_VOID(check_wanted_prefixes(wanted, settings.exact, installed, setup));
    ZK_TRY_VOID(apply_wanted(wanted, settings, installed, pins, options, nullptr, nullptr));
    return {};
  }
  platform::install_interrupt_handler();
  auto tx = ZK_TRY(Transaction::begin(setup.files));
  HistoryRecorder history = HistoryRecorder::open(setup.files, history_command_line(words));
  // Read before recover and apply_wanted can commit, so that the last entry seen by a rollback is
  // not this run's own.
  const std::vector<HistoryEntry> before = read_history(setup.files.history).entries;
  record_commits(tx, history);
  auto installed = ZK_TRY(load_installed_map(setup.files.db));
  ZK_TRY_VOID(tx.recover(installed, setup.prefix));
  Pins pins = ZK_TRY(load_pins(setup.files.pins));
  const std::vector<WantedPackage> wanted = ZK_TRY(wanted_of(before));
  ZK_TRY_VOID(check_wanted_prefixes(wanted, settings.exact, installed, setup));
  // The result is held back, not returned at once: a run that failed midway may already have
  // changed packages, and the saves below must record them. Its error is passed on only
  // afterwards.
  Result<bool> outcome = apply_wanted(wanted, settings, installed, pins, options, &tx, &history);
  ZK_TRY_VOID(tx.save(installed));
  ZK_TRY_VOID(save_pins(setup.files.pins, pins));
  // Needs the final `installed`, because a pin is stale only in relation to the versions now
  // there.
  ZK_TRY_VOID(forget_stale_pins(pins, installed, history, setup.files.pins));
  ZK_TRY_VOID(outcome);
  if (*outcome && !settings.json) {
    spdlog::info("{}", completed);
    print_line(completed);
  }
  return {};
}

}  // namespace

Result<void> run_rollback(const RollbackArgs& a, const Setup& setup,
                          const std::vector<std::string>& words) {
  ApplySettings settings;
  settings.what = "roll back";
  const SetRunArgs run{a.yes, a.no, a.dry_run, a.offline, a.unverified_ssl};
  return run_set_change(
      run, settings, setup, words,
      [&](const std::vector<HistoryEntry>& entries) -> Result<std::vector<WantedPackage>> {
        // Number 0 stands for the newest entry. The check keeps back() from being called on an
        // empty vector; with entries 3, 4 and 5, number 0 becomes 5.
        if (a.number == 0 && entries.empty()) {
          return fail("there is no history entry to roll back (the history is empty)");
        }
        return rollback_wanted(entries, a.number == 0 ? entries.back().number : a.number);
      },
      "rollback completed");
}

Result<void> run_import(const ImportArgs& a, const Setup& setup,
                        const std::vector<std::string>& words) {
  // The document is read and parsed before the transaction begins, so a bad file fails without
  // touching any state.
  auto text = read_text_file(a.file);
  if (!text) return fail(wrap_error(std::move(text.error()), "cannot import " + a.file));
  const std::vector<WantedPackage> wanted = ZK_TRY(parse_export_document(*text, a.file));
  // Moves the printed lines to standard error, leaving standard output to the JSON.
  if (a.json) print_lines_to_stderr(true);
  ApplySettings settings;
  settings.what = "import";
  settings.exact = a.exact;
  settings.json = a.json;
  const SetRunArgs run{a.yes, a.no, a.dry_run, a.offline, a.unverified_ssl};
  // The callback ignores the history, since the document alone says what is wanted.
  return run_set_change(
      run, settings, setup, words,
      [&](const std::vector<HistoryEntry>&) -> Result<std::vector<WantedPackage>> {
        return wanted;
      },
      "import completed");
}

}  // namespace zelkor
