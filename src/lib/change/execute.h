#pragma once

// The executor: the one place where files move into the prefix dir.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "change/plan.h"
#include "error.h"

namespace zelkor {

/// How a run of a plan ended, and its error.
struct Execution {
  enum class End : char {
    /// Every action was carried out: the plan's record is to be stored. With an error, one
    /// past the point of no return failed (the rest were carried out all the same), or Ctrl-C
    /// came during a remove, which finishes its package before it stops.
    kFinished,
    /// An error or Ctrl-C before the point of no return: every change was put back.
    kUndone,
    /// The same, but something could not be put back (the log says what): the package is
    /// between two states, and the journal is what finishes it.
    kPartlyUndone,
    /// A remove stopped at an error: what it deleted stays deleted, what it moved aside is put
    /// back, the package stays recorded, and nothing is left to finish.
    kStopped,
    /// A replay stopped at an error before the point of no return, or the run reached
    /// ExecuteOptions::halt_at: nothing was undone, and the journal describes what is left.
    kHalted,
  };
  End end = End::kFinished;
  /// Done, or the error (a halt at ExecuteOptions::halt_at has none).
  Result<void> result;
};

/// How execute_plan runs.
struct ExecuteOptions {
  /// Finishing a journal: quietly, with every action safe to do a second time.
  bool replay = false;
  /// For the tests of the journal's replay: the run stops before the action of this index as if
  /// the process had been killed there, with every action before it carried out and none from
  /// it on (the plan's size: after the last one, before the deletions are final), nothing
  /// undone and the side files left where they are. (A remove carries its deletions out after
  /// the other file actions; halted among them, it has done the deletions before the index.)
  std::optional<std::size_t> halt_at;
};

/// Runs every action of `plan` below `prefix`, moving new files out of `extraction_dir`. Live,
/// it shows the bars and notes and keeps an undo log: until the first directory removal every
/// change can be undone, and an error (or Ctrl-C) there undoes them; past it, the rest is carried
/// out and the first error is returned once all are done. With `options.replay` (finishing a
/// journal) it works quietly and makes every action safe to do a second time.
Execution execute_plan(const Plan& plan, const std::string& prefix,
                       const std::string& extraction_dir, const ExecuteOptions& options = {});

}  // namespace zelkor
