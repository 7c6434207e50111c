/*
 * Turns the words of the command line into a MainArgs, or answers at once and returns an exit
 * code: 0 after help, version or a completion script, 2 after a usage error. parse_command_line
 * declares the subcommands in a CLI11 app whose options write into one Parsed record or straight
 * into the result. After the parse it copies the record of the chosen subcommand into the result's
 * command. When CLI11 rejects the words, typo_message walks them a second time to find a clearer
 * message. The declarations have to be complete before the help text is taken and the parse
 * starts.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

#include "completion.h"
#include "hints.h"

namespace zelkor {
namespace {

// Given to CLI11 for the version flag and printed by the handler of CallForVersion.
constexpr const char* kVersionText = "zelkor 10.0.0";

// A word starting with "-" is never a package name, a path or the value of --if-installed:
// CLI11 would take "-1.0" as a positional and "--if-installed -y" as the value "-y".
std::string reject_leading_hyphen(const std::string& value) {
  // CLI11 reads a non-empty return as the error text and an empty one as acceptance. The test for
  // an empty value comes first because front() needs at least one character.
  if (!value.empty() && value.front() == '-') return "unexpected argument '" + value + "'";
  return {};
}

// Switches may be given once, and take no value ("--yes=false" is an error).
CLI::Option* add_switch(CLI::App* app, const std::string& names, bool& target,
                        const std::string& help) {
  // CLI11 keeps a reference to target and writes to it during the parse, so the variable has to
  // outlive the app's use. With the Throw policy, "-y -y" is an error.
  return app->add_flag(names, target, help)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
}

CLI::Option* add_positionals(CLI::App* app, const std::string& name,
                             std::vector<std::string>& target, const std::string& help) {
  // Binding to a vector lets the positional take any number of words, and the check runs on each
  // of them. It is optional unless the caller adds required() to the returned option.
  return app->add_option(name, target, help)->check(reject_leading_hyphen, "", "no_hyphen");
}

// The storage behind the options of the subcommands. CLI11 holds references into it, so it must
// stay in place until the parse is over. Just the part of the subcommand that was parsed is read
// afterwards.
struct Parsed {
  InstallArgs install, update, remove;
  // The raw values of --if-installed. They are kept apart from the records because a plain string
  // cannot tell "not given" from "given as empty"; with_if settles that by asking CLI11 for the
  // count.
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
  // The raw value of --output, copied into ExportArgs only when the option was given.
  std::string export_output;
  ImportArgs import;
};

// The subcommands of package sets: pins, history, rollback, export and import.
struct SetsCommands {
  // The app owns these subcommands, so the pointers are good only as long as it lives.
  CLI::App *pin, *unpin, *history, *rollback, *export_, *import;
};

// Declares the subcommands and returns their pointers, which take_sets_command later asks which
// one was parsed. The records in p receive the values.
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
  // N may be left out, in which case p.rollback.number keeps its initial value.
  c.rollback->add_option("N", p.rollback.number, "The history entry to go back before")
      ->type_name("")
      ->check(
          [](const std::string& value) -> std::string {
            // Requires at least one character and nothing but 0 to 9, so "", "-1" and "12a" are
            // all refused.
            const bool digits =
                !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
            // Up to 19 digits: every such number fits the entry number.
            if (!digits || value.size() > 19 || value.find_first_not_of('0') == std::string::npos) {
              // Besides non-digits, this refuses a number of 20 or more digits and one made of
              // zeros alone, such as "0" or "000", since entries count from 1.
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
  // Bound to a separate string instead of the record, so that take_sets_command can leave the
  // record's output unset when the option is absent.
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
  // The app demands exactly one subcommand, so at most one of these tests holds and their order
  // does not matter.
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
    // The count tells an option that was given from one that was not, which the string by itself
    // cannot show.
    if (c.export_->count("--output") > 0) a.output = p.export_output;
    command = Export{a};
  } else if (c.import->parsed()) {
    command = Import{p.import};
  } else {
    // The command is left as the caller passed it.
    return false;
  }
  return true;
}

// The options that install, update and remove have in common. PACKAGES is not marked required
// here, so CLI11 accepts these subcommands without a package.
void add_install_args(CLI::App* app, InstallArgs& args, std::string& if_installed) {
  add_positionals(app, "PACKAGES", args.packages, "Packages");
  add_switch(app, "-f,--force", args.force, "Force operation (overwrite files etc.)");
  add_switch(app, "-w,--downloadonly", args.downloadonly,
             "Only download packages, don't install/update anything");
  add_switch(app, "-y,--yes", args.yes, "Automatically answer yes to all questions");
  add_switch(app, "-n,--no", args.no, "Automatically answer no to all questions");
  add_switch(app, "--offline", args.offline, "Don't connect to online repositories");
  // Fills a plain string beside the record; with_if moves it into args.if_installed after the
  // parse.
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
  // Several subcommands bind the same variable, which works because only one of them is parsed in
  // a run. Both ends of the range are allowed, and without the option the target keeps its initial
  // value. The default named in the help is fixed text, so it has to be changed together with that
  // initial value.
  app->add_option("--retries", target,
                  "Try a request that failed on the network or with a busy server N more times "
                  "(default 3; 0 for one attempt)")
      ->type_name("N")
      ->check(CLI::Range(0, 100))
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Builds the usage line shown below an error, in the general form when sub is null. For pin it
// gives "Usage: zelkor pin [OPTIONS] PACKAGES...", and for install "Usage: zelkor install
// [OPTIONS] [PACKAGES]...".
std::string usage_line(const CLI::App& app, const CLI::App* sub) {
  if (sub == nullptr) return "Usage: zelkor [OPTIONS] SUBCOMMAND";
  std::string line = "Usage: zelkor " + sub->get_name() + " [OPTIONS]";
  for (const CLI::Option* opt : sub->get_options()) {
    // Switches and named options are already covered by the word [OPTIONS].
    if (!opt->get_positional()) continue;
    // A positional bound to a vector may take more than one word and gets the dots; FILE of import
    // takes one and gets none.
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
  // Points into candidates, so nothing is copied until the hint is built.
  const std::string* best = nullptr;
  // Starting at 3 with a strict comparison is what sets the limit of two edits, and the same
  // strictness keeps the first of equally near names. For "instal" the name "install" is one edit
  // away and wins.
  std::size_t best_distance = 3;
  for (const auto& c : candidates) {
    const std::size_t distance = edit_distance(word, c);
    if (distance < best_distance) {
      best = &c;
      best_distance = distance;
    }
  }
  if (best == nullptr) return {};
  // The lead restores what the candidates lack: option names are compared without their dashes and
  // shown with them.
  return "; did you mean '" + lead + *best + "'?";
}

std::vector<std::string> subcommand_names(CLI::App& app) {
  std::vector<std::string> names;
  // The empty filter makes CLI11 return all declared subcommands; the call without an argument
  // returns just those that were parsed.
  for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

std::vector<std::string> long_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    // CLI11 stores long names without the leading dashes, so callers have to strip them from a
    // word before comparing.
    for (const auto& name : opt->get_lnames()) names.push_back(name);
  }
  return names;
}

// A clearer message for the usage errors a typo causes: a word in the subcommand's place that
// names no subcommand, or a long option that the command does not define. Empty for others.
std::string typo_message(CLI::App& app, const CLI::App* sub, const std::vector<std::string>& args) {
  // The options of the app itself, needed to recognize one that was written after the subcommand.
  const std::vector<std::string> top_options = long_names(app);
  const std::vector<std::string> sub_names = subcommand_names(app);
  // Turns true at the word that names the subcommand. From then on options are looked up in sub
  // instead of the app.
  bool in_sub = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words after "--" are positionals, so none of them can be a mistyped option.
    if (word == "--") break;
    if (word.starts_with("--") && word.size() > 2) {
      // Cuts out the name between the dashes and a "=": "--retrys=5" gives "retrys". Without a "="
      // the count is huge and substr stops at the end of the word.
      const std::string name = word.substr(2, word.find('=') - 2);
      // Falls back to the app when no subcommand was parsed, so there is a list of options to
      // compare with in either case.
      const CLI::App& owner = in_sub && sub != nullptr ? *sub : app;
      const std::vector<std::string> known = long_names(owner);
      if (std::find(known.begin(), known.end(), name) != known.end()) {
        // An option with a value takes the next word unless it was joined with "=".
        const CLI::Option* opt = owner.get_option_no_throw("--" + name);
        // A switch expects no value and has a minimum of 0, so the word after it is still
        // examined.
        if (opt != nullptr && opt->get_items_expected_min() > 0 &&
            word.find('=') == std::string::npos) {
          // Skips the value. In "--prefix /opt install" the word "/opt" would otherwise be
          // reported as an unknown subcommand. If the value is missing, the loop condition ends
          // the walk.
          ++i;
        }
        continue;
      }
      // Tested only after the subcommand's own options have failed to match. "install --debug"
      // ends here, since --debug is declared on the app.
      if (in_sub && std::find(top_options.begin(), top_options.end(), name) != top_options.end()) {
        return "option '--" + name + "' belongs before the subcommand";
      }
      // For example, "install --forse" is answered with a hint at '--force'.
      return "unrecognized option '--" + name + "'" + usage_hint(name, known, "--");
    }
    // Only the first plain word is held against the subcommand names. Later ones are positionals,
    // and words with a single dash are passed over.
    if (!in_sub && !word.starts_with("-")) {
      if (std::find(sub_names.begin(), sub_names.end(), word) == sub_names.end()) {
        return "unrecognized subcommand '" + word + "'" + usage_hint(word, sub_names);
      }
      in_sub = true;
    }
  }
  // Nothing recognized: the caller keeps the message it already has.
  return {};
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  CLI::App app{"", "zelkor"};
  app.set_version_flag("-V,--version", kVersionText);
  // Exactly one subcommand is needed. The chain of tests after the parse relies on this, as does
  // the handling of RequiredError.
  app.require_subcommand(1);

  // Some options bind directly to members of the result and the rest to p, so both are declared
  // before the first option and stay put until the parse is done.
  MainArgs result;
  Parsed p;
  // capture_default_str reads the value that result.prefix holds at this moment and shows it in
  // the help, so the initial value must already be in place.
  app.add_option("--prefix", result.prefix)->type_name("PREFIX")->capture_default_str();
  add_switch(&app, "--debug", result.debug, "Enable debug mode");

  CLI::App* install = app.add_subcommand("install", "Install packages");
  add_install_args(install, p.install, p.install_if);
  CLI::App* update = app.add_subcommand("update", "Update packages");
  add_install_args(update, p.update, p.update_if);
  add_retries_option(install, result.retries);
  add_retries_option(update, result.retries);
  CLI::App* remove = app.add_subcommand("remove", "Remove packages");
  // Remove takes the shared options but not --retries, which is therefore a usage error there.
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
  // This record is itself one of the commands, so it is later assigned to the result without a
  // wrapper.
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
  // The shell is not marked required because --names works without one; its absence is tested
  // after the parse instead.
  completion->add_option("SHELL", p.completion.shell, "bash or powershell")
      ->check(CLI::IsMember({"bash", "powershell"}));
  // For the scripts: the names they complete. Not in the help.
  completion->add_flag("--names", p.completion.names)->group("");
  const SetsCommands sets = add_sets_commands(app, p);
  // Added here and not in add_sets_commands, because that function sees Parsed but not the result,
  // where the number of retries is kept.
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
  // CLI11 derives the help and version calls from ParseError, so their handlers have to stand
  // before the general one, or a request for help would end as a usage error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const CLI::App* selected = &app;
    // Without an argument, get_subcommands returns those reached before the help flag stopped the
    // parse. If there is none, selected stays at the app and the stored top-level text is printed.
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
    // Null when the parse failed before it reached a subcommand; usage_line then gives its general
    // form.
    const CLI::App* sub = subs.empty() ? nullptr : subs.back();
    std::string message = e.what();
    // CLI11 throws the same error type for a missing positional such as PACKAGES of pin. Only
    // without a parsed subcommand does it mean that the subcommand itself is missing.
    if (sub == nullptr && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      message = "'zelkor' requires a subcommand but one was not provided";
    }
    // A recognized typo replaces either message, while an empty answer leaves the message as it
    // is.
    if (std::string typo = typo_message(app, sub, args); !typo.empty()) message = std::move(typo);
    err << "error: " << message << "\n\n"
        << usage_line(app, sub) << "\n\nFor more information, try '--help'.\n";
    return 2;
  }

  // The help subcommand parses like any other and is answered here, before a command is built.
  if (help->parsed()) {
    if (p.help_topics.empty()) {
      out << top_help;
      return 0;
    }
    // Only the first topic is looked up.
    const std::string& topic = p.help_topics.front();
    // Needs the declared subcommands, since the only one parsed in this run is help itself.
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
    // Tested before the shell, so the names can be asked for without one. They are returned as a
    // command for the caller to carry out, whereas the script is printed right here.
    if (p.completion.names) {
      result.command = CompletionNames{};
      return result;
    }
    if (p.completion.shell.empty()) {
      err << "error: completion needs a shell: bash or powershell\n\n"
          << usage_line(app, completion) << "\n\nFor more information, try '--help'.\n";
      return 2;
    }
    // The script is made from the app after all its subcommands and options have been declared.
    out << completion_script(app, p.completion.shell);
    return 0;
  }

  // Works on a copy of the record and sets if_installed only when the option was on the command
  // line, so an empty value that was given still counts as given.
  auto with_if = [](InstallArgs a, CLI::App* sub, const std::string& value) {
    if (sub->count("--if-installed") > 0) a.if_installed = value;
    return a;
  };
  // One subcommand was parsed, and help and completion have already returned, so one of these
  // tests or one in take_sets_command holds.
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
    // The returned flag is not needed while every subcommand has a test. A new one without a test
    // would pass through here and leave the command at its initial value.
    take_sets_command(sets, p, result.command);
  }
  // Keeps the words in the order they were given, not in the reversed order made for CLI11.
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

}  // namespace zelkor
