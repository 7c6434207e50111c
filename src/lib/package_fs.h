#pragma once

// Pieces shared by install and update: the extraction dir, the backup list, control files,
// directory attributes and the record time.

#include <optional>
#include <string>
#include <vector>

#include "error.h"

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

/// Whether a relative path is a control file: it begins with ".zelkor_".
bool is_control_file(const std::string& relative_path);

/// Whether anything (file, directory, other entry) exists at `path`.
bool path_exists(const std::string& path);

/// Gives directory `target` the read-only attribute of `source` and sets its access and
/// modification time to the modification time of `source` (now when it has none).
Result<void> copy_dir_attributes(const std::string& source, const std::string& target);

/// Whether `target` names the prefix dir itself, compared component by component.
bool is_prefix_dir(const std::string& target, const std::string& prefix);

/// Whether `list` holds `item`; an absent list holds nothing.
bool list_names(const std::optional<std::vector<std::string>>& list, const std::string& item);

/// The current time in seconds since the epoch, with fraction.
double now_seconds();

}  // namespace zelkor
