#include "update.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "cache.h"
#include "console.h"
#include "fs_helpers.h"
#include "names.h"
#include "package_fs.h"
#include "paths.h"
#include "repos.h"
#include "text.h"

namespace zelkor {
namespace {

// Where a new file goes (the table of update decisions): its target path, or the ".zelkor_new"
// side name when the user changed a backup-listed file that differs from the new one too.
Result<std::string> new_file_destination(const std::string& target, const std::string& relative,
                                         const std::string& new_sum,
                                         const std::optional<std::vector<std::string>>& backup,
                                         const InstalledPackage& old_record, const Bar& bar) {
  if (!path_exists(target) || !list_names(backup, relative)) return target;
  const auto old = old_record.md5sums.find(relative);
  if (old == old_record.md5sums.end() || !old->second) return target;
  auto current = get_md5_sum(target);
  if (!current) return fail(std::move(current.error()));
  if (*current == *old->second || *current == new_sum) return target;
  const std::string line =
      "sum for file " + target + " changed, installing new version as " + target + ".zelkor_new";
  spdlog::info("{}", line);
  bar->println(line);
  return target + ".zelkor_new";
}

// Deletes or saves one file of the old version that the new version lacks.
Result<void> clean_old_file(const std::string& target, const std::string& relative,
                            const std::string& old_sum, const InstalledPackage& old_record,
                            const Bar& bar) {
  if (!path_exists(target)) {
    spdlog::warn("file {} does not exist", target);
    bar->println("file " + target + " does not exist!");
    return {};
  }
  if (list_names(old_record.backup, relative)) {
    auto current = get_md5_sum(target);
    if (!current) return fail(std::move(current.error()));
    if (*current != old_sum) {
      const std::string line = "saving changed " + target + " as " + target + ".zelkor_save";
      spdlog::info("{}", line);
      bar->println(line);
      return move_file(target, target + ".zelkor_save");
    }
  }
  spdlog::trace("DF {}", target);
  return try_delete(target);
}

Result<void> clean_old_dir(const std::string& target, const std::string& prefix, const Bar& bar) {
  if (!path_exists(target)) {
    spdlog::warn("dir {} does not exist", target);
    bar->println(target + " does not exist!");
    return {};
  }
  if (is_prefix_dir(target, prefix)) return {};
  auto empty = is_empty_dir(target);
  if (!empty) return fail(std::move(empty.error()));
  if (!*empty) return {};
  spdlog::trace("DD {}", target);
  std::error_code ec;
  std::filesystem::remove(to_path(target), ec);
  if (ec) return fail_system("remove(" + target + ")", ec);
  return {};
}

}  // namespace

Result<InstalledPackage> update_package(const std::string& local_fn, const std::string& old_name,
                                        InstalledPackage old_record, const std::string& prefix,
                                        bool force, const std::string& tmp_dir) {
  const auto [new_name, new_version] = split_package_name_version(get_package_fn(local_fn));
  const std::string line =
      "updating " + old_name + "-" + old_record.version + " -> " + new_name + "-" + new_version;
  spdlog::info("{}", line);
  print_line(line);

  auto extracted = extract_package(local_fn, tmp_dir, new_name);
  if (!extracted) return fail(std::move(extracted.error()));
  const std::string& e = extracted->dir.path();
  std::optional<std::vector<std::string>>& backup = extracted->backup;
  std::vector<std::string>& dirs = extracted->dirs;
  const std::vector<std::string>& files = extracted->files;

  if (!force) {
    Bar bar = make_progress_bar(files.size(), new_name, kCheckTemplate);
    for (const std::string& f : files) {
      bar->inc();
      if (path_exists(prefix + "/" + f) && !old_record.md5sums.contains(f)) {
        return fail(f + " already exists but is not part of original package");
      }
    }
    finish_bar(bar);
  }

  Md5Sums m;
  m.reserve(dirs.size() + files.size());
  Bar bar = make_progress_bar(dirs.size() + files.size(), new_name, kUpdateTemplate);
  std::sort(dirs.begin(), dirs.end());
  for (const std::string& d : dirs) {
    bar->inc();
    const std::string target = prefix + "/" + d;
    spdlog::trace("UD {}", target);
    if (!path_exists(target)) {
      std::error_code ec;
      std::filesystem::create_directory(to_path(target), ec);
      if (ec) return fail_system("create_directory(" + target + ")", ec);
    }
    if (auto ok = copy_dir_attributes(e + "/" + d, target); !ok) return fail(std::move(ok.error()));
    m[d] = std::nullopt;
  }
  for (const std::string& f : files) {
    bar->inc();
    const std::string source = e + "/" + f;
    const std::string target = prefix + "/" + f;
    auto new_sum = extracted->sum_of(f);
    if (!new_sum) return fail(std::move(new_sum.error()));
    auto destination = new_file_destination(target, f, *new_sum, backup, old_record, bar);
    if (!destination) return fail(std::move(destination.error()));
    m[f] = std::move(*new_sum);
    spdlog::trace("UF {}", *destination);
    if (auto ok = move_file(source, *destination); !ok) return fail(std::move(ok.error()));
  }
  finish_bar(bar);

  std::vector<std::pair<const std::string*, const std::string*>> old_files;
  std::vector<const std::string*> old_dirs;
  for (const auto& [path, sum] : old_record.md5sums) {
    if (sum) {
      old_files.emplace_back(&path, &*sum);
    } else {
      old_dirs.push_back(&path);
    }
  }
  Bar cleanup = make_progress_bar(old_files.size() + old_dirs.size(), new_name, kCleanupTemplate);
  for (const auto& [path, sum] : old_files) {
    cleanup->inc();
    if (m.contains(*path)) continue;
    if (auto ok = clean_old_file(prefix + "/" + *path, *path, *sum, old_record, cleanup); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  // Deepest first, so a directory is emptied of its subdirectories before it is looked at.
  std::sort(old_dirs.begin(), old_dirs.end(),
            [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* d : old_dirs) {
    cleanup->inc();
    if (m.contains(*d)) continue;
    if (auto ok = clean_old_dir(prefix + "/" + *d, prefix, cleanup); !ok) {
      return fail(std::move(ok.error()));
    }
  }
  finish_bar(cleanup);

  return new_record(new_version, std::move(m), std::move(backup));
}

namespace {

PackageUpdate plan_entry(const std::string& spec) {
  PackageUpdate u;
  if (spec.find("..") != std::string::npos) {
    const std::vector<std::string> pieces = split_text(spec, "..");
    std::tie(u.old_name, u.old_version) = split_package_name_version(pieces[0]);
    std::tie(u.new_name, u.new_version) = split_package_name_version(pieces[1]);
  } else {
    std::tie(u.new_name, u.new_version) = split_package_name_version(spec);
    u.old_name = u.new_name;
  }
  return u;
}

Result<void> validate(std::vector<PackageUpdate>& plan, const InstalledMap& installed) {
  std::unordered_set<std::string> seen;
  for (PackageUpdate& u : plan) {
    const auto it = installed.find(u.old_name);
    if (it == installed.end()) return fail("package " + u.old_name + " not installed");
    if (u.old_version.empty()) {
      u.old_version = it->second.version;
    } else if (u.old_version != it->second.version) {
      return fail("package " + u.old_name + "-" + u.old_version + " not installed");
    }
    if (u.new_name != u.old_name && installed.contains(u.new_name)) {
      return fail("package " + u.new_name + " already installed");
    }
    // A second update of one package would run against the record the first one replaced.
    if (!seen.insert(u.old_name).second) {
      return fail("package " + u.old_name + " named more than once");
    }
  }
  return {};
}

Result<void> resolve(std::vector<PackageUpdate>& plan, const AvailableMap& available) {
  for (PackageUpdate& u : plan) {
    const auto it = available.find(u.new_name);
    if (it == available.end()) return fail("package " + u.new_name + " not available");
    if (u.new_version.empty()) {
      u.new_version = get_package_version(get_package_fn(*get_max_version_url(it->second)));
    }
    const std::optional<std::string> url = get_specific_version_url(it->second, u.new_version);
    if (!url) return fail("package " + u.new_name + "-" + u.new_version + " not available");
    u.url = *url;
  }
  return {};
}

}  // namespace

Result<bool> update_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const std::string& prefix, const std::vector<std::string>& repos,
                             bool force, bool offline, bool yes, bool no, bool downloadonly,
                             bool unverified_ssl, const std::string& cache_dir,
                             const std::string& tmp_dir) {
  std::vector<PackageUpdate> plan;
  plan.reserve(specs.size());
  for (const std::string& spec : specs) plan.push_back(plan_entry(spec));
  if (auto ok = validate(plan, installed); !ok) return fail(std::move(ok.error()));

  auto available = get_available_packages(repos, offline, unverified_ssl);
  if (!available) return fail(std::move(available.error()));
  if (auto ok = resolve(plan, *available); !ok) return fail(std::move(ok.error()));

  if (!force) {
    std::erase_if(plan, [](const PackageUpdate& u) {
      return u.new_name == u.old_name && u.new_version == u.old_version;
    });
  }
  if (plan.empty()) {
    print_line("nothing to update");
    return false;
  }
  for (const PackageUpdate& u : plan) {
    print_line("update " + u.old_name + "-" + u.old_version + " -> " + u.new_name + "-" +
               u.new_version);
  }
  if (!yes && !no) {
    auto answer = yes_no('y');
    if (!answer) return fail(std::move(answer.error()));
    if (!*answer) return false;
  }

  std::vector<std::string> urls;
  urls.reserve(plan.size());
  for (const PackageUpdate& u : plan) urls.push_back(u.url);
  auto local = download_packages(urls, cache_dir, unverified_ssl);
  if (!local) return fail(std::move(local.error()));
  for (std::size_t i = 0; i < plan.size(); ++i) plan[i].local_fn = (*local)[i];
  if (downloadonly) return false;

  for (const PackageUpdate& u : plan) {
    InstalledPackage old_record = installed.at(u.old_name);
    auto record =
        update_package(u.local_fn, u.old_name, std::move(old_record), prefix, force, tmp_dir);
    if (!record) return fail(std::move(record.error()));
    record->t = now_seconds();
    installed.erase(u.old_name);
    installed.insert_or_assign(u.new_name, std::move(*record));
    const std::string line =
        u.old_name + "-" + u.old_version + " updated to " + u.new_name + "-" + u.new_version;
    spdlog::info("{}", line);
    print_line(line);
  }
  return true;
}

}  // namespace zelkor
