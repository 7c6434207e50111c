// Installing packages.

#include "change/install.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cache.h"
#include "change/disk_facts.h"
#include "console.h"
#include "hints.h"
#include "names.h"
#include "query.h"
#include "repos.h"

namespace zelkor {

Result<void> install_package(const PackageRef& package, const ChangeOptions& options,
                             InstalledMap& installed, Transaction& tx) {
  const std::string& prefix = options.prefix;
  const std::string& tmp_dir = tx.files().tmp_dir;
  const bool force = options.force;
  const std::string installing = fmt::format("installing {}-{}", package.name, package.version);
  spdlog::info("{}", installing);
  print_line(installing);

  const ExtractedPackage extracted = ZK_TRY(extract_package(package, tmp_dir));
  ZK_TRY_VOID(check_targets(extracted, prefix, tx.files().root));
  const NewPackage& next = extracted.package;
  const FactsWanted wanted = facts_for_install(next, force);
  // Without force the first file that exists stops the package.
  const DiskFacts disk =
      ZK_TRY(gather_disk_facts(prefix, wanted, force ? 0 : wanted.exists.size(), package.name,
                               [](const std::string&) { return true; }));
  auto plan = plan_install(next, disk, prefix, force);
  if (!plan) {
    return fail(with_package_cause(std::move(plan.error()), package.local_fn,
                                   "install with -f to replace the files that are there, or "
                                   "remove the package that owns them first"));
  }
  tx.set_source(package);
  return tx.execute(*plan, extracted.dir.path(), prefix, installed);
}

namespace {

// What to run instead of installing a package that is installed already.
std::string installed_hint(const std::string& name, const std::string& version,
                           const std::string& installed_version) {
  const std::string there = name + "-" + installed_version + " is installed; ";
  if (version.empty()) return there + "zelkor update " + name + " updates it";
  if (version == installed_version) {
    return there + "zelkor install -f " + name + "-" + version + " installs it again";
  }
  return there + "zelkor update " + name + "-" + version + " changes it";
}

}  // namespace

Result<std::vector<PackageRef>> select_install(const std::vector<std::string>& specs,
                                               const InstalledMap& installed,
                                               const AvailableMap& available, bool force,
                                               bool downloadonly) {
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    const std::string& shown = name.empty() ? spec : name;
    if (!force && !downloadonly && installed.contains(name)) {
      Error error = make_error(fmt::format("package {} already installed", shown));
      error.causes.push_back(installed_hint(name, version, installed.at(name).version));
      return fail(std::move(error));
    }
    if (!available.contains(name)) {
      return fail(with_unlisted_cause(error_with_hint(
          fmt::format("unable to find url for package {}", shown), name, names_of(available))));
    }
  }

  // A package named twice is planned once when both mentions choose the same file; two different
  // files of one package cannot both be installed, and their downloads would share a cache name.
  std::vector<PackageRef> chosen;
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    const std::vector<std::string>& offered = available.at(name);
    std::optional<std::string> url;
    if (version.empty()) {
      url = get_max_version_url(offered);
      if (!url) return fail(fmt::format("unable to find url for package {}", name));
    } else {
      url = get_specific_version_url(offered, version);
      if (!url) {
        return fail(with_unlisted_cause(
            make_error(fmt::format("package {}-{} not available", name, version))));
      }
    }
    auto [file_name, file_version] = split_package_name_version(get_package_fn(*url));
    const auto same = std::find_if(chosen.begin(), chosen.end(),
                                   [&](const PackageRef& p) { return p.name == file_name; });
    if (same != chosen.end()) {
      if (same->url == *url) continue;
      return fail(fmt::format("package {} is asked for twice, as {} and as {}", file_name,
                              get_package_fn(same->url), get_package_fn(*url)));
    }
    print_line(
        fmt::format("{} {}-{}", downloadonly ? "download" : "install", file_name, file_version));
    chosen.push_back({std::move(file_name),
                      std::move(file_version),
                      *url,
                      {},
                      web_source(*url, offered),
                      mirror_urls(*url, offered)});
  }
  return chosen;
}

Result<bool> install_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                              const ChangeOptions& options, Transaction& tx) {
  const AvailableMap available =
      ZK_TRY(get_available_packages(options.repos, options.offline, options.unverified_ssl));
  std::vector<PackageRef> chosen =
      ZK_TRY(select_install(specs, installed, available, options.force, options.downloadonly));

  // -n answers the question no: nothing is downloaded or changed, as after typing "n".
  if (options.no) return false;
  if (!options.yes) {
    const bool answer = ZK_TRY(yes_no('y'));
    if (!answer) return false;
  }

  std::vector<std::string> urls;
  urls.reserve(chosen.size());
  std::vector<std::vector<std::string>> mirrors;
  for (const PackageRef& p : chosen) {
    urls.push_back(p.url);
    mirrors.push_back(p.mirrors);
  }
  const std::string& cache_dir = tx.files().cache_dir;
  const std::vector<std::string> local =
      ZK_TRY(download_packages(urls, cache_dir, options.unverified_ssl, mirrors));
  for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i].local_fn = local[i];
  if (options.downloadonly) return false;

  for (const PackageRef& package : chosen) {
    if (platform::interrupt_requested()) return fail(interrupted_error());
    // A damaged cached archive from a web repository is fetched again once.
    auto done =
        use_package_file(package.web_url, package.local_fn, cache_dir, options.unverified_ssl,
                         [&](const std::string& archive) -> Result<void> {
                           PackageRef fetched = package;
                           fetched.local_fn = archive;
                           return install_package(fetched, options, installed, tx);
                         });
    if (!done) return fail(with_package_cause(std::move(done.error()), package.local_fn));
    print_line(fmt::format("{}-{} is now installed", package.name, package.version));
  }
  return true;
}

}  // namespace zelkor
