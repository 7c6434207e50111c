#pragma once

// The executor: the one place where files move into the prefix dir.

#include <string>

#include "change/plan.h"
#include "error.h"

namespace zelkor {

/// How a run of a plan ended.
struct Execution {
  /// Done, or the first error.
  Result<void> result;
  /// An error or Ctrl-C before the point of no return undid the actions; `undo_complete` says
  /// whether everything could be put back.
  bool undone = false;
  bool undo_complete = true;
  /// A remove stopped at an error: what it deleted stays deleted, what it moved aside is put
  /// back, the package stays recorded, and nothing is left to finish.
  bool stopped = false;
};

/// Runs every action of `plan` below `prefix`, moving new files out of `extraction_dir`. Live,
/// it shows the bars and notes and keeps an undo log: until the first directory removal every
/// change can be undone, and an error (or Ctrl-C) there undoes them; past it, the rest is carried
/// out and the first error is returned once all are done. With `replay` (finishing a journal)
/// it works quietly and makes every action safe to do a second time.
Execution execute_plan(const Plan& plan, const std::string& prefix,
                       const std::string& extraction_dir, bool replay);

}  // namespace zelkor
