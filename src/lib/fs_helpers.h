#pragma once

// Small file-system operations the package operations rest on, and archive extraction.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

namespace zelkor {

/// The path's components joined by "/"; a root separator is rendered as "\".
std::string as_unix_path(const std::filesystem::path& path);

/// The trimmed, non-empty lines of a UTF-8 text file that do not begin with "#".
Result<std::vector<std::string>> read_lines(const std::string& path);

/// Moves `src` to `dst`, replacing `dst` through try_delete; copies when renaming is not
/// supported.
Result<void> move_file(const std::string& src, const std::string& dst);

/// Deletes the file at `path`, going through a ".zelkor_delete" side name; a side file that
/// cannot be deleted is left behind. Nothing there is success; a directory is an error.
Result<void> try_delete(const std::string& path);

/// The first half of try_delete: renames the file at `path` to its ".zelkor_delete" side name
/// (deleting older leftovers of that name first) and returns the side name, or an empty string
/// when nothing exists at `path`. A directory is an error.
Result<std::string> rename_aside(const std::string& path);

/// The second half: deletes the side file; one that cannot be deleted stays, with a warning.
void remove_side_file(const std::string& side);

/// Deletes the file at `path` with a single unlink where that works; where it does not (a file
/// in use that can only be renamed, a directory, nothing there) it does what try_delete does,
/// with the same results and errors.
Result<void> delete_file(const std::string& path);

class WorkPool;

/// How path_exists treats a symbolic link.
enum class Links {
  kAsEntries,  ///< a link is an entry of its own: even a dangling one exists
  kFollowed,   ///< a link exists when its target does
};

/// Whether anything (file, directory, other entry) exists at `path`. Nothing exists where the
/// attributes cannot be read.
bool path_exists(const std::string& path, Links links = Links::kAsEntries);

/// Whether the directory has no entries.
Result<bool> is_empty_dir(const std::string& path);

/// MD5 of the file's bytes as 32 lowercase hex digits.
Result<std::string> get_md5_sum(const std::string& path);

/// One path for probe_paths: whether anything exists there, and its MD5 sum when asked.
struct PathProbe {
  std::string path;
  bool want_md5 = false;
  Links links = Links::kAsEntries;  ///< how the existence test treats a symbolic link
};

/// What probe_paths found at one path.
struct ProbeResult {
  /// Whether anything exists at the path (path_exists with the probe's `links`). When a sum was
  /// asked for and computed this is true without a further look; when it could not be computed
  /// the existence is tested.
  bool exists = false;
  /// When a sum was asked for: the sum, or the error of get_md5_sum.
  std::optional<Result<std::string>> md5;
};

/// Probes every path on `pool`'s workers and the calling thread, calling `on_done` (when set,
/// from any thread) once per path after it; the results are in the order of `probes`. Every
/// thread of the call has ended when it returns. For verifying installed files, the existence
/// test before an install and the sums of files on disk before an update.
std::vector<ProbeResult> probe_paths(const std::vector<PathProbe>& probes, WorkPool& pool,
                                     const std::function<void()>& on_done = {});

/// 16 digest bytes as 32 lowercase hex digits.
std::string md5_hex(const std::array<unsigned char, 16>& digest);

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

struct Listing {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

/// The directories and files below `dir`, depth first, relative, in as_unix_path form; without
/// the entry of `dir` named `skip` (when not empty) and what is below it.
Result<Listing> get_recursive_listing(const std::string& dir, std::string_view skip = {});

}  // namespace zelkor
