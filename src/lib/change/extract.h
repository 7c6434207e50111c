#pragma once

// Pieces shared by install and update: the extraction dir, the extracted package, the backup
// list, directory attributes and the record time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "change/plan.h"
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
  /// The package in `dir`, not yet described.
  explicit ExtractedPackage(ExtractionDir extraction_dir) : dir(std::move(extraction_dir)) {}

  ExtractionDir dir;
  /// The archive's file name, which names the package in messages.
  std::string package_fn;
  /// The package as the planner takes it, its files as the extraction listed them.
  NewPackage package;
};

/// Extracts the archive of `package` (its local file) into a fresh extraction dir below
/// `tmp_dir` with a bar labelled with its name, and describes what it holds. Before writing
/// anything it refuses an archive whose entry names break the entry rules of this system or
/// whose unpacked size exceeds the free space of the tmp dir's volume; every error names the
/// package file. The archive is opened once. With `same`, files equal to those on disk are not
/// written (see SameOnDisk and ExtractedFiles::unchanged).
Result<ExtractedPackage> extract_package(const PackageRef& package, const std::string& tmp_dir,
                                         const SameOnDisk* same = nullptr);

/// Refuses an extracted package with a directory or file whose target below `prefix` is the
/// root dir `root` or lies in it. Reads the file system, changes nothing.
Result<void> check_targets(const ExtractedPackage& package, const std::string& prefix,
                           const std::string& root);

/// `err` with the package file of `archive` and `detail` (the entry, what the user can do)
/// added as its last cause, for messages whose text is fixed and cannot name the package.
/// Without `detail`, an error whose message or causes already name the package stays as it is.
Error with_package_cause(Error err, const std::string& archive, std::string_view detail = {});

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
