#include "change/update.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "cache.h"
#include "change/disk_facts.h"
#include "change/extract.h"
#include "change/install.h"
#include "console.h"
#include "hints.h"
#include "names.h"
#include "paths.h"
#include "query.h"
#include "repos.h"
#include "text.h"

namespace zelkor {

Result<void> update_package(const PackageRef& next, const std::string& old_name,
                            const InstalledPackage& old_record, const ChangeOptions& options,
                            InstalledMap& installed, Transaction& tx,
                            const Provenance* provenance) {
  const std::string& prefix = options.prefix;
  const std::string& tmp_dir = tx.files().tmp_dir;
  const bool force = options.force;
  const std::string line =
      "updating " + old_name + "-" + old_record.version + " -> " + next.name + "-" + next.version;
  spdlog::info("{}", line);
  print_line(line);

  // A file of the new version whose target holds the same bytes is not extracted but left in
  // place. Looked for among the old version's files, or (forced) wherever the target exists;
  // a file that no version owns would stop the update anyway.
  SameOnDisk same;
  same.on_disk = [&](const std::string& relative) -> std::string {
    if (is_control_file(relative)) return {};
    if (!force) {
      const auto it = old_record.md5sums.find(relative);
      if (it == old_record.md5sums.end() || !it->second) return {};
    }
    return prefix + "/" + relative;
  };
  // The files to write below directories that are there already go flat into the extraction
  // dir, which then holds no copy of those directories.
  same.dir_there = [&](const std::string& relative) {
    std::error_code ec;
    return std::filesystem::is_directory(to_path(prefix + "/" + relative), ec);
  };
  // The digest of a package whose signature was not checked is made while it is extracted.
  std::optional<BackgroundSha256> sha256;
  if (provenance != nullptr && provenance->sha256.empty()) sha256.emplace(next.local_fn);
  const ExtractedPackage extracted = ZK_TRY(extract_package(next, tmp_dir, &same));
  ZK_TRY_VOID(check_targets(extracted, prefix, tx.files().root));
  const NewPackage& package = extracted.package;
  const FactsWanted wanted = facts_for_update(old_record, package, force);
  // Without force the check bar covers the new files (they come first), and the first one that
  // exists without belonging to the old version stops the update.
  const DiskFacts disk = ZK_TRY(
      gather_disk_facts(prefix, wanted, force ? 0 : package.files.size(), next.name,
                        [&](const std::string& f) { return !old_record.md5sums.contains(f); }));
  auto plan = plan_update(old_name, old_record, package, disk, prefix, force);
  if (!plan) {
    return fail(with_package_cause(std::move(plan.error()), next.local_fn,
                                   "update with -f to replace the files that are there, or "
                                   "remove the package that owns them first"));
  }
  tx.set_source(next);
  if (provenance != nullptr) {
    plan->provenance = *provenance;
    if (sha256) plan->provenance->sha256 = ZK_TRY(sha256->get());
  }
  return tx.execute(*plan, extracted.dir.path(), prefix, installed);
}

namespace {

PackageUpdate plan_entry(const std::string& spec) {
  PackageUpdate u;
  if (spec.find("..") != std::string::npos) {
    const std::vector<std::string> pieces = split_text(spec, "..");
    std::tie(u.old_name, u.old_version) = split_package_name_version(pieces[0]);
    std::tie(u.next.name, u.next.version) = split_package_name_version(pieces[1]);
  } else {
    std::tie(u.next.name, u.next.version) = split_package_name_version(spec);
    u.old_name = u.next.name;
  }
  return u;
}

Result<void> validate(std::vector<PackageUpdate>& plan, const InstalledMap& installed) {
  std::unordered_set<std::string> seen;
  for (PackageUpdate& u : plan) {
    const InstalledPackage* record =
        ZK_TRY(find_installed(installed, u.old_name, u.old_version, u.old_name));
    if (u.old_version.empty()) u.old_version = record->version;
    if (u.next.name != u.old_name && installed.contains(u.next.name)) {
      return fail("package " + u.next.name + " already installed");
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
    const auto it = available.find(u.next.name);
    if (it == available.end()) {
      return fail(with_unlisted_cause(error_with_hint("package " + u.next.name + " not available",
                                                      u.next.name, names_of(available))));
    }
    if (u.next.version.empty()) {
      u.next.version = get_package_version(get_package_fn(*get_max_version_url(it->second)));
    }
    const std::optional<std::string> url = get_specific_version_url(it->second, u.next.version);
    if (!url) {
      return fail(with_unlisted_cause(
          make_error("package " + u.next.name + "-" + u.next.version + " not available")));
    }
    u.next.url = *url;
    u.next.web_url = web_source(*url, it->second);
    u.next.mirrors = mirror_urls(*url, it->second);
  }
  return {};
}

}  // namespace

Result<std::vector<PackageUpdate>> select_updates(const std::vector<std::string>& specs,
                                                  const InstalledMap& installed,
                                                  const ChangeOptions& options,
                                                  OriginMap* origins) {
  std::vector<PackageUpdate> plan;
  plan.reserve(specs.size());
  for (const std::string& spec : specs) plan.push_back(plan_entry(spec));
  ZK_TRY_VOID(validate(plan, installed));

  const AvailableMap available = ZK_TRY(
      get_available_packages(options.repos, options.offline, options.unverified_ssl, origins));
  ZK_TRY_VOID(resolve(plan, available));

  if (!options.force) {
    std::erase_if(plan, [](const PackageUpdate& u) {
      return u.next.name == u.old_name && u.next.version == u.old_version;
    });
  }
  if (plan.empty()) {
    print_line("nothing to update");
    return plan;
  }
  for (const PackageUpdate& u : plan) {
    print_line("update " + u.old_name + "-" + u.old_version + " -> " + u.next.name + "-" +
               u.next.version);
  }
  return plan;
}

Result<bool> update_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                             const ChangeOptions& options, Transaction& tx) {
  const std::string& cache_dir = tx.files().cache_dir;
  PackageChecks checks = ZK_TRY(PackageChecks::create(options, cache_dir));
  std::vector<PackageUpdate> plan =
      ZK_TRY(select_updates(specs, installed, options, checks.origins()));
  if (plan.empty()) return false;
  // -n answers the question no: nothing is downloaded or changed, as after typing "n".
  if (options.no) return false;
  if (!options.yes) {
    const bool answer = ZK_TRY(yes_no('y'));
    if (!answer) return false;
  }

  std::vector<std::string> urls;
  urls.reserve(plan.size());
  std::vector<std::vector<std::string>> mirrors;
  for (const PackageUpdate& u : plan) {
    checks.before_download(u.next);
    urls.push_back(u.next.url);
    mirrors.push_back(u.next.mirrors);
  }
  const std::vector<std::string> local =
      ZK_TRY(download_packages(urls, cache_dir, options.unverified_ssl, mirrors));
  for (std::size_t i = 0; i < plan.size(); ++i) plan[i].next.local_fn = local[i];
  // Every signature is checked before the first package is extracted.
  std::vector<Provenance> provenance;
  provenance.reserve(plan.size());
  for (PackageUpdate& u : plan) provenance.push_back(ZK_TRY(checks.verify(u.next)));
  if (options.downloadonly) return false;

  for (std::size_t i = 0; i < plan.size(); ++i) {
    const PackageUpdate& u = plan[i];
    if (platform::interrupt_requested()) return fail(interrupted_error());
    // A copy: executing the plan replaces the record in the map.
    const InstalledPackage old_record = installed.at(u.old_name);
    // A damaged cached archive from a web repository is fetched again once.
    auto done = use_package_file(u.next.web_url, u.next.local_fn, cache_dir, options.unverified_ssl,
                                 [&](const std::string& archive) -> Result<void> {
                                   PackageRef fetched = u.next;
                                   fetched.local_fn = archive;
                                   Provenance checked = provenance[i];
                                   if (archive != u.next.local_fn) {
                                     checked = ZK_TRY(checks.verify(fetched));
                                   }
                                   return update_package(fetched, u.old_name, old_record, options,
                                                         installed, tx, &checked);
                                 });
    if (!done) return fail(with_package_cause(std::move(done.error()), u.next.local_fn));
    const std::string line =
        u.old_name + "-" + u.old_version + " updated to " + u.next.name + "-" + u.next.version;
    spdlog::info("{}", line);
    print_line(line);
  }
  return true;
}

}  // namespace zelkor
