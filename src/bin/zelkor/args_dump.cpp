// The dump of the parsed command line that --debug writes to the log: the records and variant
// names of the arguments, one field a line.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli.h"

namespace zelkor {

namespace {

// Wraps a text in double quotes and puts a backslash before each inner quote and backslash, so a"b
// comes out as "a\"b".
std::string quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    // The backslash needs the mark as well: without it, a value that ends in a backslash would
    // seem to escape the closing quote.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// The show overloads turn one value into text. Dumper::field picks among them by the type of the
// value it is handed.
std::string show(bool value) { return value ? "true" : "false"; }
std::string show(const std::string& value) { return quote(value); }
// None stands for an option that was not given, which stays distinct from one given as an empty
// text, shown as Some("").
std::string show(const std::optional<std::string>& value) {
  return value ? "Some(" + quote(*value) + ")" : "None";
}
std::string show(const std::vector<std::string>& values) {
  std::string text = "[";
  // The separator goes before each element but the first, so two values give ["a", "b"] and an
  // empty list gives [].
  for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + quote(values[i]);
  return text + "]";
}

// Writes records as "Name {", one "field: value," line each, "}", indented by four blanks.
class Dumper {
 public:
  // Writes the name where the text now ends, without indenting, so a caller that opens a nested
  // record has to indent first.
  void open(const std::string& name) {
    text_ += name + " {\n";
    ++depth_;
  }
  // The depth drops before the indent, which lines the brace up with the line that opened the
  // record. The text in `after` follows the brace: a line break for a nested record, nothing for
  // the outermost one.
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
    // One level for the parenthesis here and one more in open(): inside MainArgs the command line
    // stands at 4 blanks, the record name at 8 and its fields at 12.
    ++depth_;
    indent();
    open(record);
  }
  // Takes back both levels that open_variant added. Each open_variant needs this call, or the
  // fields of MainArgs that follow would be indented too far.
  void close_variant() {
    close("\n");
    --depth_;
    indent();
    text_ += "),\n";
  }
  // For a command shown by its name alone; it leaves the depth as it was, so no closing call
  // belongs to it.
  void unit_variant(const std::string& variant) {
    indent();
    text_ += "command: " + variant + ",\n";
  }
  // The text collected so far; dump_main_args reads it directly once the outermost record is
  // closed.
  std::string text_;

 private:
  // The depth must not fall below zero, because the cast would turn a negative value into a huge
  // count.
  void indent() { text_.append(static_cast<std::size_t>(depth_) * 4, ' '); }
  int depth_ = 0;
};

// Install, Update and Remove carry the same record, so only the variant name differs. The fields
// are listed by hand: a new member of InstallArgs shows up only after a line is added here.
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

// One overload for each command that dump_main_args does not handle in a branch of its own; the
// type of the command selects it.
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
  // Unpin shares its record type with Pin, hence the record name PinArgs under a different variant
  // name.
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
  // The number is passed as text and so appears in quotes: entry 3 gives number: "3".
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
        // The test has to be `if constexpr`: the branches name members that other commands lack,
        // and only discarded branches are left uncompiled for a given type.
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
          // The remaining commands go to the overloads above. A new command with neither a branch
          // nor an overload stops the build here.
          dump_query_args(d, c);
        }
      },
      args.command);
  // These belong to MainArgs itself and are written after the command, back at the first level.
  d.field("prefix", args.prefix);
  d.field("debug", args.debug);
  d.field("retries", args.retries);
  d.close("");
  return d.text_;
}

}  // namespace zelkor
