// Installing and removing packages.

#include "install.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "cache.h"
#include "console.h"
#include "fs_helpers.h"
#include "names.h"
#include "package_fs.h"
#include "paths.h"
#include "repos.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

// A directory of the package at `target`: created when nothing is there; an existing directory is
// used as it is, anything else there cannot take the package's files.
Result<void> make_package_dir(const std::string& target) {
  // Makes one level only, so the parent must already exist; install_package guarantees that for
  // listed parents by sorting its directories first.
  std::error_code ec;
  const fs::path path = to_path(target);
  if (!path_exists(target)) {
    fs::create_directory(path, ec);
    if (ec) return fail_system(fmt::format("create_dir({})", target), ec);
    return {};
  }
  // fs::status follows symbolic links, so a link that leads to a directory is accepted like the
  // directory itself. A plain file of that name ends the install here, before any file is moved
  // below it.
  if (!fs::is_directory(fs::status(path, ec))) {
    return fail_system(fmt::format("create_dir({})", target),
                       std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

}  // namespace

// Works in an order that keeps refusals cheap: the name is parsed, the archive unpacked below
// `tmp_dir`, and conflicts looked for before `prefix` is touched. Directories are then made, files
// moved in, and the record returned only once every step has succeeded. The caller enters it into
// its map.
Result<InstalledPackage> install_package(const std::string& archive, const std::string& prefix,
                                         const std::string& tmp_dir, bool force) {
  const auto [name, version] = split_package_name_version(get_package_fn(archive));
  if (name.empty()) return fail(fmt::format("not a package file name: {}", archive));
  const std::string installing = fmt::format("installing {}-{}", name, version);
  spdlog::info("{}", installing);
  print_line(installing);

  auto extracted = extract_package(archive, tmp_dir, name);
  if (!extracted) return fail(std::move(extracted.error()));
  // These four are references into `extracted`, which therefore has to live until the last file
  // has been moved out.
  const std::string& dir = extracted->dir.path();
  std::optional<std::vector<std::string>>& backup = extracted->backup;
  std::vector<std::string>& files = extracted->files;
  std::vector<std::string>& dirs = extracted->dirs;

  // All files are checked before the first change, so a conflict on the last one still leaves
  // `prefix` as it was. Directories are not checked, because packages commonly share them.
  if (!force) {
    const Bar check = make_progress_bar(files.size(), name, kCheckTemplate);
    for (const auto& f : files) {
      check->inc(1);
      const std::string target = fmt::format("{}/{}", prefix, f);
      if (path_exists(target)) return fail(fmt::format("file exists: {}", target));
    }
    finish_bar(check);
  }

  Md5Sums md5sums;
  md5sums.reserve(dirs.size() + files.size());
  const Bar bar = make_progress_bar(dirs.size() + files.size(), name, kInstallTemplate);

  // Ascending byte order puts every directory before the directories inside it.
  std::sort(dirs.begin(), dirs.end());
  for (const auto& d : dirs) {
    bar->inc(1);
    spdlog::trace("ID {}", d);
    const std::string target = fmt::format("{}/{}", prefix, d);
    auto made = make_package_dir(target);
    if (!made) return fail(std::move(made.error()));
    // Attributes are copied onto a directory that was already there as well as onto a new one.
    auto attributes = copy_dir_attributes(fmt::format("{}/{}", dir, d), target);
    if (!attributes) return fail(std::move(attributes.error()));
    // An entry without a sum is what marks a directory; remove_package tells files and directories
    // apart by this alone.
    md5sums.emplace(d, std::nullopt);
  }

  for (const auto& f : files) {
    bar->inc(1);
    const std::string source = fmt::format("{}/{}", dir, f);
    const std::string target = fmt::format("{}/{}", prefix, f);
    // The sum is asked for while the file is still at `source`; the move further down takes it
    // away from there.
    auto read = extracted->sum_of(f);
    if (!read) return fail(std::move(read.error()));
    std::string sum = std::move(*read);
    md5sums.insert_or_assign(f, std::move(sum));
    // The backup list is asked first: most packages have none, and then no file is looked up.
    if (list_names(backup, f) && path_exists(target)) {
      const std::string saving =
          fmt::format("saving untracked {} as {}.zelkor_save", target, target);
      spdlog::info("{}", saving);
      bar->println(saving);
      // Has to come before the move of the new file, which takes over the same path: an existing
      // etc/app.conf becomes etc/app.conf.zelkor_save first. Without `force` the earlier check has
      // already refused existing files, so this normally runs only in forced installs.
      auto saved = move_file(target, target + ".zelkor_save");
      if (!saved) return fail(std::move(saved.error()));
    }
    spdlog::trace("IF {}", target);
    auto moved = move_file(source, target);
    if (!moved) return fail(std::move(moved.error()));
  }
  finish_bar(bar);

  // `backup` is given away here, which is fine only because the loop above was its last reader.
  return new_record(version, std::move(md5sums), std::move(backup));
}

Result<bool> install_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                              const std::string& prefix, const std::vector<std::string>& repos,
                              bool force, bool offline, bool yes, bool no, bool downloadonly,
                              bool unverified_ssl, const std::string& cache_dir,
                              const std::string& tmp_dir) {
  auto available = get_available_packages(repos, offline, unverified_ssl);
  if (!available) return fail(std::move(available.error()));

  // The whole request is checked before anything is chosen, printed or downloaded, so one bad spec
  // stops all of them. A spec that yields no name is reported as it was typed.
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    const std::string& shown = name.empty() ? spec : name;
    if (!force && !downloadonly && installed.contains(name)) {
      return fail(fmt::format("package {} already installed", shown));
    }
    if (!available->contains(name)) {
      return fail(fmt::format("unable to find url for package {}", shown));
    }
  }

  // A package named twice is planned once when both mentions choose the same file; two different
  // files of one package cannot both be installed, and their downloads would share a cache name.
  std::vector<std::string> urls;
  std::unordered_map<std::string, std::string> chosen;  // package name to its URL
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    // The name is known to be there: the loop above returned for any that `available` lacks.
    const std::vector<std::string>& offered = available->at(name);
    std::optional<std::string> url;
    if (version.empty()) {
      url = get_max_version_url(offered);
      if (!url) return fail(fmt::format("unable to find url for package {}", name));
    } else {
      url = get_specific_version_url(offered, version);
      if (!url) return fail(fmt::format("package {}-{} not available", name, version));
    }
    // Name and version are read back from the chosen file, since a spec may leave the version out.
    // The line printed below thus shows the exact version picked.
    const auto [file_name, file_version] = split_package_name_version(get_package_fn(*url));
    if (auto it = chosen.find(file_name); it != chosen.end()) {
      // For example, "foo" and "foo-1.2-3" both lead to one URL when 1.2-3 is the highest version
      // offered, and the second mention is dropped.
      if (it->second == *url) continue;
      return fail(fmt::format("package {} is asked for twice, as {} and as {}", file_name,
                              get_package_fn(it->second), get_package_fn(*url)));
    }
    chosen.emplace(file_name, *url);
    urls.push_back(*url);
    print_line(
        fmt::format("{} {}-{}", downloadonly ? "download" : "install", file_name, file_version));
  }

  if (!yes && !no) {
    auto answer = yes_no('y');
    if (!answer) return fail(std::move(answer.error()));
    if (!*answer) return false;
  }

  // Everything is downloaded before the first package is installed, so a failed download leaves
  // `prefix` and `installed` unchanged.
  auto local = download_packages(urls, cache_dir, unverified_ssl);
  if (!local) return fail(std::move(local.error()));
  if (downloadonly) return false;

  for (const auto& path : *local) {
    auto record = install_package(path, prefix, tmp_dir, force);
    if (!record) return fail(std::move(record.error()));
    const auto [name, version] = split_package_name_version(get_package_fn(path));
    // Entered package by package: if the third of three fails, the first two are already in
    // `installed`, matching what is on disk. A forced reinstall replaces the old record.
    installed.insert_or_assign(name, std::move(*record));
    print_line(fmt::format("{}-{} is now installed", name, version));
  }
  return true;
}

// Files go before directories, since a directory can only be dropped once it is empty. `package`
// is a copy, so its contents may be used up here; taking the name out of the map is left to the
// caller.
Result<void> remove_package(const std::string& name, InstalledPackage package,
                            const std::string& prefix) {
  spdlog::info("removing {}-{}", name, package.version);
  std::vector<std::pair<std::string, std::string>> files;  // relative path, recorded sum
  std::vector<std::string> dirs;
  for (auto& [path, sum] : package.md5sums) {
    if (sum) {
      files.emplace_back(path, std::move(*sum));
    } else {
      dirs.push_back(path);
    }
  }
  const Bar bar = make_progress_bar(files.size() + dirs.size(), name, kRemoveTemplate);

  for (const auto& [f, recorded] : files) {
    bar->inc(1);
    const std::string target = fmt::format("{}/{}", prefix, f);
    // A file that is already gone is reported but is no error, so a package with files deleted by
    // hand can still be removed.
    if (!path_exists(target)) {
      spdlog::warn("file {} does not exist!", target);
      bar->println(fmt::format("{} does not exist!", target));
      continue;
    }
    // Only backup-listed files are hashed. Any other file is deleted whether or not it was changed
    // since the install.
    if (list_names(package.backup, f)) {
      auto sum = get_md5_sum(target);
      if (!sum) return fail(std::move(sum.error()));
      if (*sum != recorded) {
        const std::string saving =
            fmt::format("{} changed, saving as {}.zelkor_backup", target, target);
        spdlog::info("{}", saving);
        bar->println(saving);
        auto moved = move_file(target, target + ".zelkor_backup");
        if (!moved) return fail(std::move(moved.error()));
        // The file now sits under its new name, so there is nothing left to delete at `target`.
        continue;
      }
    }
    spdlog::trace("DF {}", target);
    auto deleted = try_delete(target);
    if (!deleted) return fail(std::move(deleted.error()));
  }

  // Descending byte order puts every directory before the directories that contain it.
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  // With usr, usr/share and usr/share/doc the order is doc, share, usr, so each parent is tested
  // for emptiness after its listed children have had their turn.
  for (const auto& d : dirs) {
    bar->inc(1);
    const std::string target = fmt::format("{}/{}", prefix, d);
    if (!path_exists(target)) {
      spdlog::warn("dir {} does not exist!", target);
      bar->println(fmt::format("{} does not exist!", target));
      continue;
    }
    // The prefix stays even when nothing is left in it.
    if (is_prefix_dir(target, prefix)) continue;
    auto empty = is_empty_dir(target);
    if (!empty) return fail(std::move(empty.error()));
    // Contents of other packages, the user's own files or a .zelkor_backup saved above keep a
    // directory in place; that is not an error.
    if (!*empty) continue;
    spdlog::trace("DD {}", target);
    std::error_code ec;
    // A directory that vanished since the test leaves `ec` clear, so it counts as removed.
    fs::remove(to_path(target), ec);
    if (ec) return fail_system(fmt::format("remove_dir({})", target), ec);
  }
  finish_bar(bar);
  return {};
}

// Checks and prints the whole request first, then asks, then removes, so a wrong spec or a
// declined question leaves everything in place.
Result<bool> remove_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const std::string& prefix, bool yes, bool no) {
  // A package named twice is removed once: its second mention is skipped.
  std::vector<std::string> names;
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    const auto it = installed.find(name);
    if (it == installed.end()) {
      return fail(fmt::format("package {} not installed", name.empty() ? spec : name));
    }
    // A version in the spec must equal the installed one: "foo-1.2-3" is refused while 1.2-4 is
    // installed. Without a version, whatever is installed is taken.
    if (!version.empty() && version != it->second.version) {
      return fail(fmt::format("package {}-{} not installed", name, version));
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    print_line(fmt::format("remove {}-{}", name, it->second.version));
  }

  // Tested before `yes`, so it wins when both are set; the removals have been printed by then, but
  // none is carried out.
  if (no) return false;
  if (!yes) {
    auto answer = yes_no('n');
    if (!answer) return fail(std::move(answer.error()));
    if (!*answer) return false;
  }

  for (const auto& name : names) {
    auto removed = remove_package(name, installed.at(name), prefix);
    if (!removed) return fail(std::move(removed.error()));
    // Erased only after the removal succeeded, so a package whose removal failed keeps its record
    // while those handled before it are gone from the map.
    installed.erase(name);
  }
  return true;
}

}  // namespace zelkor
