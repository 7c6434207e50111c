// The shell completion scripts for bash and PowerShell, made from the command line's own
// definition: the subcommands and their options as CLI11 knows them, package names from
// `zelkor completion --names`.

#include "completion.h"

#include <CLI/CLI.hpp>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace zelkor {
namespace {

// The subcommands and, for each, its options, as the completion scripts offer them.
struct CompletionTable {
  // Offered while no subcommand has been typed yet. The words carry their dashes, ready to be
  // matched against what the user types.
  std::vector<std::string> top_options;
  // Subcommand name and its options, in the order CLI11 returns the subcommands, which is also the
  // order in the generated script.
  std::vector<std::pair<std::string, std::vector<std::string>>> subcommands;
};

// Used for the top-level app and for each subcommand alike, since CLI11 models both as an App.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : app.get_options()) {
    // Positionals have no dashed name to offer, and CLI11 treats an empty group as hidden from
    // help, so such options stay out of completion too.
    if (opt->get_positional() || opt->get_group().empty()) continue;
    // CLI11 stores names without dashes. An option declared as "-x,--long" gives two words, "-x"
    // and "--long".
    for (const auto& name : opt->get_snames()) names.push_back("-" + name);
    for (const auto& name : opt->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

CompletionTable completion_table(CLI::App& app) {
  CompletionTable t;
  t.top_options = option_names(app);
  // The empty filter makes CLI11 return every defined subcommand; the overload without arguments
  // would return only those parsed on this command line.
  for (CLI::App* sub : app.get_subcommands({})) {
    t.subcommands.emplace_back(sub->get_name(), option_names(*sub));
  }
  return t;
}

// Puts the separator between words only: "a" and "b" with "|" give "a|b", and an empty list gives
// an empty string.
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
  // Pairs are applied in order, so text inserted by one value is still searched for the marks of
  // later keys.
  for (const auto& [key, value] : values) {
    const std::string mark = "@" + key + "@";
    // Each search starts again from the beginning, so a value must not contain its own mark, or
    // the loop would never end.
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// The text must not contain a closing parenthesis directly followed by a double quote, which would
// end the raw string. The loop skips the value after --prefix, so in "zelkor --prefix d:/x install
// fo" the subcommand found is install, not d:/x. @CASES@ stands at the start of its line because
// each inserted line brings its own indentation and newline.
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

// The word being typed must not count as the subcommand: for "zelkor ins" $last drops from 2 to 1,
// the loop finds nothing and the subcommands are offered. After "zelkor install " the current word
// is empty, $last stays 2 and install is found.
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
    // One case branch a line, such as "check) opts='-x --long' ;;". The single quotes keep bash
    // from expanding the words, so no name may contain one.
    cases += "    " + name + ") opts='" + joined(options, " ") + "' ;;\n";
  }
  const std::vector<std::string> named(std::begin(kNameCommands), std::end(kNameCommands));
  // SUBS, TOP and the options are split at spaces by compgen -W, while NAMED is joined with "|" to
  // form a single case pattern.
  return filled(kBashScript, {{"SUBS", joined(subs, " ")},
                              {"TOP", joined(t.top_options, " ")},
                              {"CASES", cases},
                              {"NAMED", joined(named, "|")}});
}

// Builds a PowerShell array literal: "a" and "b" give @('a', 'b'), and no words give @(). A word
// must not contain a single quote.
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
    // A hashtable entry ends at the newline, so no separator is needed. The script looks the
    // options up by subcommand name.
    table += "    '" + name + "' = " + powershell_list(options) + "\n";
  }
  const std::vector<std::string> named(std::begin(kNameCommands), std::end(kNameCommands));
  return filled(kPowerShellScript, {{"SUBS", powershell_list(subs)},
                                    {"TOP", powershell_list(t.top_options)},
                                    {"TABLE", table},
                                    {"NAMED", powershell_list(named)}});
}

}  // namespace

std::string completion_script(CLI::App& app, const std::string& shell) {
  const CompletionTable table = completion_table(app);
  // Every value other than "bash" selects the PowerShell script; an unknown shell name is not
  // reported here.
  return shell == "bash" ? bash_script(table) : powershell_script(table);
}

}  // namespace zelkor
