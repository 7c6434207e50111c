#pragma once

// The read-only questions about installed and offered packages (info, list_files, owner,
// list_updates, search) and the JSON documents of the listing commands. Every function here
// reads its arguments and, for sizes and paths, the file system; none changes anything. The
// answers are built whole before anything is printed, so that an error prints nothing.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "installed_db.h"
#include "provenance.h"
#include "repos.h"
#include "verify.h"

namespace zelkor {

/// What the installed-package map and the disk tell about one installed package.
struct InstalledInfo {
  std::string version;
  std::optional<double> t;  // install or update time, seconds since the epoch
  std::uint64_t files = 0;  // recorded files
  std::uint64_t directories = 0;
  std::uint64_t size = 0;  // bytes of the recorded files that exist on disk now
  std::optional<std::vector<std::string>> backup;
  std::optional<std::string> pinned;  // the version the package is pinned at, when it is
  std::optional<Provenance> provenance;  // where it came from, when recorded
};

/// The answer of info for one package specification.
struct PackageInfo {
  std::string name;
  std::optional<InstalledInfo> installed;  // absent when not installed
  std::vector<std::string> offered;        // distinct offered versions, oldest first
  std::optional<std::string> newest;       // the greatest offered version
  std::optional<std::string> newest_url;   // the URL an install would take it from
};

/// One PackageInfo per package named on the command line (name or name-version). A version, when
/// given, limits the offered versions to that one; the installed record is shown whatever its
/// version. Fails, before anything is printed, as install does for a package
/// that is neither installed nor offered ("unable to find url for package {}") and for a version
/// that is neither installed nor offered ("package {}-{} not available"). Reads the sizes of the
/// recorded files below `prefix`, or below the prefix a package was installed under as
/// `provenance` (when given) remembers it, which also gives each package its provenance.
Result<std::vector<PackageInfo>> get_package_infos(const std::vector<std::string>& specs,
                                                   const InstalledMap& installed,
                                                   const AvailableMap& available,
                                                   const std::string& prefix,
                                                   const ProvenanceMap* provenance = nullptr);

/// `t` as local date and time "YYYY-MM-DD HH:MM:SS"; nullopt when it cannot be shown.
std::optional<std::string> format_local_time(double t);

/// The text of info: per package a block of "label: value" lines, blocks separated by an empty
/// line.
void print_package_infos(const std::vector<PackageInfo>& infos, std::ostream& out);

/// The record of package `name`, which must be at `version` when that is not empty. Fails with
/// "package {} not installed" (`shown`, the name as the message shows it) when the name has no
/// record, and with "package {name}-{version} not installed" when another version is recorded.
Result<const InstalledPackage*> find_installed(const InstalledMap& installed,
                                               const std::string& name, const std::string& version,
                                               std::string_view shown);

/// The recorded entries of one installed package.
struct PackageFiles {
  std::string name;
  const InstalledPackage* package = nullptr;  // points into the map given to get_package_files
};

/// The installed packages named by `specs`, in the order given. Fails as remove does: "package {}
/// not installed", or "package {}-{} not installed" when the version differs.
Result<std::vector<PackageFiles>> get_package_files(const std::vector<std::string>& specs,
                                                    const InstalledMap& installed);

/// Every recorded path of every package, one a line, in the map's order.
void print_package_files(const std::vector<PackageFiles>& files, std::ostream& out);

/// The answer of owner for one path.
struct PathOwners {
  std::string path;                                         // as typed
  std::string relative;                                     // as looked up, relative to prefix
  std::vector<std::pair<std::string, std::string>> owners;  // (name, version), by name
};

/// The ways `path` can name an entry below `prefix`, in the order they are tried: first the text
/// as typed, then the paths it names, in the recorded form ("/" between components, no "." or
/// "..", no leading or trailing "/"): the path resolved from the current directory, when that
/// lies below the prefix dir, and the path taken relative to the prefix dir, when it is relative
/// and stays below it. Only the first entry is there when the path names nothing below `prefix`.
std::vector<std::string> owner_candidates(const std::string& path, const std::string& prefix);

/// For each path, the packages that record it. Fails with "path {} is not below the prefix dir
/// {}" for a path that can name nothing below `prefix`.
Result<std::vector<PathOwners>> find_owners(const std::vector<std::string>& paths,
                                            const InstalledMap& installed,
                                            const std::string& prefix);

/// "{path}: {name}-{version}" per owner, "{path}: not owned" for a path without one.
void print_owners(const std::vector<PathOwners>& owners, std::ostream& out);

/// An installed package for which a newer version is offered.
struct UpdateOffer {
  std::string name;
  std::string installed;  // the installed version
  std::string newest;     // the greatest offered version, newer than the installed one
  std::string url;
  bool pinned = false;  // held at the installed version: update leaves it
};

/// Every installed package whose newest offered version orders above the installed one, in name
/// order.
std::vector<UpdateOffer> find_updates(const InstalledMap& installed, const AvailableMap& available);

/// "{name} {installed} -> {newest}", one a line.
void print_updates(const std::vector<UpdateOffer>& updates, std::ostream& out);

/// An offered package found by search.
struct SearchHit {
  std::string name;
  std::string newest;
  std::string url;
};

/// The offered packages whose name contains `text` (Unicode case-insensitive), in name order.
/// Fails when `text` is not valid UTF-8.
Result<std::vector<SearchHit>> search_available(const std::string& text,
                                                const AvailableMap& available);

/// "{name} {newest}", one a line.
void print_search_hits(const std::vector<SearchHit>& hits, std::ostream& out);

/// check with its answer as a JSON document on `out`: the problems of every package, written
/// also when there are some, after which the run fails with "error count: {}" as check does.
/// A specification that is not installed fails before anything is written.
Result<void> check_packages_json(const std::vector<std::string>& specs,
                                 const InstalledMap& installed, const std::string& prefix,
                                 std::ostream& out);

/// show_untracked with its answer as a JSON document on `out`; a failing walk writes nothing.
Result<void> show_untracked_json(const std::vector<std::string>& paths,
                                 const InstalledMap& installed, const std::string& prefix,
                                 std::ostream& out);

// The JSON documents, each written to `out` with a line break after it; field names are listed
// in the README. Text that is not valid UTF-8 is written with U+FFFD in place of each bad byte.
// They fail when `out` fails.

Result<void> write_installed_list_json(const InstalledMap& installed, std::ostream& out);
Result<void> write_available_json(const std::vector<std::pair<std::string, std::string>>& pairs,
                                  std::ostream& out);
Result<void> write_infos_json(const std::vector<PackageInfo>& infos, std::ostream& out);
Result<void> write_files_json(const std::vector<PackageFiles>& files, std::ostream& out);
Result<void> write_owners_json(const std::vector<PathOwners>& owners, std::ostream& out);
Result<void> write_updates_json(const std::vector<UpdateOffer>& updates, std::ostream& out);
Result<void> write_search_json(const std::vector<SearchHit>& hits, std::ostream& out);
Result<void> write_problems_json(const std::vector<CheckProblem>& problems, std::ostream& out);
Result<void> write_untracked_json(const std::vector<std::string>& paths, std::ostream& out);

/// Fails when `out` is in a failed state after flushing it: the answer did not reach its reader.
Result<void> finish_output(std::ostream& out);

}  // namespace zelkor
