// What makes a change durable: syncing the files and directories a plan writes, and finding
// the files a power cut emptied.

#include "change/durability.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "files.h"
#include "paths.h"
#include "platform/platform.h"
#include "work_pool.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Kind = Action::Kind;

// The directory part of `path` ("" for a name without one).
std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The pool the syncs run on. A sync waits for the device, not for a processor, and the more of
// them are in flight the more of them the file system's journal takes in one commit: with 64
// at a time syncing 20,000 new files took half the time it took with 16, also on two cores.
WorkPool& sync_pool() {
  static WorkPool pool(64);
  return pool;
}

// Syncs every directory of `dirs` on the sync pool; one that is not there is passed over.
Result<void> sync_dirs(const std::vector<std::string>& dirs) {
  ParallelOptions options;
  options.serial_below = 4;
  return parallel_for(sync_pool(), dirs.size(), options,
                      [&](std::size_t i, const ParallelControl&) -> Result<void> {
                        const std::error_code ec = platform::sync_dir(to_path(dirs[i]));
                        if (!ec || ec == std::errc::no_such_file_or_directory) return {};
                        return fail_call("fsync", {dirs[i]}, ec);
                      });
}

}  // namespace

Result<void> sync_new_files(const Plan& plan, const std::string& extraction_dir) {
  std::vector<std::string> files;
  std::unordered_set<std::string_view> parents;
  for (const Action& a : plan.actions) {
    if (a.kind != Kind::kPlace) continue;
    const std::string& relative = a.source.empty() ? a.path : a.source;
    files.push_back(extraction_dir + "/" + relative);
    parents.insert(parent_of(relative));
  }
  if (files.empty()) return {};
  ParallelOptions options;
  options.serial_below = 4;
  ZK_TRY_VOID(parallel_for(sync_pool(), files.size(), options,
                           [&](std::size_t i, const ParallelControl&) -> Result<void> {
                             const std::error_code ec = platform::sync_path_data(to_path(files[i]));
                             if (ec) return fail_call("fdatasync", {files[i]}, ec);
                             return {};
                           }));
  spdlog::debug("synced {} new files", files.size());
  std::vector<std::string> dirs;
  dirs.reserve(parents.size());
  for (std::string_view parent : parents) {
    dirs.push_back(parent.empty() ? extraction_dir : extraction_dir + "/" + std::string(parent));
  }
  ZK_TRY_VOID(sync_dirs(dirs));
  spdlog::debug("synced {} directories of the extraction dir", dirs.size());
  return {};
}

Result<void> sync_changed_dirs(const Plan& plan, const std::string& prefix) {
  std::unordered_set<std::string_view> parents;
  for (const Action& a : plan.actions) {
    switch (a.kind) {
      case Kind::kMakeDir:
      case Kind::kPlace:
      case Kind::kKeep:
      case Kind::kDelete:
      case Kind::kRemoveDir:
        parents.insert(parent_of(a.path));
        break;
      default:
        break;
    }
  }
  if (parents.empty()) return {};
  std::vector<std::string> dirs;
  dirs.reserve(parents.size());
  for (std::string_view parent : parents) {
    dirs.push_back(parent.empty() ? prefix : prefix + "/" + std::string(parent));
  }
  ZK_TRY_VOID(sync_dirs(dirs));
  spdlog::debug("synced {} changed directories", dirs.size());
  return {};
}

std::vector<std::string> damaged_files(const Plan& plan, const std::string& prefix) {
  if (plan.op == Operation::kRemove) return {};
  std::unordered_map<std::string_view, std::string_view> sides;
  for (const Action& a : plan.actions) {
    if (a.kind == Kind::kPlace && !a.side.empty()) sides.emplace(a.path, a.side);
  }
  std::vector<std::string> paths;
  std::vector<PathProbe> probes;
  std::vector<std::string> sums;
  for (const auto& [path, sum] : plan.record.md5sums) {
    if (!sum) continue;
    std::string at = path;
    if (const auto side = sides.find(path); side != sides.end()) at += side->second;
    probes.push_back({prefix + "/" + at, true});
    paths.push_back(std::move(at));
    sums.push_back(sum.hex());
  }
  const std::vector<ProbeResult> found = probe_paths(probes, WorkPool::shared());
  std::vector<std::string> damaged;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& md5 = found[i].md5;
    if (!md5 || !*md5 || **md5 != sums[i]) damaged.push_back(paths[i]);
  }
  return damaged;
}

}  // namespace zelkor
