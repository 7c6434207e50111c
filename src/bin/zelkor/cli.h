#pragma once

// The command line: what was asked for, as plain records.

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
};

struct ListAvailableArgs {
  std::vector<std::string> packages;
  bool offline = false;
  bool unverified_ssl = false;
};

struct ShowUntrackedArgs {
  std::vector<std::string> paths;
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
struct ListInstalled {};
struct ShowUntracked {
  ShowUntrackedArgs args;
};
struct CleanCache {};

/// The chosen subcommand with its arguments.
using Command = std::variant<Install, Update, Remove, Check, ListAvailable, ListInstalled,
                             ShowUntracked, CleanCache>;

struct MainArgs {
  Command command;
  std::string prefix = "c:/";
  bool debug = false;
};

/// Either the parsed command line, or the exit status the process ends with right away (help
/// or version shown: 0; usage error: 2).
using ParseOutcome = std::variant<MainArgs, int>;

/// Parses `args` (without the program name). Help and version go to `out`, usage errors with
/// a usage line to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

/// A multi-line dump of `args` for the debug log: record and variant names, one field a line.
std::string dump_main_args(const MainArgs& args);

}  // namespace zelkor
