#include "verify.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "console.h"
#include "files.h"
#include "hints.h"
#include "names.h"
#include "paths.h"
#include "query.h"
#include "work_pool.h"

namespace zelkor {

namespace {

// The list as ["a", "b"], for the log.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

std::uint32_t check_package(const std::string& spec, const InstalledPackage& package,
                            const std::string& prefix, std::ostream& out,
                            std::vector<CheckProblem>* found) {
  std::unordered_set<std::string_view> backup;
  if (package.backup) backup.insert(package.backup->begin(), package.backup->end());

  // Visiting the entries in path order keeps the report the same from run to run.
  std::vector<const Md5Sums::value_type*> entries;
  entries.reserve(package.md5sums.size());
  for (const auto& entry : package.md5sums) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });

  const Bar bar = make_progress_bar(entries.size(), spec, kVerifyTemplate);
  std::vector<std::string> problems;
  auto report = [&](const char* problem, const std::string& at) {
    problems.push_back(spec + ": " + problem + ": " + at);
    if (found != nullptr) found->push_back(CheckProblem{spec, problem, at});
  };
  // The files are hashed on the work pool; the problems are then taken in path order.
  // Directories and backup-listed files are only checked for existence. Opening a file tells
  // that it exists; the existence test is only needed when its sum cannot be computed, to tell
  // a missing file from an unreadable one.
  std::vector<PathProbe> probes;
  probes.reserve(entries.size());
  for (const auto* entry : entries) {
    const auto& [rel, sum] = *entry;
    probes.push_back({.path = prefix + "/" + std::string(rel),
                      .want_md5 = sum && !backup.contains(rel),
                      .links = Links::kFollowed});
  }
  const auto probed = probe_paths(probes, WorkPool::shared(), [&] { bar->inc(); });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = probes[i].path;
    if (!probed[i].exists) {
      report("does not exist", path);
    } else if (probed[i].md5 && probed[i].md5->has_value() &&
               **probed[i].md5 != entries[i]->second) {
      report("checksum difference", path);
    }
  }
  finish_bar(bar);

  if (found == nullptr) {
    for (const auto& line : problems) out << line << '\n';
    out.flush();
  }
  return static_cast<std::uint32_t>(problems.size());
}

std::uint32_t check_package(const std::string& spec, const InstalledPackage& package,
                            const std::string& prefix) {
  return check_package(spec, package, prefix, std::cout);
}

Result<void> check_packages(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const std::string& prefix, std::ostream& out,
                            std::vector<CheckProblem>* found) {
  std::vector<const InstalledPackage*> packages;
  packages.reserve(specs.size());
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    const auto it = installed.find(name);
    if (it == installed.end() || (!version.empty() && version != it->second.version)) {
      if (it != installed.end()) {
        Error error = make_error(name + " not installed");
        error.causes.push_back(name + "-" + it->second.version + " is installed");
        return fail(std::move(error));
      }
      return fail(error_with_hint(name + " not installed", name, names_of(installed)));
    }
    packages.push_back(&it->second);
  }

  // 64 bits, so that no number of problems can add up to zero.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    total += check_package(specs[i], *packages[i], prefix, out, found);
  }
  if (total != 0) return fail("error count: " + std::to_string(total));
  return {};
}

Result<void> check_packages(const std::vector<std::string>& specs, const InstalledMap& installed,
                            const std::string& prefix) {
  return check_packages(specs, installed, prefix, std::cout);
}

std::unordered_map<std::string, std::string> gen_fn_to_package_name_mapping(
    const InstalledMap& installed) {
  std::unordered_map<std::string, std::string> mapping;
  for (const auto& [name, package] : installed) {
    for (const auto& entry : package.md5sums) mapping.emplace(entry.first, name);
  }
  return mapping;
}

Result<void> show_untracked(const std::vector<std::string>& paths, const InstalledMap& installed,
                            const std::string& prefix, std::ostream& out,
                            std::vector<std::string>* found) {
  const auto recorded = gen_fn_to_package_name_mapping(installed);

  // A path is taken in the forms owner takes: as recorded (relative to the prefix dir), or any
  // path to a place below the prefix dir.
  std::vector<std::string> walk_paths;
  for (const std::string& path : paths) {
    const std::vector<std::string> forms = owner_candidates(path, prefix);
    if (forms.size() < 2) return fail("path " + path + " is not below the prefix dir " + prefix);
    // What exists below the prefix dir as typed is walked as typed, as before.
    walk_paths.push_back(path_exists(prefix + "/" + path, Links::kAsEntries) ? path : forms[1]);
  }
  if (walk_paths.empty()) {
    std::set<std::string> first_dirs;
    for (const auto& entry : recorded) {
      const std::string& rel = entry.first;
      first_dirs.insert(rel.substr(0, rel.find('/')));
    }
    walk_paths.assign(first_dirs.begin(), first_dirs.end());
    spdlog::debug("first_dirs: {}", quoted_list(walk_paths));
  }

  std::string reported;
  for (const auto& walk : walk_paths) {
    const std::string dir = prefix + "/" + walk;
    // A walk path that names a file (a recorded top-level file) has nothing below it; anything
    // else, a missing path included, goes to the walk and fails there.
    Listing listing;
    std::error_code ec;
    const auto st = std::filesystem::status(to_path(dir), ec);
    const bool names_non_dir =
        !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
    if (!names_non_dir) {
      listing = ZK_TRY(get_recursive_listing(dir));
    }

    const Bar bar =
        make_progress_bar(listing.dirs.size() + listing.files.size(), walk, kVerifyTemplate);
    for (const auto* list : {&listing.dirs, &listing.files}) {
      for (const auto& rel : *list) {
        bar->inc();
        reported.assign(walk).append("/").append(rel);
        if (recorded.contains(reported)) continue;
        if (found != nullptr) {
          found->push_back(reported);
        } else {
          out << "unknown: " << reported << '\n';
        }
      }
    }
    out.flush();
    finish_bar(bar);
  }
  return {};
}

Result<void> show_untracked(const std::vector<std::string>& paths, const InstalledMap& installed,
                            const std::string& prefix) {
  return show_untracked(paths, installed, prefix, std::cout);
}

}  // namespace zelkor
