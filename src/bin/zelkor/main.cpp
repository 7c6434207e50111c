// Start-up, directory layout, dispatch and exit status of the zelkor executable.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "cache.h"
#include "change/dry_run.h"
#include "change/install.h"
#include "change/remove.h"
#include "change/sets.h"
#include "change/transaction.h"
#include "change/update.h"
#include "cli.h"
#include "console.h"
#include "error.h"
#include "files.h"
#include "history.h"
#include "http.h"
#include "installed_db.h"
#include "log.h"
#include "names.h"
#include "paths.h"
#include "pins.h"
#include "platform/platform.h"
#include "provenance.h"
#include "query.h"
#include "sets_commands.h"
#include "setup.h"
#include "record_log.h"
#include "repos.h"
#include "text.h"
#include "urls.h"
#include "verify.h"

namespace zelkor {

/// Succeeds when every specification names an installed package (at that version, when one is
/// given).
Result<void> if_installed(const std::vector<std::string>& specs, const InstalledMap& installed);

namespace {

// Base of the whole on-disk layout: the log, installed.json, repos.txt, the cache and tmp
// directories and the transaction's files are all placed under it. It is never created here;
// main_sub ends with an error when it is missing.
constexpr const char* kRootDir = "c:/zelkor";
constexpr const char* kStartLine = "starting zelkor v10.0.0";

// Makes one directory level only, so the parent must exist; main_sub has checked the root before
// calling this. If another process creates the directory between the check and the call,
// create_directory leaves `ec` clear and the run goes on.
Result<void> create_dir_if_missing(const std::string& path, const char* what) {
  if (path_exists(path, Links::kFollowed)) return {};
  spdlog::info("creating {} {}", what, path);
  std::error_code ec;
  std::filesystem::create_directory(to_path(path), ec);
  if (ec) return fail_call("create_dir", {path}, ec);
  return {};
}

Result<std::vector<Repository>> build_repo_list(const std::string& cache_dir,
                                                const std::string& repos_file) {
  std::vector<Repository> repos;
  // Missing only where it could not be made (a read-only root dir): then nothing is cached.
  if (path_exists(cache_dir, Links::kFollowed)) repos.push_back(plain_repository(cache_dir));
  if (path_exists(repos_file, Links::kFollowed)) {
    const std::string text = ZK_TRY(read_text_file(repos_file));
    std::vector<Repository> listed = ZK_TRY(parse_repo_list(text, repos_file));
    std::move(listed.begin(), listed.end(), std::back_inserter(repos));
  }
  return repos;
}

// Whether a file can be made in `dir`: a probe named as an unfinished save, which recovery
// removes should this run die before it does.
bool dir_writable(const std::string& dir) {
  const std::string probe =
      dir + "/write_probe." + std::to_string(platform::current_process_id()) + "-0.tmp";
  const bool made = std::ofstream(to_path(probe)).good();
  std::error_code ec;
  std::filesystem::remove(to_path(probe), ec);
  return made;
}

// A changing run that cannot write its log: says why, when it is the root dir.
Error with_root_dir_cause(Error error, const std::string& root) {
  std::error_code ec;
  if (std::filesystem::is_directory(to_path(root), ec) && !dir_writable(root)) {
    error.causes.push_back("the root dir " + root +
                           " is not writable: install, update, remove and clean_cache need to "
                           "write there; the commands that change nothing still run");
  }
  return error;
}

// At the start of a changing run, under the run lock. A log that cannot be moved aside stops
// nothing.
void rotate_log_locked(const RootFiles& files) {
  if (auto rotated = log_rotate(files.log); !rotated) {
    spdlog::warn("cannot rotate the log: {}", rotated.error().message);
  }
}

// Moves a log grown above its size aside at the start of a run that changes nothing, unless a
// changing run holds the lock (that run rotates it).
void rotate_log_unless_busy(const RootFiles& files) {
  if (log_size(files.log) <= kLogRotateSize) return;
  platform::FileLock lock;
  std::error_code ec;
  if (lock.open(to_path(files.lock)) || !lock.try_lock(ec)) return;
  rotate_log_locked(files);
}

// The names the completion scripts offer: the installed packages and those whose files are in
// the download cache, once each, in byte order. No repository is listed.
void print_completion_names(const InstalledMap& installed, const std::string& cache_dir) {
  std::set<std::string> names;
  for (const auto& [name, package] : installed) names.insert(name);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(to_path(cache_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string fn = to_utf8(it->path().filename());
    if (is_valid_package_fn(fn)) names.insert(get_package_name(fn));
  }
  for (const std::string& name : names) print_line(name);
}

// The one save of the map after a change. The change's own error comes first, with a failing
// save as its cause; a save that fails after the change succeeded loses nothing (every finished
// package is in the record log, which every run merges), so it is said on standard error and
// the change is not reported as failed.
Result<void> save_after_change(Transaction& tx, const InstalledMap& installed,
                               Result<bool>& outcome) {
  auto saved = tx.save(installed);
  if (!outcome) {
    if (!saved) {
      outcome.error().causes.push_back("saving the installed packages failed too: " +
                                       saved.error().message);
    }
    return std::unexpected(std::move(outcome.error()));
  }
  if (!saved) {
    const std::string line = "warning: " + saved.error().message + "; every package changed is " +
                             "recorded in " + record_log_path(tx.files().db) +
                             ", which every run merges";
    spdlog::warn("{}", line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  return {};
}

// The packages a command works on: those named, refused when one was installed under another
// prefix dir; or, with none named and `all_when_empty`, every package of this prefix dir.
Result<std::vector<std::string>> packages_here(const std::vector<std::string>& named,
                                               const InstalledMap& installed, const Setup& setup,
                                               bool all_when_empty) {
  const ProvenanceMap provenance = ZK_TRY(load_provenance(setup.files.provenance));
  if (all_when_empty && named.empty()) {
    return names_under_prefix(provenance, installed, setup.prefix);
  }
  ZK_TRY_VOID(check_prefixes(provenance, installed, named, setup.prefix));
  return named;
}

// `packages`, what a command works on (see packages_here), with the pins applied: an update of
// all (`args` names none) skips the pinned ones, one naming a pinned package is refused.
// `pin_check` is unset for remove (which clears pins), else whether it is an update.
Result<std::vector<std::string>> pinned_specs(const InstallArgs& args,
                                              std::vector<std::string> packages, const Pins& pins,
                                              std::optional<bool> pin_check, bool all_when_empty) {
  if (all_when_empty && args.packages.empty()) {
    return pin_check ? without_pinned(packages, pins) : packages;
  }
  if (pin_check) ZK_TRY_VOID(check_pins(args.packages, pins, *pin_check, args.force));
  return packages;
}

// Runs install, update or remove under the run lock: the recovery of a run that died, the
// if_installed check, the pins, the operation, the one save of the map (also after a failure; a
// save error wins), and the completion line. Every package it changes goes into one history
// entry. Update and remove (`here`) work only on packages of this prefix dir.
template <class Operation>
Result<void> run_changing(const InstallArgs& args, const Setup& setup, const char* completed,
                          Operation operation, bool all_when_empty, std::optional<bool> pin_check,
                          bool here, const std::vector<std::string>& words) {
  platform::install_interrupt_handler();
  auto tx = ZK_TRY(Transaction::begin(setup.files));
  rotate_log_locked(setup.files);
  HistoryRecorder history = HistoryRecorder::open(setup.files, history_command_line(words));
  record_commits(tx, history);
  auto installed = ZK_TRY(load_installed_map(setup.files.db));
  ZK_TRY_VOID(tx.recover(installed, setup.prefix));
  if (args.if_installed) {
    auto check = if_installed(split_text(*args.if_installed, ","), installed);
    if (!check) return check;
  }
  Pins pins = ZK_TRY(load_pins(setup.files.pins));
  const std::vector<std::string> specs =
      ZK_TRY(pinned_specs(args,
                          here ? ZK_TRY(packages_here(args.packages, installed, setup,
                                                      all_when_empty))
                          : all_when_empty && args.packages.empty() ? installed_names(installed)
                                                                    : args.packages,
                          pins, pin_check, all_when_empty));
  // A provenance record that cannot be read stops the run before anything changes.
  if (!here) ZK_TRY_VOID(load_provenance(setup.files.provenance));
  tx.set_run_packages(specs);
  Result<bool> outcome = operation(specs, installed, change_options(args, setup), tx);
  const Result<void> saved = save_after_change(tx, installed, outcome);
  const Result<void> unpinned = forget_stale_pins(pins, installed, history, setup.files.pins);
  ZK_TRY_VOID(saved);
  ZK_TRY_VOID(unpinned);
  if (*outcome) {
    spdlog::info("{}", completed);
    print_line(completed);
  }
  return {};
}

// install --dry-run and update --dry-run: no lock, nothing changed.
template <class DryRun>
Result<void> run_dry(const InstallArgs& a, const Setup& setup, DryRun dry_run,
                     bool all_when_empty) {
  const auto installed = ZK_TRY(load_installed_map(setup.files.db));
  if (a.if_installed) ZK_TRY_VOID(if_installed(split_text(*a.if_installed, ","), installed));
  const Pins pins = ZK_TRY(load_pins(setup.files.pins));
  // An update works only on packages of this prefix dir.
  const std::vector<std::string> specs = ZK_TRY(pinned_specs(
      a, all_when_empty ? ZK_TRY(packages_here(a.packages, installed, setup, true)) : a.packages,
      pins, all_when_empty, all_when_empty));
  return dry_run(specs, installed, change_options(a, setup), setup.files);
}

// clean_cache under the run lock, after finishing what a run that died left. Unless `all`, the
// package files that rolling back the last 10 history entries needs stay.
Result<void> run_clean_cache(const CleanCache& args, const Setup& setup,
                             const std::vector<std::string>& words) {
  platform::install_interrupt_handler();
  auto tx = ZK_TRY(Transaction::begin(setup.files));
  rotate_log_locked(setup.files);
  HistoryRecorder history = HistoryRecorder::open(setup.files, history_command_line(words));
  record_commits(tx, history);
  InstalledMap installed;
  const bool unfinished = path_exists(tx.files().journal);
  if (unfinished) installed = ZK_TRY(load_installed_map(setup.files.db));
  ZK_TRY_VOID(tx.recover(installed, setup.prefix));
  if (unfinished) ZK_TRY_VOID(tx.save(installed));
  if (platform::interrupt_requested()) return fail(interrupted_error());
  if (args.all) return clean_cache(setup.files.cache_dir);
  constexpr std::size_t kKeptEntries = 10;
  const CacheKept kept = ZK_TRY(
      clean_cache_keeping(setup.files.cache_dir, rollback_files(history.entries(), kKeptEntries)));
  if (kept.files > 0) {
    print_line("kept " + std::to_string(kept.files) + " package file" +
               (kept.files == 1 ? "" : "s") + " (" + std::to_string(kept.bytes) +
               " bytes) that rolling back the last " + std::to_string(kKeptEntries) +
               " history entries needs; clean_cache --all removes them too");
  }
  return {};
}

// Runs the one subcommand; `status` receives an exit status other than 0 that a successful run
// ends with (owner: 1 when a path is not owned).
Result<void> dispatch(const MainArgs& args, const Setup& setup, int& status) {
  return std::visit(
      [&](const auto& command) -> Result<void> {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, Install> || std::is_same_v<T, Update>) {
          const InstallArgs& a = command.args;
          constexpr bool kUpdate = std::is_same_v<T, Update>;
          if (a.dry_run)
            return run_dry(a, setup, kUpdate ? &dry_run_update : &dry_run_install, kUpdate);
          return run_changing(a, setup, kUpdate ? "update completed" : "install completed",
                              kUpdate ? &update_packages : &install_packages, kUpdate, kUpdate,
                              kUpdate, args.words);
        } else if constexpr (std::is_same_v<T, Remove>) {
          const InstallArgs& a = command.args;
          if (a.dry_run) {
            const auto installed = ZK_TRY(load_installed_map(setup.files.db));
            if (a.if_installed) {
              ZK_TRY_VOID(if_installed(split_text(*a.if_installed, ","), installed));
            }
            const auto names = ZK_TRY(packages_here(a.packages, installed, setup, false));
            return dry_run_remove(names, installed, change_options(a, setup));
          }
          return run_changing(a, setup, "remove completed", &remove_packages, false, std::nullopt,
                              true, args.words);
        } else if constexpr (std::is_same_v<T, Check>) {
          const auto consistent = ZK_TRY(ReadLock::wait(setup.files));
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const std::vector<std::string> specs =
              ZK_TRY(packages_here(command.args.packages, installed, setup, true));
          if (command.args.json)
            return check_packages_json(specs, installed, setup.prefix, std::cout);
          return check_packages(specs, installed, setup.prefix);
        } else if constexpr (std::is_same_v<T, ListAvailable>) {
          const ListAvailableArgs& a = command.args;
          const auto pairs =
              ZK_TRY(list_available(a.packages, setup.repos, a.offline, a.unverified_ssl));
          if (a.json) return write_available_json(pairs, std::cout);
          for (const auto& [name, version] : pairs) {
            print_line(version.empty() ? name : name + "-" + version);
          }
          return {};
        } else if constexpr (std::is_same_v<T, ListInstalled>) {
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          if (command.args.json) return write_installed_list_json(installed, std::cout);
          for (const auto& [name, package] : installed) print_line(name + "-" + package.version);
          return {};
        } else if constexpr (std::is_same_v<T, ShowUntracked>) {
          const auto consistent = ZK_TRY(ReadLock::wait(setup.files));
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          if (command.args.json) {
            return show_untracked_json(command.args.paths, installed, setup.prefix, std::cout);
          }
          return show_untracked(command.args.paths, installed, setup.prefix);
        } else if constexpr (std::is_same_v<T, CleanCache>) {
          return run_clean_cache(command, setup, args.words);
        } else if constexpr (std::is_same_v<T, Info>) {
          const InfoArgs& a = command.args;
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const AvailableMap available =
              ZK_TRY(get_available_packages(setup.repos, a.offline, a.unverified_ssl));
          const ProvenanceMap provenance = ZK_TRY(load_provenance(setup.files.provenance));
          auto infos = ZK_TRY(
              get_package_infos(a.packages, installed, available, setup.prefix, &provenance));
          const Pins pins = ZK_TRY(load_pins(setup.files.pins));
          for (PackageInfo& info : infos) {
            const auto pin = pins.find(info.name);
            if (info.installed && pin != pins.end()) info.installed->pinned = pin->second;
          }
          if (a.json) return write_infos_json(infos, std::cout);
          print_package_infos(infos, std::cout);
          return finish_output(std::cout);
        } else if constexpr (std::is_same_v<T, ListFiles>) {
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          ZK_TRY_VOID(packages_here(command.args.packages, installed, setup, false));
          const auto files = ZK_TRY(get_package_files(command.args.packages, installed));
          if (command.args.json) return write_files_json(files, std::cout);
          print_package_files(files, std::cout);
          return finish_output(std::cout);
        } else if constexpr (std::is_same_v<T, Owner>) {
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const auto owners = ZK_TRY(find_owners(command.args.paths, installed, setup.prefix));
          std::vector<std::string> owning;
          for (const PathOwners& o : owners) {
            for (const auto& [name, version] : o.owners) owning.push_back(name);
          }
          ZK_TRY_VOID(packages_here(owning, installed, setup, false));
          if (std::any_of(owners.begin(), owners.end(),
                          [](const PathOwners& o) { return o.owners.empty(); })) {
            status = 1;
          }
          if (command.args.json) return write_owners_json(owners, std::cout);
          print_owners(owners, std::cout);
          return finish_output(std::cout);
        } else if constexpr (std::is_same_v<T, ListUpdates>) {
          const ListUpdatesArgs& a = command.args;
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const AvailableMap available =
              ZK_TRY(get_available_packages(setup.repos, a.offline, a.unverified_ssl));
          auto updates = find_updates(installed, available);
          const Pins pins = ZK_TRY(load_pins(setup.files.pins));
          for (UpdateOffer& u : updates) u.pinned = pins.contains(u.name);
          if (a.json) return write_updates_json(updates, std::cout);
          print_updates(updates, std::cout);
          return finish_output(std::cout);
        } else if constexpr (std::is_same_v<T, CompletionNames>) {
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          print_completion_names(installed, setup.files.cache_dir);
          return {};
        } else if constexpr (std::is_same_v<T, Pin> || std::is_same_v<T, Unpin>) {
          return run_pin(command.args, std::is_same_v<T, Pin>, setup, args.words);
        } else if constexpr (std::is_same_v<T, ShowHistory>) {
          return run_history(command.args, setup);
        } else if constexpr (std::is_same_v<T, Rollback>) {
          return run_rollback(command.args, setup, args.words);
        } else if constexpr (std::is_same_v<T, Export>) {
          return run_export(command.args, setup);
        } else if constexpr (std::is_same_v<T, Import>) {
          return run_import(command.args, setup, args.words);
        } else {
          static_assert(std::is_same_v<T, Search>);
          const SearchArgs& a = command.args;
          const AvailableMap available =
              ZK_TRY(get_available_packages(setup.repos, a.offline, a.unverified_ssl));
          const auto hits = ZK_TRY(search_available(a.text, available));
          if (a.json) return write_search_json(hits, std::cout);
          print_search_hits(hits, std::cout);
          return finish_output(std::cout);
        }
      },
      args.command);
}

}  // namespace

Result<void> if_installed(const std::vector<std::string>& specs, const InstalledMap& installed) {
  // Stops at the first specification that is not found and returns that error; an empty list
  // succeeds.
  for (const std::string& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    ZK_TRY_VOID(find_installed(installed, name, version, name));
  }
  return {};
}

/// Everything a run does after the command line was parsed; the exit status or an error.
Result<int> main_sub(const std::vector<std::string>& argv) {
  const std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  ParseOutcome parsed = parse_command_line(words, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const MainArgs& args = std::get<MainArgs>(parsed);
  set_default_retries(args.retries);

  Setup setup{RootFiles::in(kRootDir), args.prefix, {}};
  const RootFiles& files = setup.files;
  if (!path_exists(files.root, Links::kFollowed)) {
    return fail("root dir " + files.root + " does not exist");
  }
  const bool read_only = changes_nothing(args.command);
  // A command that changes nothing also runs where the root dir cannot be written (made by an
  // administrator, a read-only share): without the log.
  std::string without_log;
  if (auto logged = log_init(args.debug, files.log); !logged) {
    std::error_code ec;
    if (!read_only || !std::filesystem::is_directory(to_path(files.root), ec)) {
      return fail(with_root_dir_cause(std::move(logged.error()), files.root));
    }
    without_log = logged.error().message;
    ZK_TRY_VOID(log_init_without_file(args.debug));
  }

  spdlog::info("{}", kStartLine);
  std::fprintf(stderr, "%s\n", kStartLine);
  if (!without_log.empty()) {
    std::fprintf(stderr, "note: %s; this command changes nothing and runs without the log\n",
                 without_log.c_str());
  }
  spdlog::debug("args: {}", dump_main_args(args));
  if (read_only && without_log.empty()) rotate_log_unless_busy(files);

  if (!path_exists(args.prefix, Links::kFollowed)) {
    return fail("prefix dir " + args.prefix + " does not exist");
  }
  if (read_only) {
    // Missing, they are only empty; the command neither downloads nor extracts.
    for (const auto& [dir, what] :
         {std::pair{files.cache_dir, "cache dir"}, std::pair{files.tmp_dir, "tmp dir"}}) {
      if (auto made = create_dir_if_missing(dir, what); !made) {
        spdlog::debug("going on without the {}: {}", what, made.error().message);
      }
    }
  } else {
    ZK_TRY_VOID(create_dir_if_missing(files.cache_dir, "cache dir"));
    ZK_TRY_VOID(create_dir_if_missing(files.tmp_dir, "tmp dir"));
  }
  setup.repos = ZK_TRY(build_repo_list(files.cache_dir, files.repos_file));
  // Repository addresses may carry a password; it never reaches the log.
  spdlog::debug("repos: {}", quoted_url_list(repository_entries(setup.repos)));

  int status = 0;
  ZK_TRY_VOID(dispatch(args, setup, status));
  return status;
}

}  // namespace zelkor

int main(int argc, char** argv) {
  zelkor::log_silence();
  zelkor::platform::init_console();
  const std::vector<std::string> args = zelkor::platform::utf8_arguments(argc, argv);
  zelkor::Result<int> result = zelkor::main_sub(args);
  std::fflush(stdout);
  if (result) return *result;
  const zelkor::Error& error = result.error();
  if (zelkor::platform::interrupt_requested()) {
    // Ctrl-C: the package in progress was undone or finished, and the map saved.
    spdlog::info("interrupted");
    std::fprintf(stderr, "interrupted\n");
    std::fflush(stderr);
    return 130;
  }
  // Messages may hold text from outside (entry names, paths made of them, server texts): every
  // control character is shown escaped, so that none reaches the terminal or splits a line.
  zelkor::Error shown = error;
  shown.message = zelkor::escape_control_chars(shown.message);
  for (std::string& cause : shown.causes) cause = zelkor::escape_control_chars(cause);
  std::fprintf(stderr, "%s\n", shown.message.c_str());
  // The message comes first and alone on its line, as scripts read it; what the causes add (the
  // package and entry, what to do) follows.
  for (const std::string& cause : shown.causes) {
    std::fprintf(stderr, "caused by: %s\n", cause.c_str());
  }
  zelkor::log_panic(shown.detailed(), "main", "");
  std::fflush(stderr);
  return 101;
}
