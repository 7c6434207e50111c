// Start-up, directory layout, dispatch and exit status of the zelkor executable.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>
#include <vector>

#include "cache.h"
#include "change/dry_run.h"
#include "change/install.h"
#include "change/remove.h"
#include "change/transaction.h"
#include "change/update.h"
#include "cli.h"
#include "console.h"
#include "error.h"
#include "files.h"
#include "http.h"
#include "installed_db.h"
#include "log.h"
#include "names.h"
#include "paths.h"
#include "platform/platform.h"
#include "query.h"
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

constexpr const char* kRootDir = "c:/zelkor";
constexpr const char* kStartLine = "starting zelkor v10.0.0";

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
  std::vector<Repository> repos{plain_repository(cache_dir)};
  if (path_exists(repos_file, Links::kFollowed)) {
    const std::string text = ZK_TRY(read_text_file(repos_file));
    std::vector<Repository> listed = ZK_TRY(parse_repo_list(text, repos_file));
    std::move(listed.begin(), listed.end(), std::back_inserter(repos));
  }
  return repos;
}

std::vector<std::string> installed_names(const InstalledMap& installed) {
  std::vector<std::string> names;
  names.reserve(installed.size());
  for (const auto& [name, package] : installed) names.push_back(name);
  return names;
}

// What every subcommand works with: the root dir's files, the prefix dir and the repositories.
struct Setup {
  RootFiles files;
  std::string prefix;
  std::vector<Repository> repos;
};

// The settings of install, update or remove from their command line.
ChangeOptions change_options(const InstallArgs& a, const Setup& setup) {
  ChangeOptions options;
  options.prefix = setup.prefix;
  options.repos = setup.repos;
  options.force = a.force;
  options.offline = a.offline;
  options.yes = a.yes;
  options.no = a.no;
  options.downloadonly = a.downloadonly;
  options.unverified_ssl = a.unverified_ssl;
  return options;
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

// Runs install, update or remove under the run lock: the recovery of a run that died, the
// if_installed check, the operation, the one save of the map (also after a failure; a save error
// wins), and the completion line.
template <class Operation>
Result<void> run_changing(const InstallArgs& args, const Setup& setup, const char* completed,
                          Operation operation, bool all_when_empty) {
  platform::install_interrupt_handler();
  auto tx = ZK_TRY(Transaction::begin(setup.files));
  auto installed = ZK_TRY(load_installed_map(setup.files.db));
  ZK_TRY_VOID(tx.recover(installed, setup.prefix));
  if (args.if_installed) {
    auto check = if_installed(split_text(*args.if_installed, ","), installed);
    if (!check) return check;
  }
  const std::vector<std::string> specs =
      all_when_empty && args.packages.empty() ? installed_names(installed) : args.packages;
  tx.set_run_packages(specs);
  Result<bool> outcome = operation(specs, installed, change_options(args, setup), tx);
  ZK_TRY_VOID(save_after_change(tx, installed, outcome));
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
  const std::vector<std::string> specs =
      all_when_empty && a.packages.empty() ? installed_names(installed) : a.packages;
  return dry_run(specs, installed, change_options(a, setup), setup.files);
}

// clean_cache under the run lock, after finishing what a run that died left.
Result<void> run_clean_cache(const Setup& setup) {
  platform::install_interrupt_handler();
  auto tx = ZK_TRY(Transaction::begin(setup.files));
  InstalledMap installed;
  const bool unfinished = path_exists(tx.files().journal);
  if (unfinished) installed = ZK_TRY(load_installed_map(setup.files.db));
  ZK_TRY_VOID(tx.recover(installed, setup.prefix));
  if (unfinished) ZK_TRY_VOID(tx.save(installed));
  if (platform::interrupt_requested()) return fail(interrupted_error());
  return clean_cache(setup.files.cache_dir);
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
                              kUpdate ? &update_packages : &install_packages, kUpdate);
        } else if constexpr (std::is_same_v<T, Remove>) {
          const InstallArgs& a = command.args;
          if (a.dry_run) {
            const auto installed = ZK_TRY(load_installed_map(setup.files.db));
            if (a.if_installed) {
              ZK_TRY_VOID(if_installed(split_text(*a.if_installed, ","), installed));
            }
            return dry_run_remove(a.packages, installed, change_options(a, setup));
          }
          return run_changing(a, setup, "remove completed", &remove_packages, false);
        } else if constexpr (std::is_same_v<T, Check>) {
          const auto consistent = ZK_TRY(ReadLock::wait(setup.files));
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const std::vector<std::string> specs =
              command.args.packages.empty() ? installed_names(installed) : command.args.packages;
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
          return run_clean_cache(setup);
        } else if constexpr (std::is_same_v<T, Info>) {
          const InfoArgs& a = command.args;
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const AvailableMap available =
              ZK_TRY(get_available_packages(setup.repos, a.offline, a.unverified_ssl));
          const auto infos =
              ZK_TRY(get_package_infos(a.packages, installed, available, setup.prefix));
          if (a.json) return write_infos_json(infos, std::cout);
          print_package_infos(infos, std::cout);
          return finish_output(std::cout);
        } else if constexpr (std::is_same_v<T, ListFiles>) {
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const auto files = ZK_TRY(get_package_files(command.args.packages, installed));
          if (command.args.json) return write_files_json(files, std::cout);
          print_package_files(files, std::cout);
          return finish_output(std::cout);
        } else if constexpr (std::is_same_v<T, Owner>) {
          const InstalledMap installed = ZK_TRY(load_installed_map(setup.files.db));
          const auto owners = ZK_TRY(find_owners(command.args.paths, installed, setup.prefix));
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
          const auto updates = find_updates(installed, available);
          if (a.json) return write_updates_json(updates, std::cout);
          print_updates(updates, std::cout);
          return finish_output(std::cout);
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

  Setup setup{RootFiles::in(kRootDir), args.prefix, {}};
  const RootFiles& files = setup.files;
  if (!path_exists(files.root, Links::kFollowed)) {
    return fail("root dir " + files.root + " does not exist");
  }
  ZK_TRY_VOID(log_init(args.debug, files.log));

  spdlog::info("{}", kStartLine);
  std::fprintf(stderr, "%s\n", kStartLine);
  spdlog::debug("args: {}", dump_main_args(args));

  if (!path_exists(args.prefix, Links::kFollowed)) {
    return fail("prefix dir " + args.prefix + " does not exist");
  }
  ZK_TRY_VOID(create_dir_if_missing(files.cache_dir, "cache dir"));
  ZK_TRY_VOID(create_dir_if_missing(files.tmp_dir, "tmp dir"));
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
  std::fprintf(stderr, "%s\n", error.message.c_str());
  // The message comes first and alone on its line, as scripts read it; what the causes add (the
  // package and entry, what to do) follows.
  for (const std::string& cause : error.causes) {
    std::fprintf(stderr, "caused by: %s\n", cause.c_str());
  }
  zelkor::log_panic(error.detailed(), "main", "");
  std::fflush(stderr);
  return 101;
}
