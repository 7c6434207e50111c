#pragma once

// Verifying installed files and finding files no package records.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// One problem check found.
struct CheckProblem {
  std::string package;  // the package as named on the command line
  std::string problem;  // "does not exist" or "checksum difference"
  std::string path;     // prefix dir, "/", relative path
};

/// Compares the files of the named installed packages with their recorded sums, printing every
/// problem; fails with "error count: {}" when there were any. Every specification is checked
/// against `installed` ("{} not installed") before any file is read.
Result<void> check_packages(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const std::string& prefix);

/// The same, with the problem lines written to `out`, or, when `found` is given, the problems
/// appended to `found` and no line written.
Result<void> check_packages(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const std::string& prefix, std::ostream& out,
                            std::vector<CheckProblem>* found = nullptr);

/// Checks the recorded entries of one package below `prefix` with a progress bar labelled
/// `spec`: missing entries, and files (not backup-listed) whose MD5 sum differs from the
/// recorded one. Writes one line per problem to `out` once the bar is done (or, when `found` is
/// given, appends the problems to it instead); returns their number.
std::uint32_t check_package(const std::string& spec, const InstalledPackage& package,
                            const std::string& prefix, std::ostream& out,
                            std::vector<CheckProblem>* found = nullptr);

/// The same, printing on standard output.
std::uint32_t check_package(const std::string& spec, const InstalledPackage& package,
                            const std::string& prefix);

/// Every relative path recorded by any installed package (files and directories) to the name of
/// a package recording it.
std::unordered_map<std::string, std::string> gen_fn_to_package_name_mapping(
    const InstalledMap& installed);

/// Prints "unknown: {}" for every file and directory below the given paths (relative to
/// `prefix`; without paths, the first-level entries of everything recorded) that no installed
/// package records. Reads only.
Result<void> show_untracked(const std::vector<std::string>& paths, const InstalledMap& installed,
                            const std::string& prefix);

/// The same, with the "unknown: {}" lines written to `out`, or, when `found` is given, the
/// reported paths appended to `found` and no line written.
Result<void> show_untracked(const std::vector<std::string>& paths, const InstalledMap& installed,
                            const std::string& prefix, std::ostream& out,
                            std::vector<std::string>* found = nullptr);

}  // namespace zelkor
