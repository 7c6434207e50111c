#pragma once

// A zip archive into a directory, in parallel, with the MD5 sums of what it wrote and the list
// of the package's files it holds (see entry_layout.h).

#include <functional>
#include <string>

#include "entry_layout.h"
#include "error.h"

namespace zelkor {

class WorkPool;
class ZipArchive;

/// Files already on disk that an extraction compares its entries with. An entry whose bytes
/// equal those of the file already there, and for which a new copy would change nothing but the
/// times (the file on disk is a regular file with one link, spelled as the entry names it, with
/// the size, attributes and owner a file written now gets), is decoded and hashed but not
/// written (see ExtractedFiles::unchanged): only entries that are the single entry of their name
/// and carry a valid time qualify.
struct SameOnDisk {
  /// The file an entry (by its relative path) is compared with, or an empty string for an entry
  /// that is written as usual. Called on the extracting thread before any file is written.
  std::function<std::string(const std::string& relative)> on_disk;
  /// Whether a directory of the package (by its relative path) is a directory on disk already.
  /// When set, the files to be written below such a directory go, one file each, into the
  /// directory kFlatDir of the destination instead of a copy of the tree (see
  /// ExtractedFiles::sources), and no copy of such a directory is made (see
  /// ExtractedFiles::dir_times): removing those copies afterwards would cost more than the rest of
  /// what an update writes. Called on the extracting thread before any file is written.
  std::function<bool(const std::string& relative)> dir_there;
};

/// Extracts every entry of `archive` below `dest` with a progress bar labelled `label`, and
/// lists what it holds (see extract_entries).
Result<ExtractedFiles> unzip_to(ZipArchive& archive, const std::string& dest,
                                const std::string& label, const SameOnDisk* same = nullptr);

/// The extraction of unzip_to without its bar: every entry of `archive` below `dest`, with the
/// result of extracting them one after another in central-directory order (the same files,
/// contents, times, sums and first error), calling `on_entry` (when set) once per entry before
/// handling it. The directories are made first on the calling thread; the files are decoded,
/// checked, hashed and written by `pool`'s workers and the calling thread, each with its own
/// read handle (no pool: the calling thread alone). Entries naming the same file are written by
/// one worker in archive order. After a failure the others stop at their next piece, and every
/// thread of the call has ended when it returns. `on_entry` must be safe to call from any
/// thread. The listing is that of lay_out_entries; archives that it says must be extracted in
/// order are (see extract_in_order). With `same`, entries equal to files on disk are left out,
/// and files below directories that are there already are written flat (see SameOnDisk); the
/// walk in order writes every entry where it goes.
Result<ExtractedFiles> extract_entries(ZipArchive& archive, const std::string& dest,
                                       const std::function<void()>& on_entry,
                                       WorkPool* pool = nullptr, const SameOnDisk* same = nullptr);

/// Extracts every entry of `archive` below `dest` one after another in central-directory order,
/// calling `on_entry` (when set) before each, then lists `dest` as its directory says. What
/// extract_entries does for the archives whose names it cannot lay out, and what its parallel
/// extraction gives the same files, contents, times and sums as.
Result<ExtractedFiles> extract_in_order(ZipArchive& archive, const std::string& dest,
                                        const std::function<void()>& on_entry);

}  // namespace zelkor
