#pragma once

// A zip archive into a directory, in parallel, with the MD5 sums of what it wrote.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "files.h"

namespace zelkor {

class WorkPool;

/// MD5 sums of the files an extraction wrote, keyed by the path relative to the destination in
/// the form of as_unix_path.
using ExtractedSums = std::unordered_map<std::string, std::string>;

/// Files already on disk that an extraction compares its entries with. An entry whose bytes
/// equal those of the file already there, and for which a new copy would change nothing but the
/// times (the file on disk is a regular file with one link, spelled as the entry names it, with
/// the size, attributes and owner a file written now gets), is decoded and hashed but not
/// written: only entries that are the single entry of their name and carry a valid time qualify.
struct SameOnDisk {
  /// The file an entry (by its relative path) is compared with, or an empty string for an entry
  /// that is written as usual. Called on the extracting thread before any file is written.
  std::function<std::string(const std::string& relative)> on_disk;
  /// Filled by the extraction, in archive order: the entries left out (relative paths) with the
  /// times they carry (seconds since the epoch). Their sums are in the extraction's sums.
  std::vector<std::pair<std::string, std::int64_t>> same;

  /// Whether a directory of the package (by its relative path) is a directory on disk already.
  /// When set, the files to be written below such a directory go, one file each, into the
  /// directory kFlatDir of `dest` instead of a copy of the tree, and no copy of such a
  /// directory is made (removing those copies afterwards would cost more than the rest of what
  /// an update writes). Called on the extracting thread before any file is written.
  std::function<bool(const std::string& relative)> dir_there;
  /// Filled by the extraction: the files written into kFlatDir, as (relative path, path below
  /// `dest`).
  std::vector<std::pair<std::string, std::string>> flat;
  /// Filled by the extraction, in archive order: the directories of the package that it made no
  /// copy of, with the time (seconds since the epoch) that making the copy would have given it.
  std::vector<std::pair<std::string, std::int64_t>> dirs;
  /// Set by the extraction when it made kFlatDir (which then is no directory of the package).
  bool flat_dir_made = false;
};

/// The directory of an extraction dir that holds the files written flat (see SameOnDisk).
inline constexpr std::string_view kFlatDir = ".zelkor_flat";

/// Extracts every entry of the zip `archive` below `dest` with a progress bar labelled `label`.
/// When `sums` is given it receives the MD5 of every file written (a later entry of the same name
/// replaces the sum of an earlier one). With `same`, entries equal to files on disk are left out
/// and files below directories that are there already are written flat (see SameOnDisk).
Result<void> unzip_to(const std::string& archive, const std::string& dest, const std::string& label,
                      ExtractedSums* sums = nullptr, SameOnDisk* same = nullptr);

class ZipArchive;

/// The extraction of unzip_to without its bar: every entry of `archive` below `dest`, with the
/// result of extracting them one after another in central-directory order (the same files,
/// contents, times, sums and first error), calling `on_entry` (when set) once per entry before
/// handling it. The directories are made first on the calling thread; the files are decoded,
/// checked, hashed and written by `pool`'s workers and the calling thread, each with its own
/// read handle (no pool: the calling thread alone). Entries naming the same file are written by
/// one worker in archive order. After a failure the others stop at their next piece, and every
/// thread of the call has ended when it returns. `on_entry` must be safe to call from any
/// thread. With `same` (and `sums`), entries equal to files on disk are left out, and files
/// below directories that are there already are written flat (see SameOnDisk); the sequential
/// walk that some archives need writes every entry where it goes.
Result<void> extract_entries(ZipArchive& archive, const std::string& dest, ExtractedSums* sums,
                             const std::function<void()>& on_entry, WorkPool* pool = nullptr,
                             SameOnDisk* same = nullptr);

}  // namespace zelkor
