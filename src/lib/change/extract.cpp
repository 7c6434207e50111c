#include "change/extract.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>

#include "entry_rules.h"
#include "files.h"
#include "names.h"
#include "paths.h"
#include "platform/platform.h"
#include "unzip.h"
#include "work_pool.h"
#include "zip.h"

namespace zelkor {
namespace fs = std::filesystem;

Result<ExtractionDir> ExtractionDir::create(const std::string& tmp_dir) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<int> pick(0, sizeof kChars - 2);
  // create_directory reports an existing name as "not created", so a clash just draws again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
    const fs::path dir = to_path(tmp_dir) / to_path(name);
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return ExtractionDir(as_unix_path(dir));
    if (ec) return fail_call("create_dir", {to_utf8(dir)}, ec);
  }
  return fail("cannot create an extraction dir in " + tmp_dir);
}

ExtractionDir::ExtractionDir(ExtractionDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

namespace {

// Empties the tree below `root` on the work pool where it is large: every entry that is not a
// directory first, then the directories level by level, deepest first (those of one level are
// independent). What this leaves (an error, a listing that failed) is for the caller's
// remove_all to take, which then says what went wrong.
void empty_tree_on_pool(const fs::path& root) {
  std::vector<fs::path> others;
  std::vector<std::vector<fs::path>> dirs_by_depth;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
      const auto depth = static_cast<std::size_t>(it.depth());
      if (dirs_by_depth.size() <= depth) dirs_by_depth.resize(depth + 1);
      dirs_by_depth[depth].push_back(it->path());
    } else {
      others.push_back(it->path());
    }
  }
  if (ec) return;
  constexpr std::size_t kSerial = 256;
  std::size_t dirs = 0;
  for (const auto& level : dirs_by_depth) dirs += level.size();
  if (others.size() + dirs < kSerial) return;
  WorkPool& pool = WorkPool::shared();
  ParallelOptions options;
  options.serial_below = 64;
  auto remove_each = [&](const std::vector<fs::path>& paths) {
    (void)parallel_for(pool, paths.size(), options, [&](std::size_t i, const ParallelControl&) {
      std::error_code remove_ec;
      fs::remove(paths[i], remove_ec);
    });
  };
  remove_each(others);
  for (auto level = dirs_by_depth.rbegin(); level != dirs_by_depth.rend(); ++level) {
    remove_each(*level);
  }
}

}  // namespace

ExtractionDir::~ExtractionDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // At the end of an update or install mostly empty directories are left; a large package's
  // are many, and removing them one by one is slow.
  empty_tree_on_pool(to_path(path_));
  fs::remove_all(to_path(path_), ec);
  if (ec) spdlog::warn("failed to remove {}: {}", path_, platform::error_message(ec));
}

std::optional<std::vector<std::string>> read_backup_list(const std::string& extraction_dir) {
  auto lines = read_lines(extraction_dir + "/.zelkor_backup");
  if (!lines) return std::nullopt;
  return std::move(*lines);
}

namespace {

// The error of extracting package `package_fn`, naming the package when it does not already.
Error naming_package(Error err, const std::string& package_fn) {
  if (err.message.find(package_fn) == std::string::npos) {
    err.message = fmt::format("package {}: {}", package_fn, err.message);
  }
  return err;
}

// The rules that can be checked from the central directory alone, before a byte is written.
Result<void> check_archive(const ZipArchive& zip, const std::string& package_fn,
                           const std::string& tmp_dir) {
  std::vector<std::string> names;
  names.reserve(zip.entries().size());
  std::uint64_t unpacked = 0;
  for (const ZipEntry& e : zip.entries()) {
    names.push_back(e.name);
    unpacked =
        e.uncompressed_size > UINT64_MAX - unpacked ? UINT64_MAX : unpacked + e.uncompressed_size;
  }
  ZK_TRY_VOID(check_entry_names(names, package_fn, kNativeNameRules));
  ZK_TRY_VOID(check_entry_kinds(zip.entries(), package_fn));
  std::error_code ec;
  const fs::space_info space = fs::space(to_path(tmp_dir), ec);
  // A volume whose free space cannot be told is tried; a real shortage still fails the write.
  if (!ec) ZK_TRY_VOID(check_unpacked_size(unpacked, space.available, package_fn, tmp_dir));
  return {};
}

}  // namespace

Result<ExtractedPackage> extract_package(const PackageRef& package, const std::string& tmp_dir,
                                         const SameOnDisk* same) {
  const std::string& archive = package.local_fn;
  const std::string package_fn = get_package_fn(archive);
  // One reading of the central directory serves the checks and the extraction.
  auto zip = ZipArchive::open(archive);
  if (!zip) return fail(naming_package(std::move(zip.error()), package_fn));
  ZK_TRY_VOID(check_archive(*zip, package_fn, tmp_dir));
  ExtractedPackage extracted(ZK_TRY(ExtractionDir::create(tmp_dir)));
  extracted.package_fn = package_fn;
  spdlog::debug("unzip {} to {}", archive, extracted.dir.path());
  auto files = unzip_to(*zip, extracted.dir.path(), package.name, same);
  if (!files) return fail(naming_package(std::move(files.error()), package_fn));
  spdlog::debug("done unzipping");
  NewPackage& next = extracted.package;
  static_cast<ExtractedFiles&>(next) = std::move(*files);
  next.name = package.name;
  next.version = package.version;
  next.backup = read_backup_list(extracted.dir.path());
  return extracted;
}

Result<void> check_targets(const ExtractedPackage& package, const std::string& prefix,
                           const std::string& root) {
  std::vector<std::string> names;
  const NewPackage& next = package.package;
  names.reserve(next.dirs.size() + next.files.size());
  for (const auto& d : next.dirs) names.push_back(d + "/");
  names.insert(names.end(), next.files.begin(), next.files.end());
  return check_root_dir(names, package.package_fn, prefix, root);
}

Error with_package_cause(Error err, const std::string& archive, std::string_view detail) {
  const std::string package_fn = get_package_fn(archive);
  const auto names_it = [&](const std::string& text) {
    return text.find(package_fn) != std::string::npos;
  };
  // An error that names the package already keeps its text; only details are added then.
  if (detail.empty() &&
      (names_it(err.message) || std::any_of(err.causes.begin(), err.causes.end(), names_it))) {
    return err;
  }
  std::string cause = fmt::format("package {}", package_fn);
  if (!detail.empty()) cause += fmt::format(": {}", detail);
  err.causes.push_back(std::move(cause));
  return err;
}

Result<void> copy_dir_attributes(const std::string& source, const std::string& target,
                                 std::optional<std::int64_t> given_seconds) {
  std::error_code ec;
  const fs::path src = to_path(source);
  const fs::path dst = to_path(target);
  const fs::file_status status = fs::status(src, ec);
  if (ec) return fail_call("status", {source}, ec);
  // Only the write bits carry the read-only attribute; the rest stays as the target has it.
  constexpr fs::perms kWrite =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  const fs::perms target_perms = fs::status(dst, ec).permissions();
  if (ec) return fail_call("status", {target}, ec);
  const fs::perms wanted = (target_perms & ~kWrite) | (status.permissions() & kWrite);
  if (wanted != target_perms) {
    fs::permissions(dst, wanted, ec);
    if (ec) return fail_call("permissions", {target}, ec);
  }
  std::int64_t seconds = 0;
  const fs::file_time_type mtime =
      given_seconds ? fs::file_time_type() : fs::last_write_time(src, ec);
  if (given_seconds) {
    seconds = *given_seconds;
  } else if (ec) {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  } else {
    seconds = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
  }
  if (std::error_code set = platform::set_file_times(dst, seconds)) {
    return fail_call("set_file_times", {target}, set);
  }
  return {};
}

bool is_prefix_dir(const std::string& target, const std::string& prefix) {
  auto normal = [](const std::string& p) {
    fs::path n = to_path(p).lexically_normal();
    // "c:/a/" and "c:/a" name the same directory.
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
  };
  return normal(target) == normal(prefix);
}

bool list_names(const std::optional<std::vector<std::string>>& list, const std::string& item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace zelkor
