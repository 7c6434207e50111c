#pragma once

// The rules every entry of a package must pass before the package is extracted or anything of
// it is moved into the prefix dir: names that stay below the destination and that the system can
// create as given, no two entries on one file, room for the unpacked bytes, and nothing that
// would land in the root dir of zelkor's own files.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "zip_entry.h"

namespace zelkor {

/// Which file system's naming rules apply.
enum class NameRules {
  kPosix,    ///< any name without NUL is created as given
  kWindows,  ///< no device names, no trailing dot or blank, none of <>:"|?* and control codes;
             ///< names that differ only in letter case are one file
};

/// The rules of the system the program runs on.
#ifdef _WIN32
inline constexpr NameRules kNativeNameRules = NameRules::kWindows;
#else
inline constexpr NameRules kNativeNameRules = NameRules::kPosix;
#endif

/// Why Windows cannot create a file or directory named `component` as given (e.g. "is a
/// device name"), or nullopt when it can.
std::optional<std::string> windows_name_problem(std::string_view component);

/// Checks the entry names of the package file `package_fn` ("/" separators, directories end in
/// "/"): each is a relative path that stays below the directory it is extracted to, no entry is
/// a file where another entry needs a directory, and under `rules` every component can be
/// created and no two entries differ only in letter case. The error names the package and the
/// entry and says what the user can do.
Result<void> check_entry_names(const std::vector<std::string>& names, const std::string& package_fn,
                               NameRules rules);

/// Checks that no entry of the package file `package_fn` is a symbolic link: a link's target
/// is outside text that would decide where later writes go, and packages hold files and
/// directories only. The error names the package and the entry.
Result<void> check_entry_kinds(std::span<const ZipEntry> entries, const std::string& package_fn);

/// Checks that `unpacked` bytes fit in the `available` bytes of the volume holding `tmp_dir`;
/// the error names the package and both sizes.
Result<void> check_unpacked_size(std::uint64_t unpacked, std::uint64_t available,
                                 const std::string& package_fn, const std::string& tmp_dir);

/// Checks that none of the relative paths `names` of the package file `package_fn` has a target
/// below `prefix` that is the root dir `root` or lies inside it, whatever the spelling of the
/// paths (".", repeated separators, links on the way, and letter case on Windows). Reads the
/// file system to resolve the existing part of each target.
Result<void> check_root_dir(const std::vector<std::string>& names, const std::string& package_fn,
                            const std::string& prefix, const std::string& root);

}  // namespace zelkor
