#pragma once

// The command line: what was asked for, as plain records.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zelkor {

/// Arguments of install, update and remove.
struct InstallArgs {
  std::vector<std::string> packages;
  bool force = false;
  bool downloadonly = false;
  bool yes = false;
  bool no = false;
  bool offline = false;
  std::optional<std::string> if_installed;
  bool unverified_ssl = false;
  bool dry_run = false;  // show the plan only
};

struct CheckArgs {
  std::vector<std::string> packages;
  bool json = false;
};

struct ListAvailableArgs {
  std::vector<std::string> packages;
  bool offline = false;
  bool unverified_ssl = false;
  bool json = false;
};

struct ListInstalledArgs {
  bool json = false;
};

struct ShowUntrackedArgs {
  std::vector<std::string> paths;
  bool json = false;
};

/// Arguments of info: package specifications, at least one.
struct InfoArgs {
  std::vector<std::string> packages;
  bool offline = false;
  bool unverified_ssl = false;
  bool json = false;
};

/// Arguments of list_files: package specifications, at least one.
struct ListFilesArgs {
  std::vector<std::string> packages;
  bool json = false;
};

/// Arguments of owner: paths, at least one.
struct OwnerArgs {
  std::vector<std::string> paths;
  bool json = false;
};

struct ListUpdatesArgs {
  bool offline = false;
  bool unverified_ssl = false;
  bool json = false;
};

/// Arguments of search: the text to look for in package names.
struct SearchArgs {
  std::string text;
  bool offline = false;
  bool unverified_ssl = false;
  bool json = false;
};

/// Arguments of completion: the shell whose script to print, or (--names, for the scripts
/// themselves) the package names to complete.
struct CompletionArgs {
  std::string shell;
  bool names = false;
};

struct Install {
  InstallArgs args;
};
struct Update {
  InstallArgs args;
};
struct Remove {
  InstallArgs args;
};
struct Check {
  CheckArgs args;
};
struct ListAvailable {
  ListAvailableArgs args;
};
struct ListInstalled {
  ListInstalledArgs args;
};
struct ShowUntracked {
  ShowUntrackedArgs args;
};
struct CleanCache {
  bool all = false;  // also the package files that history needs to roll back
};
struct Info {
  InfoArgs args;
};
struct ListFiles {
  ListFilesArgs args;
};
struct Owner {
  OwnerArgs args;
};
struct ListUpdates {
  ListUpdatesArgs args;
};
struct Search {
  SearchArgs args;
};
/// completion --names: the installed and cached package names, one a line.
struct CompletionNames {};

// Sets of packages: pins, the history of changes, rollback, export and import.

/// Arguments of pin and unpin: installed package names, at least one.
struct PinArgs {
  std::vector<std::string> packages;
};
struct HistoryArgs {
  bool json = false;
};
struct RollbackArgs {
  std::uint64_t number = 0;  // the oldest entry to undo; 0: the newest
  bool yes = false;
  bool no = false;
  bool dry_run = false;
  bool offline = false;
  bool unverified_ssl = false;
};
struct ExportArgs {
  std::optional<std::string> output;  // the file to write; standard output when absent
};
struct ImportArgs {
  std::string file;
  bool exact = false;  // remove the installed packages the document does not name
  bool yes = false;
  bool no = false;
  bool dry_run = false;
  bool json = false;
  bool offline = false;
  bool unverified_ssl = false;
};
struct Pin {
  PinArgs args;
};
struct Unpin {
  PinArgs args;
};
struct ShowHistory {
  HistoryArgs args;
};
struct Rollback {
  RollbackArgs args;
};
struct Export {
  ExportArgs args;
};
struct Import {
  ImportArgs args;
};

/// The chosen subcommand with its arguments.
using Command = std::variant<Install, Update, Remove, Check, ListAvailable, ListInstalled,
                             ShowUntracked, CleanCache, Info, ListFiles, Owner, ListUpdates, Search,
                             CompletionNames, Pin, Unpin, ShowHistory, Rollback, Export, Import>;

struct MainArgs {
  Command command;
  std::vector<std::string> words;  // the command line as given, without the program name
  std::string prefix = "c:/";
  bool debug = false;
  /// Further attempts of a request that failed transiently (--retries N).
  int retries = 3;
};

/// Either the parsed command line, or the exit status the process ends with right away (help
/// or version shown: 0; usage error: 2).
using ParseOutcome = std::variant<MainArgs, int>;

/// Parses `args` (without the program name). Help and version go to `out`, usage errors with
/// a usage line to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

/// Whether `command` only reads: the queries, and install, update and remove with --dry-run.
/// Such a run needs no lock and can do without the log.
bool changes_nothing(const Command& command);

/// A multi-line dump of `args` for the debug log: record and variant names, one field a line.
std::string dump_main_args(const MainArgs& args);

}  // namespace zelkor
