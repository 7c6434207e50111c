#pragma once

// The commands of package sets: pins, history, export, import and rollback.

#include <string>
#include <vector>

#include "cli.h"
#include "error.h"
#include "setup.h"

namespace zelkor {

/// pin (`pin`) or unpin the packages `args` names, under the run lock; the changed pins are one
/// history entry. `words` is the command line, for the history.
Result<void> run_pin(const PinArgs& args, bool pin, const Setup& setup,
                     const std::vector<std::string>& words);

/// The history, newest entry last; damaged lines are named on standard error.
Result<void> run_history(const HistoryArgs& args, const Setup& setup);

/// The export document of the installed set, on standard output or into `--output`'s file.
Result<void> run_export(const ExportArgs& args, const Setup& setup);

/// Undoes history entries, as one history entry of its own.
Result<void> run_rollback(const RollbackArgs& a, const Setup& setup,
                          const std::vector<std::string>& words);

/// Makes the installed set match an export document, as one history entry.
Result<void> run_import(const ImportArgs& a, const Setup& setup,
                        const std::vector<std::string>& words);

}  // namespace zelkor
