#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "hints.h"

namespace zelkor {
namespace {

constexpr const char* kVersionText = "zelkor 10.0.0";

// A word starting with "-" is never a package name, a path or the value of --if-installed:
// CLI11 would take "-1.0" as a positional and "--if-installed -y" as the value "-y".
std::string reject_leading_hyphen(const std::string& value) {
  if (!value.empty() && value.front() == '-') return "unexpected argument '" + value + "'";
  return {};
}

// Switches may be given once, and take no value ("--yes=false" is an error).
CLI::Option* add_switch(CLI::App* app, const std::string& names, bool& target,
                        const std::string& help) {
  return app->add_flag(names, target, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

CLI::Option* add_positionals(CLI::App* app, const std::string& name,
                             std::vector<std::string>& target, const std::string& help) {
  return app->add_option(name, target, help)->check(reject_leading_hyphen, "", "no_hyphen");
}

struct Parsed {
  InstallArgs install, update, remove;
  std::string install_if, update_if, remove_if;
  CheckArgs check;
  ListAvailableArgs list_available;
  ListInstalledArgs list_installed;
  ShowUntrackedArgs show_untracked;
  InfoArgs info;
  ListFilesArgs list_files;
  OwnerArgs owner;
  ListUpdatesArgs list_updates;
  SearchArgs search;
  CompletionArgs completion;
  std::vector<std::string> help_topics;
  CleanCache clean_cache;
  PinArgs pin, unpin;
  HistoryArgs history;
  RollbackArgs rollback;
  std::string export_output;
  ImportArgs import;
};

// The subcommands of package sets: pins, history, rollback, export and import.
struct SetsCommands {
  CLI::App *pin, *unpin, *history, *rollback, *export_, *import;
};

SetsCommands add_sets_commands(CLI::App& app, Parsed& p) {
  SetsCommands c{};
  c.pin = app.add_subcommand("pin", "Hold installed packages at their installed version");
  add_positionals(c.pin, "PACKAGES", p.pin.packages, "Packages")->required();
  c.unpin = app.add_subcommand("unpin", "Let update change pinned packages again");
  add_positionals(c.unpin, "PACKAGES", p.unpin.packages, "Packages")->required();
  c.history = app.add_subcommand("history", "List the changes made to the installed packages");
  add_switch(c.history, "--json", p.history.json, "Print the answer as one JSON document");
  c.rollback = app.add_subcommand("rollback",
                                  "Undo the newest history entry, or entry N and every later one");
  c.rollback->add_option("N", p.rollback.number, "The history entry to go back before")
      ->type_name("")
      ->check(
          [](const std::string& value) -> std::string {
            const bool digits =
                !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            // Up to 19 digits: every such number fits the entry number.
            if (!digits || value.size() > 19 || value.find_first_not_of('0') == std::string::npos) {
              return "a history entry number (1, 2, ...) is expected, not '" + value + "'";
            }
            return {};
          },
          "", "entry_number");
  add_switch(c.rollback, "-y,--yes", p.rollback.yes, "Automatically answer yes to all questions");
  add_switch(c.rollback, "-n,--no", p.rollback.no, "Automatically answer no to all questions");
  add_switch(c.rollback, "--dry-run", p.rollback.dry_run,
             "Only show what would be done: download, ask and change nothing");
  add_switch(c.rollback, "--offline", p.rollback.offline, "Don't connect to online repositories");
  add_switch(c.rollback, "--unverified-ssl", p.rollback.unverified_ssl,
             "Don't verify ssl certificate validity");
  c.export_ = app.add_subcommand("export", "Write the installed set as a JSON document");
  c.export_->add_option("--output", p.export_output, "The file to write (default: standard output)")
      ->type_name("FILE")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  c.import = app.add_subcommand("import", "Make the installed set match an exported document");
  c.import->add_option("FILE", p.import.file, "The exported document")
      ->required()
      ->check(reject_leading_hyphen, "", "no_hyphen");
  add_switch(c.import, "--exact", p.import.exact,
             "Also remove installed packages that the document does not name");
  add_switch(c.import, "-y,--yes", p.import.yes, "Automatically answer yes to all questions");
  add_switch(c.import, "-n,--no", p.import.no, "Automatically answer no to all questions");
  add_switch(c.import, "--dry-run", p.import.dry_run,
             "Only show what would be done: download, ask and change nothing");
  add_switch(c.import, "--json", p.import.json, "Print the plan as one JSON document");
  add_switch(c.import, "--offline", p.import.offline, "Don't connect to online repositories");
  add_switch(c.import, "--unverified-ssl", p.import.unverified_ssl,
             "Don't verify ssl certificate validity");
  return c;
}

// The command of a parsed sets subcommand, or false when none was parsed.
bool take_sets_command(const SetsCommands& c, Parsed& p, Command& command) {
  if (c.pin->parsed()) {
    command = Pin{p.pin};
  } else if (c.unpin->parsed()) {
    command = Unpin{p.unpin};
  } else if (c.history->parsed()) {
    command = ShowHistory{p.history};
  } else if (c.rollback->parsed()) {
    command = Rollback{p.rollback};
  } else if (c.export_->parsed()) {
    ExportArgs a;
    if (c.export_->count("--output") > 0) a.output = p.export_output;
    command = Export{a};
  } else if (c.import->parsed()) {
    command = Import{p.import};
  } else {
    return false;
  }
  return true;
}

void add_install_args(CLI::App* app, InstallArgs& args, std::string& if_installed) {
  add_positionals(app, "PACKAGES", args.packages, "Packages");
  add_switch(app, "-f,--force", args.force, "Force operation (overwrite files etc.)");
  add_switch(app, "-w,--downloadonly", args.downloadonly,
             "Only download packages, don't install/update anything");
  add_switch(app, "-y,--yes", args.yes, "Automatically answer yes to all questions");
  add_switch(app, "-n,--no", args.no, "Automatically answer no to all questions");
  add_switch(app, "--offline", args.offline, "Don't connect to online repositories");
  app->add_option("--if-installed", if_installed,
                  "Only perform install/update/remove if listed packages are installed")
      ->type_name("IF_INSTALLED")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->check(reject_leading_hyphen, "", "no_hyphen");
  add_switch(app, "--unverified-ssl", args.unverified_ssl, "Don't verify ssl certificate validity");
  add_switch(app, "--dry-run", args.dry_run,
             "Only show what would be done: download, ask and change nothing");
}

void add_json_switch(CLI::App* app, bool& target) {
  add_switch(app, "--json", target, "Print the answer as one JSON document");
}

// The switches of the commands that read the repositories.
void add_listing_switches(CLI::App* app, bool& offline, bool& unverified_ssl) {
  add_switch(app, "--offline", offline, "Don't connect to online repositories");
  add_switch(app, "--unverified-ssl", unverified_ssl, "Don't verify ssl certificate validity");
}

// --retries N of the commands that reach repositories: one value for the run.
void add_retries_option(CLI::App* app, int& target) {
  app->add_option("--retries", target,
                  "Try a request that failed on the network or with a busy server N more times "
                  "(default 3; 0 for one attempt)")
      ->type_name("N")
      ->check(CLI::Range(0, 100))
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::string usage_line(const CLI::App& app, const CLI::App* sub) {
  if (sub == nullptr) return "Usage: zelkor [OPTIONS] SUBCOMMAND";
  std::string line = "Usage: zelkor " + sub->get_name() + " [OPTIONS]";
  for (const CLI::Option* opt : sub->get_options()) {
    if (!opt->get_positional()) continue;
    const std::string many = opt->get_items_expected_max() > 1 ? "..." : "";
    line +=
        opt->get_required() ? " " + opt->get_name() + many : " [" + opt->get_name() + "]" + many;
  }
  (void)app;
  return line;
}

// "; did you mean 'x'?" for the candidate nearest to `word` within two edits (the first of
// equally near ones), or nothing.
std::string usage_hint(const std::string& word, const std::vector<std::string>& candidates,
                       const std::string& lead = "") {
  const std::string* best = nullptr;
  std::size_t best_distance = 3;
  for (const auto& c : candidates) {
    const std::size_t distance = edit_distance(word, c);
    if (distance < best_distance) {
      best = &c;
      best_distance = distance;
    }
  }
  if (best == nullptr) return {};
  return "; did you mean '" + lead + *best + "'?";
}

std::vector<std::string> subcommand_names(CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> long_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    for (const auto& name : opt->get_lnames()) names.push_back(name);
  }
  return names;
}

// A clearer message for the usage errors a typo causes: a word in the subcommand's place that
// names no subcommand, or a long option that the command does not define. Empty for others.
std::string typo_message(CLI::App& app, const CLI::App* sub, const std::vector<std::string>& args) {
  const std::vector<std::string> top_options = long_names(app);
  const std::vector<std::string> sub_names = subcommand_names(app);
  bool in_sub = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.starts_with("--") && word.size() > 2) {
      const std::string name = word.substr(2, word.find('=') - 2);
      const CLI::App& owner = in_sub && sub != nullptr ? *sub : app;
      const std::vector<std::string> known = long_names(owner);
      if (std::find(known.begin(), known.end(), name) != known.end()) {
        // An option with a value takes the next word unless it was joined with "=".
        const CLI::Option* opt = owner.get_option_no_throw("--" + name);
        if (opt != nullptr && opt->get_items_expected_min() > 0 &&
            word.find('=') == std::string::npos) {
          ++i;
        }
        continue;
      }
      if (in_sub && std::find(top_options.begin(), top_options.end(), name) != top_options.end()) {
        return "option '--" + name + "' belongs before the subcommand";
      }
      return "unrecognized option '--" + name + "'" + usage_hint(name, known, "--");
    }
    if (!in_sub && !word.starts_with("-")) {
      if (std::find(sub_names.begin(), sub_names.end(), word) == sub_names.end()) {
        return "unrecognized subcommand '" + word + "'" + usage_hint(word, sub_names);
      }
      in_sub = true;
    }
  }
  return {};
}

// The subcommands and, for each, its options, as the completion scripts offer them.
struct CompletionTable {
  std::vector<std::string> top_options;
  std::vector<std::pair<std::string, std::vector<std::string>>> subcommands;
};

std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_positional() || opt->get_group().empty()) continue;
    for (const auto& name : opt->get_snames()) names.push_back("-" + name);
    for (const auto& name : opt->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

CompletionTable completion_table(CLI::App& app) {
  CompletionTable t;
  t.top_options = option_names(app);
  for (CLI::App* sub : app.get_subcommands({})) {
    t.subcommands.emplace_back(sub->get_name(), option_names(*sub));
  }
  return t;
}

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : separator) + w;
  return text;
}

// The subcommands whose arguments are package names.
constexpr const char* kNameCommands[] = {"install",    "update", "remove", "info",
                                         "list_files", "check",  "pin",    "unpin"};

// `text` with every "@KEY@" replaced by its value.
std::string filled(std::string text,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "@" + key + "@";
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

constexpr const char* kBashScript =
    R"(# zelkor completion for bash: source <(zelkor completion bash)
_zelkor() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} sub= opts= i
  local subs='@SUBS@'
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --prefix) ((i++)) ;;
      -*) ;;
      *) sub=${COMP_WORDS[i]}; break ;;
    esac
  done
  COMPREPLY=()
  if [[ $prev == --prefix ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
    return
  fi
  if [[ -z $sub ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W '@TOP@' -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    fi
    return
  fi
  case $sub in
@CASES@  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case $sub in
    @NAMED@)
      # Installed packages and those in the download cache: no repository is asked.
      local names
      names=$("${COMP_WORDS[0]}" completion --names 2>/dev/null)
      names=${names//$'\r'/}
      COMPREPLY=($(compgen -W "$names" -- "$cur")) ;;
    help) COMPREPLY=($(compgen -W "$subs" -- "$cur")) ;;
    completion) COMPREPLY=($(compgen -W 'bash powershell' -- "$cur")) ;;
    show_untracked|owner) COMPREPLY=($(compgen -f -- "$cur")) ;;
  esac
}
complete -F _zelkor zelkor zelkor.exe
)";

constexpr const char* kPowerShellScript =
    R"(# zelkor completion for PowerShell: zelkor completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName zelkor, zelkor.exe -ScriptBlock {
  param($wordToComplete, $commandAst, $cursorPosition)
  $words = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })
  $subs = @SUBS@
  $top = @TOP@
  $options = @{
@TABLE@  }
  $last = $words.Count
  if ($wordToComplete -ne '' -and $last -gt 1) { $last = $last - 1 }
  $sub = $null
  for ($i = 1; $i -lt $last; $i++) {
    $w = $words[$i]
    if ($w -eq '--prefix') { $i++; continue }
    if ($w.StartsWith('-')) { continue }
    $sub = $w; break
  }
  if (-not $sub) {
    $candidates = if ($wordToComplete.StartsWith('-')) { $top } else { $subs }
  } elseif ($wordToComplete.StartsWith('-')) {
    $candidates = $options[$sub]
  } elseif (@NAMED@ -contains $sub) {
    # Installed packages and those in the download cache: no repository is asked.
    $candidates = @(& $words[0] completion --names 2>$null)
  } elseif ($sub -eq 'help') {
    $candidates = $subs
  } elseif ($sub -eq 'completion') {
    $candidates = @('bash', 'powershell')
  } else {
    $candidates = @()
  }
  $candidates | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
    [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
  }
}
)";

std::string bash_script(const CompletionTable& t) {
  std::vector<std::string> subs;
  std::string cases;
  for (const auto& [name, options] : t.subcommands) {
    subs.push_back(name);
    cases += "    " + name + ") opts='" + joined(options, " ") + "' ;;\n";
  }
  const std::vector<std::string> named(std::begin(kNameCommands), std::end(kNameCommands));
  return filled(kBashScript, {{"SUBS", joined(subs, " ")},
                              {"TOP", joined(t.top_options, " ")},
                              {"CASES", cases},
                              {"NAMED", joined(named, "|")}});
}

std::string powershell_list(const std::vector<std::string>& words) {
  std::string text = "@(";
  for (std::size_t i = 0; i < words.size(); ++i) text += (i > 0 ? ", '" : "'") + words[i] + "'";
  return text + ")";
}

std::string powershell_script(const CompletionTable& t) {
  std::vector<std::string> subs;
  std::string table;
  for (const auto& [name, options] : t.subcommands) {
    subs.push_back(name);
    table += "    '" + name + "' = " + powershell_list(options) + "\n";
  }
  const std::vector<std::string> named(std::begin(kNameCommands), std::end(kNameCommands));
  return filled(kPowerShellScript, {{"SUBS", powershell_list(subs)},
                                    {"TOP", powershell_list(t.top_options)},
                                    {"TABLE", table},
                                    {"NAMED", powershell_list(named)}});
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  CLI::App app{"", "zelkor"};
  app.set_version_flag("-V,--version", kVersionText);
  app.require_subcommand(1);

  MainArgs result;
  Parsed p;
  app.add_option("--prefix", result.prefix)->type_name("PREFIX")->capture_default_str();
  add_switch(&app, "--debug", result.debug, "Enable debug mode");

  CLI::App* install = app.add_subcommand("install", "Install packages");
  add_install_args(install, p.install, p.install_if);
  CLI::App* update = app.add_subcommand("update", "Update packages");
  add_install_args(update, p.update, p.update_if);
  add_retries_option(install, result.retries);
  add_retries_option(update, result.retries);
  CLI::App* remove = app.add_subcommand("remove", "Remove packages");
  add_install_args(remove, p.remove, p.remove_if);
  CLI::App* check = app.add_subcommand("check", "Check packages");
  add_positionals(check, "PACKAGES", p.check.packages, "Packages");
  add_json_switch(check, p.check.json);
  CLI::App* list_available = app.add_subcommand("list_available", "List available packages");
  add_positionals(list_available, "PACKAGES", p.list_available.packages, "Packages");
  add_switch(list_available, "--offline", p.list_available.offline,
             "Don't connect to online repositories");
  add_switch(list_available, "--unverified-ssl", p.list_available.unverified_ssl,
             "Don't verify ssl certificate validity");
  add_json_switch(list_available, p.list_available.json);
  add_retries_option(list_available, result.retries);
  CLI::App* list_installed = app.add_subcommand("list_installed", "List installed packages");
  add_json_switch(list_installed, p.list_installed.json);
  CLI::App* show_untracked = app.add_subcommand("show_untracked", "Show untracked files");
  add_positionals(show_untracked, "PATHS", p.show_untracked.paths, "Paths");
  add_json_switch(show_untracked, p.show_untracked.json);
  CLI::App* clean_cache = app.add_subcommand("clean_cache", "Clean cache");
  add_switch(clean_cache, "--all", p.clean_cache.all,
             "Also remove the package files that history needs to roll back");
  CLI::App* info = app.add_subcommand(
      "info", "Show an installed or offered package: version, files, size, newest offer");
  add_positionals(info, "PACKAGES", p.info.packages, "Packages")->required();
  add_listing_switches(info, p.info.offline, p.info.unverified_ssl);
  add_retries_option(info, result.retries);
  add_json_switch(info, p.info.json);
  CLI::App* list_files =
      app.add_subcommand("list_files", "List the files and directories of installed packages");
  add_positionals(list_files, "PACKAGES", p.list_files.packages, "Packages")->required();
  add_json_switch(list_files, p.list_files.json);
  CLI::App* owner = app.add_subcommand("owner", "Show the installed package that owns each path");
  add_positionals(owner, "PATHS", p.owner.paths, "Paths")->required();
  add_json_switch(owner, p.owner.json);
  CLI::App* list_updates =
      app.add_subcommand("list_updates", "List installed packages with a newer version offered");
  add_listing_switches(list_updates, p.list_updates.offline, p.list_updates.unverified_ssl);
  add_retries_option(list_updates, result.retries);
  add_json_switch(list_updates, p.list_updates.json);
  CLI::App* search =
      app.add_subcommand("search", "List offered packages whose name contains the text");
  search->add_option("TEXT", p.search.text, "Text to look for, in any letter case")
      ->required()
      ->check(reject_leading_hyphen, "", "no_hyphen");
  add_listing_switches(search, p.search.offline, p.search.unverified_ssl);
  add_retries_option(search, result.retries);
  add_json_switch(search, p.search.json);
  CLI::App* completion = app.add_subcommand(
      "completion", "Print a script that completes zelkor's words in bash or PowerShell");
  completion->add_option("SHELL", p.completion.shell, "bash or powershell")
      ->check(CLI::IsMember({"bash", "powershell"}));
  // For the scripts: the names they complete. Not in the help.
  completion->add_flag("--names", p.completion.names)->group("");
  const SetsCommands sets = add_sets_commands(app, p);
  add_retries_option(sets.rollback, result.retries);
  add_retries_option(sets.import, result.retries);
  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", p.help_topics, "The subcommand whose help to print");

  // Once a subcommand is selected CLI11's help() describes that subcommand only.
  const std::string top_help = app.help();
  if (args.empty()) {
    // No arguments at all: the help, as a usage error.
    err << top_help;
    return 2;
  }

  // CLI11 takes its arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* selected = &app;
    for (CLI::App* sub : app.get_subcommands()) selected = sub;
    out << (selected == &app ? top_help : selected->help("zelkor"));
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << kVersionText << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    const std::vector<CLI::App*> subs = app.get_subcommands();
    const CLI::App* sub = subs.empty() ? nullptr : subs.back();
    std::string message = e.what();
    if (sub == nullptr && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      message = "'zelkor' requires a subcommand but one was not provided";
    }
    if (std::string typo = typo_message(app, sub, args); !typo.empty()) message = std::move(typo);
    err << "error: " << message << "\n\n"
        << usage_line(app, sub) << "\n\nFor more information, try '--help'.\n";
    return 2;
  }

  if (help->parsed()) {
    if (p.help_topics.empty()) {
      out << top_help;
      return 0;
    }
    const std::string& topic = p.help_topics.front();
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == topic) {
        out << sub->help("zelkor");
        return 0;
      }
    }
    err << "error: unrecognized subcommand '" << topic << "'"
        << usage_hint(topic, subcommand_names(app)) << "\n\n"
        << usage_line(app, nullptr) << "\n\nFor more information, try '--help'.\n";
    return 2;
  }

  if (completion->parsed()) {
    if (p.completion.names) {
      result.command = CompletionNames{};
      return result;
    }
    if (p.completion.shell.empty()) {
      err << "error: completion needs a shell: bash or powershell\n\n"
          << usage_line(app, completion) << "\n\nFor more information, try '--help'.\n";
      return 2;
    }
    const CompletionTable table = completion_table(app);
    out << (p.completion.shell == "bash" ? bash_script(table) : powershell_script(table));
    return 0;
  }

  auto with_if = [](InstallArgs a, CLI::App* sub, const std::string& value) {
    if (sub->count("--if-installed") > 0) a.if_installed = value;
    return a;
  };
  if (install->parsed()) {
    result.command = Install{with_if(p.install, install, p.install_if)};
  } else if (update->parsed()) {
    result.command = Update{with_if(p.update, update, p.update_if)};
  } else if (remove->parsed()) {
    result.command = Remove{with_if(p.remove, remove, p.remove_if)};
  } else if (check->parsed()) {
    result.command = Check{p.check};
  } else if (list_available->parsed()) {
    result.command = ListAvailable{p.list_available};
  } else if (list_installed->parsed()) {
    result.command = ListInstalled{p.list_installed};
  } else if (show_untracked->parsed()) {
    result.command = ShowUntracked{p.show_untracked};
  } else if (clean_cache->parsed()) {
    result.command = p.clean_cache;
  } else if (info->parsed()) {
    result.command = Info{p.info};
  } else if (list_files->parsed()) {
    result.command = ListFiles{p.list_files};
  } else if (owner->parsed()) {
    result.command = Owner{p.owner};
  } else if (list_updates->parsed()) {
    result.command = ListUpdates{p.list_updates};
  } else if (search->parsed()) {
    result.command = Search{p.search};
  } else {
    take_sets_command(sets, p, result.command);
  }
  result.words = args;
  return result;
}

bool changes_nothing(const Command& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Install> || std::is_same_v<T, Update> ||
                      std::is_same_v<T, Remove>) {
          return c.args.dry_run;
        } else {
          return !std::is_same_v<T, CleanCache>;
        }
      },
      command);
}

namespace {

std::string quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string show(bool value) { return value ? "true" : "false"; }
std::string show(const std::string& value) { return quote(value); }
std::string show(const std::optional<std::string>& value) {
  return value ? "Some(" + quote(*value) + ")" : "None";
}
std::string show(const std::vector<std::string>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + quote(values[i]);
  return text + "]";
}

// Writes records as "Name {", one "field: value," line each, "}", indented by four blanks.
class Dumper {
 public:
  void open(const std::string& name) {
    text_ += name + " {\n";
    ++depth_;
  }
  void close(const char* after) {
    --depth_;
    indent();
    text_ += "}";
    text_ += after;
  }
  template <class T>
  void field(const std::string& name, const T& value) {
    indent();
    text_ += name + ": " + show(value) + ",\n";
  }
  // "command: Variant(" and the payload record one level deeper.
  void open_variant(const std::string& variant, const std::string& record) {
    indent();
    text_ += "command: " + variant + "(\n";
    ++depth_;
    indent();
    open(record);
  }
  void close_variant() {
    close("\n");
    --depth_;
    indent();
    text_ += "),\n";
  }
  void unit_variant(const std::string& variant) {
    indent();
    text_ += "command: " + variant + ",\n";
  }
  std::string text_;

 private:
  void indent() { text_.append(static_cast<std::size_t>(depth_) * 4, ' '); }
  int depth_ = 0;
};

void dump_install_args(Dumper& d, const char* variant, const InstallArgs& a) {
  d.open_variant(variant, "InstallArgs");
  d.field("packages", a.packages);
  d.field("force", a.force);
  d.field("downloadonly", a.downloadonly);
  d.field("yes", a.yes);
  d.field("no", a.no);
  d.field("offline", a.offline);
  d.field("if_installed", a.if_installed);
  d.field("unverified_ssl", a.unverified_ssl);
  d.field("dry_run", a.dry_run);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Info& c) {
  d.open_variant("Info", "InfoArgs");
  d.field("packages", c.args.packages);
  d.field("offline", c.args.offline);
  d.field("unverified_ssl", c.args.unverified_ssl);
  d.field("json", c.args.json);
  d.close_variant();
}

void dump_query_args(Dumper& d, const ListFiles& c) {
  d.open_variant("ListFiles", "ListFilesArgs");
  d.field("packages", c.args.packages);
  d.field("json", c.args.json);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Owner& c) {
  d.open_variant("Owner", "OwnerArgs");
  d.field("paths", c.args.paths);
  d.field("json", c.args.json);
  d.close_variant();
}

void dump_query_args(Dumper& d, const ListUpdates& c) {
  d.open_variant("ListUpdates", "ListUpdatesArgs");
  d.field("offline", c.args.offline);
  d.field("unverified_ssl", c.args.unverified_ssl);
  d.field("json", c.args.json);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Search& c) {
  d.open_variant("Search", "SearchArgs");
  d.field("text", c.args.text);
  d.field("offline", c.args.offline);
  d.field("unverified_ssl", c.args.unverified_ssl);
  d.field("json", c.args.json);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Pin& c) {
  d.open_variant("Pin", "PinArgs");
  d.field("packages", c.args.packages);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Unpin& c) {
  d.open_variant("Unpin", "PinArgs");
  d.field("packages", c.args.packages);
  d.close_variant();
}

void dump_query_args(Dumper& d, const ShowHistory& c) {
  d.open_variant("ShowHistory", "HistoryArgs");
  d.field("json", c.args.json);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Rollback& c) {
  d.open_variant("Rollback", "RollbackArgs");
  d.field("number", std::to_string(c.args.number));
  d.field("yes", c.args.yes);
  d.field("no", c.args.no);
  d.field("dry_run", c.args.dry_run);
  d.field("offline", c.args.offline);
  d.field("unverified_ssl", c.args.unverified_ssl);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Export& c) {
  d.open_variant("Export", "ExportArgs");
  d.field("output", c.args.output);
  d.close_variant();
}

void dump_query_args(Dumper& d, const Import& c) {
  d.open_variant("Import", "ImportArgs");
  d.field("file", c.args.file);
  d.field("exact", c.args.exact);
  d.field("yes", c.args.yes);
  d.field("no", c.args.no);
  d.field("dry_run", c.args.dry_run);
  d.field("json", c.args.json);
  d.field("offline", c.args.offline);
  d.field("unverified_ssl", c.args.unverified_ssl);
  d.close_variant();
}

}  // namespace

std::string dump_main_args(const MainArgs& args) {
  Dumper d;
  d.open("MainArgs");
  std::visit(
      [&d](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Install>) {
          dump_install_args(d, "Install", c.args);
        } else if constexpr (std::is_same_v<T, Update>) {
          dump_install_args(d, "Update", c.args);
        } else if constexpr (std::is_same_v<T, Remove>) {
          dump_install_args(d, "Remove", c.args);
        } else if constexpr (std::is_same_v<T, Check>) {
          d.open_variant("Check", "CheckArgs");
          d.field("packages", c.args.packages);
          d.field("json", c.args.json);
          d.close_variant();
        } else if constexpr (std::is_same_v<T, ListAvailable>) {
          d.open_variant("ListAvailable", "ListAvailableArgs");
          d.field("packages", c.args.packages);
          d.field("offline", c.args.offline);
          d.field("unverified_ssl", c.args.unverified_ssl);
          d.field("json", c.args.json);
          d.close_variant();
        } else if constexpr (std::is_same_v<T, ShowUntracked>) {
          d.open_variant("ShowUntracked", "ShowUntrackedArgs");
          d.field("paths", c.args.paths);
          d.field("json", c.args.json);
          d.close_variant();
        } else if constexpr (std::is_same_v<T, ListInstalled>) {
          d.open_variant("ListInstalled", "ListInstalledArgs");
          d.field("json", c.args.json);
          d.close_variant();
        } else if constexpr (std::is_same_v<T, CleanCache>) {
          d.unit_variant("CleanCache");
        } else if constexpr (std::is_same_v<T, CompletionNames>) {
          d.unit_variant("CompletionNames");
        } else {
          dump_query_args(d, c);
        }
      },
      args.command);
  d.field("prefix", args.prefix);
  d.field("debug", args.debug);
  d.field("retries", args.retries);
  d.close("");
  return d.text_;
}

}  // namespace zelkor
