#pragma once

// The journal: root dir + "/journal.json", present only while a package is being changed. It
// holds the plan of that change, so that a run that died can be finished by the next one.

#include <optional>
#include <string>
#include <vector>

#include "change/plan.h"
#include "error.h"

namespace zelkor {

/// What a journal says: the plan, the prefix dir it changes and the dir its new files come from.
struct Journal {
  Plan plan;
  std::string prefix;
  std::string extraction_dir;
  /// The packages the run was asked to change, as it was given them (empty when not known).
  std::vector<std::string> run;
};

/// The same, without a copy of the plan.
struct JournalRef {
  const Plan& plan;
  const std::string& prefix;
  const std::string& extraction_dir;
  const std::vector<std::string>* run = nullptr;
};

/// "install", "update" or "remove".
const char* op_word(Operation op);

/// "install of foo-1.0-1", "update of foo-1.0-1 to foo-1.1-1", "remove of foo-1.0-1".
std::string describe(const Plan& plan);

/// The journal's text for `j`.
std::string journal_text(const JournalRef& j);

/// Writes the journal of `j` to `path` whole: to a temporary name, flushed to disk, renamed.
Result<void> write_journal(const std::string& path, const JournalRef& j);

/// Reads a journal's text; an error message (without the path) when it is not one this program
/// wrote.
Result<Journal> parse_journal(const std::string& text);

/// The text of the journal at `path`, or nullopt when there is none.
Result<std::optional<std::string>> read_journal_file(const std::string& path);

/// Removes the journal at `path`.
Result<void> remove_journal(const std::string& path);

}  // namespace zelkor
