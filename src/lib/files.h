#pragma once

// Small file operations the package operations rest on: deleting through a side name, existence,
// MD5 sums, probing many paths at once, reading lists and listing directories.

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

/// The whole of a UTF-8 text file; fails when it is not valid UTF-8.
Result<std::string> read_text_file(const std::string& path);

/// Replaces the file at `path` with what `write` puts into a new file beside it: the new file is
/// written, flushed and synced to the storage device under a name of its own, then renamed over
/// `path`, so that a failure or a crash at any point leaves either the old file or the new one,
/// whole. `write` returns its first error. The error names the file and the call that failed.
Result<void> replace_file_durably(const std::string& path,
                                  const std::function<std::error_code(std::FILE*)>& write);

/// replace_file_durably with `text` as the new content.
Result<void> replace_file_durably(const std::string& path, std::string_view text);

/// The trimmed, non-empty lines of a UTF-8 text file that do not begin with "#".
Result<std::vector<std::string>> read_lines(const std::string& path);

/// Deletes the file at `path`, going through a ".zelkor_delete" side name; a side file that
/// cannot be deleted is left behind. Nothing there is success; a directory is an error.
Result<void> try_delete(const std::string& path);

/// The first half of try_delete: renames the file at `path` to its ".zelkor_delete" side name
/// (deleting older leftovers of that name first) and returns the side name, or an empty string
/// when nothing exists at `path`. A directory is an error.
Result<std::string> rename_aside(const std::string& path);

/// The second half: deletes the side file; one that cannot be deleted stays, with a warning,
/// and is noted for take_leftovers.
void remove_side_file(const std::string& side);

/// A ".zelkor_delete" side file that could not be deleted, with why.
struct Leftover {
  std::string path;
  std::string reason;
};

/// The side files that this process could not delete since the last call (remove_side_file,
/// and the older side files rename_aside met), in no particular order. Safe from any thread.
std::vector<Leftover> take_leftovers();

/// Whether `path` is a side name of a deletion: it ends in ".zelkor_delete" and any number of
/// "_delete".
bool is_deletion_side_name(std::string_view path);

/// Deletes the file at `path` with a single unlink where that works, after the side files of
/// earlier deletions of it (`path` + ".zelkor_delete"...) that are still there; where the unlink
/// does not work (a file in use that can only be renamed, a directory, nothing there) it does
/// what try_delete does, with the same results and errors.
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

/// SHA-256 of the file's bytes as 64 lowercase hex digits; a read error fails, naming the file.
Result<std::string> get_sha256_sum(const std::string& path);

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

/// Digest bytes as lowercase hex digits, two per byte.
std::string hex_digits(const unsigned char* bytes, std::size_t size);

struct Listing {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

/// The directories and files below `dir`, depth first, relative, in as_unix_path form; without
/// the entry of `dir` named `skip` (when not empty) and what is below it.
Result<Listing> get_recursive_listing(const std::string& dir, std::string_view skip = {});

}  // namespace zelkor
