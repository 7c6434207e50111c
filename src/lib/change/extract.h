#pragma once

// Pieces shared by install and update: the extraction dir, the backup list, control files,
// directory attributes and the record time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.h"
#include "installed_db.h"
#include "unzip.h"

namespace zelkor {

/// A fresh directory ".tmp" + six random letters and digits below the tmp dir, removed with its
/// content when the object goes away, on every path out of the operation that made it.
class ExtractionDir {
 public:
  static Result<ExtractionDir> create(const std::string& tmp_dir);
  ExtractionDir(ExtractionDir&& other) noexcept;
  ExtractionDir& operator=(ExtractionDir&&) = delete;
  ~ExtractionDir();
  /// The directory in the form of as_unix_path.
  const std::string& path() const { return path_; }

 private:
  explicit ExtractionDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// The backup list of an extracted package (its ".zelkor_backup"), or nullopt when it has none
/// or it cannot be read as text.
std::optional<std::vector<std::string>> read_backup_list(const std::string& extraction_dir);

/// A package archive extracted into its own extraction dir.
struct ExtractedPackage {
  /// The package in `dir`, not yet listed.
  explicit ExtractedPackage(ExtractionDir extraction_dir) : dir(std::move(extraction_dir)) {}

  ExtractionDir dir;
  /// The archive's file name, which names the package in messages.
  std::string package_fn;
  /// The sums taken while extracting, control files included.
  ExtractedSums sums;
  /// The package's backup list (see read_backup_list).
  std::optional<std::vector<std::string>> backup;
  /// The directories of the extraction dir, relative, in the order get_recursive_listing gives.
  std::vector<std::string> dirs;
  /// The files of the extraction dir other than control files, relative, in the same order.
  std::vector<std::string> files;
  /// Whether `sums` describes exactly the files now in the extraction dir. It may not when the
  /// file system folds names (two entries differing in case become one file holding the later
  /// entry's bytes).
  bool sums_cover_files = false;
  /// Files of the package that were not written to the extraction dir because the file at their
  /// target already holds the same bytes (see SameOnDisk), with their entries' times. They are
  /// among `files`, after those of the extraction dir, and their sums are in `sums`.
  std::unordered_map<std::string, std::int64_t> unchanged;
  /// Files of the package written flat (see SameOnDisk), by their relative paths: where they
  /// are below `dir`. They are among `files`, after those of the copy of the tree.
  std::unordered_map<std::string, std::string> sources;
  /// Directories of the package of which no copy was made (see SameOnDisk), with the times
  /// their copies would have had. They are among `dirs`, after those of the copy of the tree.
  std::unordered_map<std::string, std::int64_t> dir_times;

  /// The MD5 sum of the extracted file `relative`: the one taken while extracting when the sums
  /// cover the files, otherwise read from the file now.
  Result<std::string> sum_of(const std::string& relative) const;
};

/// Extracts the archive into a fresh extraction dir below `tmp_dir` with a bar labelled `label`,
/// and lists what it holds. Before writing anything it refuses an archive whose entry names
/// break the entry rules of this system or whose unpacked size exceeds the free space of the
/// tmp dir's volume; every error names the package file. With `same`, files equal to those on
/// disk are not written (see SameOnDisk and ExtractedPackage::unchanged).
Result<ExtractedPackage> extract_package(const std::string& archive, const std::string& tmp_dir,
                                         const std::string& label, SameOnDisk* same = nullptr);

/// Refuses an extracted package with a directory or file whose target below `prefix` is the
/// root dir (the parent of `tmp_dir`) or lies in it. Reads the file system, changes nothing.
Result<void> check_targets(const ExtractedPackage& package, const std::string& prefix,
                           const std::string& tmp_dir);

/// `err` with the package file of `archive` and `detail` (the entry, what the user can do)
/// added as its last cause, for messages whose text is fixed and cannot name the package.
/// Without `detail`, an error whose message or causes already name the package stays as it is.
Error with_package_cause(Error err, const std::string& archive, std::string_view detail = {});

/// Whether a relative path is a control file: it begins with ".zelkor_".
bool is_control_file(const std::string& relative_path);

/// Gives directory `target` the read-only attribute of `source` and sets its access and
/// modification time to the modification time of `source` (now when it has none), or to
/// `seconds` when given.
Result<void> copy_dir_attributes(const std::string& source, const std::string& target,
                                 std::optional<std::int64_t> seconds = std::nullopt);

/// Whether `target` names the prefix dir itself, compared component by component.
bool is_prefix_dir(const std::string& target, const std::string& prefix);

/// Whether `list` holds `item`; an absent list holds nothing.
bool list_names(const std::optional<std::vector<std::string>>& list, const std::string& item);

/// The current time in seconds since the epoch, with fraction.
double now_seconds();

}  // namespace zelkor
