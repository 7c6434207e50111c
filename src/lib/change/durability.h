#pragma once

// What makes a change durable: the syncs that put a plan's data and directory entries on the
// storage device before the journal and the record that name them, and the look at what a power
// cut left before a journal is finished.

#include <string>
#include <vector>

#include "change/plan.h"
#include "error.h"

namespace zelkor {

/// Writes through to the storage device, on the work pool, every file that `plan` moves out of
/// `extraction_dir` (fdatasync of each; their writeback was started as they were written) and
/// the directories of the extraction dir that hold them: done before the journal names them,
/// so that neither the journal nor a record reaches the disk before the data it describes.
Result<void> sync_new_files(const Plan& plan, const std::string& extraction_dir);

/// Writes through, on the work pool, every directory below `prefix` whose entries the run of
/// `plan` changed (a name moved or made there, set aside or removed) and the prefix dir itself:
/// done once the plan ran, before its record is written. A directory that is gone since is
/// passed over: its removal is an entry of its parent, which is synced too.
Result<void> sync_changed_dirs(const Plan& plan, const std::string& prefix);

/// The files of `plan`'s record that are not on disk below `prefix` with their recorded sum
/// (where a place action puts the new file beside a changed one, the side file is looked at),
/// in the record's order; empty for a remove. Reads the files on the work pool.
std::vector<std::string> damaged_files(const Plan& plan, const std::string& prefix);

}  // namespace zelkor
