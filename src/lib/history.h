#pragma once

// The history of changes: the root dir's history.jsonl, one JSON object a line for each changing
// run that changed something, newest last. A run's entry is rewritten whole (durably) after each
// package it finished, so the file always lists exactly the changes that are on disk.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "root_files.h"

namespace zelkor {

/// One change of a run. `op` is "install", "update", "remove", "pin" or "unpin"; `from` is the
/// version before (update, remove, unpin), `to` the version after (install, update, pin). The
/// package files of both sides with their SHA-256, where known.
struct HistoryChange {
  std::string op;
  std::string name;
  std::string from, to;
  std::string from_url, to_url;
  std::string from_sha256, to_sha256;

  friend bool operator==(const HistoryChange&, const HistoryChange&) = default;
};

struct HistoryEntry {
  std::uint64_t number = 0;
  double t = 0;         // seconds since 1970-01-01 UTC
  std::string time;     // local time "YYYY-MM-DD HH:MM:SS"
  std::string command;  // the command line, passwords masked
  std::vector<HistoryChange> changes;
};

/// A line of the history file that is not an entry.
struct DamagedLine {
  std::size_t line = 0;  // 1-based
  std::string reason;
};

/// What the history file holds.
struct History {
  std::vector<HistoryEntry> entries;
  std::vector<DamagedLine> damaged;
  std::string text;  // the file as read
  /// Why no entry may be added after this text (empty when one may): the file could not be
  /// read to its end, or its last line is not finished.
  std::string unwritable;
};

/// The history of the text of a history file.
History parse_history(std::string text);

/// The history file at `path`: none is an empty history; one that cannot be read is an empty
/// history that cannot be added to.
History read_history(const std::string& path);

/// The entry as one line of JSON, without the line break.
std::string history_entry_line(const HistoryEntry& entry);

/// "install foo-1.0-1", "update foo 1.0-1 -> 2.0-1", "remove foo-1.0-1", "pin foo-1.0-1",
/// "unpin foo-1.0-1".
std::string describe_change(const HistoryChange& change);

/// The text of `history`: per entry "N  TIME  COMMAND", then each change two spaces in with the
/// SHA-256 of its package files.
void print_history(const History& history, std::ostream& out);

/// The entries as one JSON document (an array).
Result<void> write_history_json(const History& history, std::ostream& out);

/// The command line for an entry: "zelkor" and the words (without the program name) joined by
/// blanks, a word holding a blank or a quote
/// in double quotes, the password of every web address replaced by "***".
std::string history_command_line(const std::vector<std::string>& words);

/// Where a package file came from: its URL or path, and its SHA-256.
struct Origin {
  std::string url;
  std::string sha256;
};

/// The origin of the installed package `name` at `version`: the newest history change that
/// installed or updated it to that version, else its package file in the cache dir (the cached
/// path and its SHA-256); nullopt when neither knows it.
std::optional<Origin> origin_of(const std::string& name, const std::string& version,
                                const std::vector<HistoryEntry>& entries,
                                const std::string& cache_dir);

/// The changes of one changing run, written to the history file as one entry.
class HistoryRecorder {
 public:
  /// Reads the history file of `files` for a run with the command line `command`. When the file
  /// cannot be added to, says so once on standard error, with how to move it away, and records
  /// nothing.
  static HistoryRecorder open(const RootFiles& files, std::string command);

  /// Adds `change` to the run's entry and writes the file. A change that a recovery finishes
  /// and that the newest entry already ends with is not added again. A failing write is said on
  /// standard error and ends the recording of the run; the file keeps its last whole state.
  void add(HistoryChange change, bool recovered = false);

  /// The entries of the file (with this run's, once it has one).
  const std::vector<HistoryEntry>& entries() const { return history_.entries; }
  const RootFiles& files() const { return files_; }

 private:
  RootFiles files_;
  History history_;
  HistoryEntry entry_;
  bool on_ = false;
  bool entry_added_ = false;
};

}  // namespace zelkor
