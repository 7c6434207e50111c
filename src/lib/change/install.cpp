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

// Turns package specs into installed packages in phases: choose, ask, download, verify, then
// extract and execute one package at a time. The checks object is made first, because the
// repository listing takes its origins and verification later looks up each package's source with
// them. Phases up to verification run over the whole selection, so a bad spec, a failed download
// or a failed check stops the run before a package is extracted. Within one package the prefix is
// changed by the transaction's execute, which comes last.
Result<PackageChecks> PackageChecks::create(const ChangeOptions& options,
                                            const std::string& cache_dir) {
  return PackageChecks(options, cache_dir, ZK_TRY(TrustedKeys::load(options.repos)));
}

// Keeps a pointer to `options`, so the caller's options must outlive this object.
PackageChecks::PackageChecks(const ChangeOptions& options, const std::string& cache_dir,
                             TrustedKeys keys)
    : options_(&options), cache_dir_(cache_dir), keys_(std::move(keys)) {}

// Has to run for a package before its download and before `verify`, which reads the same cache
// dir.
void PackageChecks::before_download(const PackageRef& ref) const {
  forget_stale_signature(ref.url, cache_dir_);
}

// Uses the same source lookup as `verify`, so the text shown and the check made go by the same
// source.
std::string PackageChecks::describe(const PackageRef& ref) const {
  return describe_verification(find_source(ref, origins_, options_->repos, keys_, cache_dir_));
}

// Expects `ref.local_fn` to be set already, so it can run only after the download. It is called a
// second time for a package whose archive had to be fetched again.
Result<Provenance> PackageChecks::verify(PackageRef& ref) const {
  const PackageSource source = find_source(ref, origins_, options_->repos, keys_, cache_dir_);
  // A file the cache dir's listing offered was there before this run.
  const bool reused = !is_url(ref.url) && is_in_cache_dir(ref.url, cache_dir_);
  HttpSettings settings;
  settings.unverified_ssl = options_->unverified_ssl;
  // The file counts as reused only while `local_fn` is still the listed cache path. A fresh copy
  // under another path makes this false, even though `ref.url` still points into the cache dir.
  Provenance p =
      ZK_TRY(verify_package(ref, source, cache_dir_, settings, reused && ref.local_fn == ref.url));
  p.prefix = options_->prefix;
  return p;
}

// `extracted` owns the extraction dir and lives until the return, so the files are still there
// while `tx.execute` moves them, and the dir is removed on every way out. Errors up to that call
// leave the installed files and records as they were. A null `provenance` installs the package
// without recording one.
Result<void> install_package(const PackageRef& package, const ChangeOptions& options,
                             InstalledMap& installed, Transaction& tx,
                             const Provenance* provenance) {
  const std::string& prefix = options.prefix;
  const std::string& tmp_dir = tx.files().tmp_dir;
  const bool force = options.force;
  const std::string installing = fmt::format("installing {}-{}", package.name, package.version);
  spdlog::info("{}", installing);
  print_line(installing);

  // The digest of a package whose signature was not checked is made while it is extracted.
  std::optional<BackgroundSha256> sha256;
  if (provenance != nullptr && provenance->sha256.empty()) sha256.emplace(package.local_fn);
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
  if (provenance != nullptr) {
    plan->provenance = *provenance;
    // The digest goes into the plan's copy, since the caller's provenance is const. If it cannot
    // be made, the function returns here, before the prefix is touched.
    if (sha256) plan->provenance->sha256 = ZK_TRY(sha256->get());
  }
  return tx.execute(*plan, extracted.dir.path(), prefix, installed);
}

namespace {

// What to run instead of installing a package that is installed already.
std::string installed_hint(const std::string& name, const std::string& version,
                           const std::string& installed_version) {
  // With foo 1.2 installed, "foo" suggests "zelkor update foo", "foo-1.2" suggests "zelkor install
  // -f foo-1.2", and "foo-1.3" suggests "zelkor update foo-1.3".
  const std::string there = name + "-" + installed_version + " is installed; ";
  if (version.empty()) return there + "zelkor update " + name + " updates it";
  if (version == installed_version) {
    return there + "zelkor install -f " + name + "-" + version + " installs it again";
  }
  return there + "zelkor update " + name + "-" + version + " changes it";
}

}  // namespace

// Works in two passes: the first refuses installed or unlisted names before any line is printed,
// the second picks a file for each spec. `force` and `downloadonly` both lift the refusal of
// installed packages.
Result<std::vector<PackageRef>> select_install(const std::vector<std::string>& specs,
                                               const InstalledMap& installed,
                                               const AvailableMap& available, bool force,
                                               bool downloadonly) {
  for (const auto& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    // A spec that yields no name is shown whole, so the message never has a blank in place of the
    // package.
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
    // `at` cannot throw here, because the first pass returned for every name that is not in
    // `available`.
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
    // Name and version are taken from the chosen file, not the spec, which may lack a version. If
    // 2.0 is the newest foo, "foo foo-2.0" gives the same url twice and the second is skipped,
    // while "foo foo-1.0" is an error.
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
    // The local file is not known yet; `install_packages` fills in `local_fn` after the download.
    chosen.push_back({std::move(file_name),
                      std::move(file_version),
                      *url,
                      {},
                      web_source(*url, offered),
                      mirror_urls(*url, offered)});
  }
  return chosen;
}

// Returns true once the loop has installed the whole selection, and false when it ends early
// without an error: on -n, on a "no", or after a download-only run. An error partway leaves the
// packages installed before it in place, as this function does not take them back.
Result<bool> install_packages(const std::vector<std::string>& specs, InstalledMap& installed,
                              const ChangeOptions& options, Transaction& tx) {
  const std::string& cache_dir = tx.files().cache_dir;
  PackageChecks checks = ZK_TRY(PackageChecks::create(options, cache_dir));
  const AvailableMap available = ZK_TRY(get_available_packages(
      options.repos, options.offline, options.unverified_ssl, checks.origins()));
  std::vector<PackageRef> chosen =
      ZK_TRY(select_install(specs, installed, available, options.force, options.downloadonly));

  // -n answers the question no: nothing is downloaded or changed, as after typing "n".
  if (options.no) return false;
  // Since `no` is tested first, it wins when both options are set.
  if (!options.yes) {
    const bool answer = ZK_TRY(yes_no('y'));
    if (!answer) return false;
  }

  // `urls`, `mirrors`, `local` and `provenance` all run parallel to `chosen`: index i means the
  // same package in each, so none may skip or reorder an entry.
  std::vector<std::string> urls;
  urls.reserve(chosen.size());
  std::vector<std::vector<std::string>> mirrors;
  for (const PackageRef& p : chosen) {
    checks.before_download(p);
    urls.push_back(p.url);
    mirrors.push_back(p.mirrors);
  }
  const std::vector<std::string> local =
      ZK_TRY(download_packages(urls, cache_dir, options.unverified_ssl, mirrors));
  for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i].local_fn = local[i];
  // Every signature is checked before the first package is extracted.
  std::vector<Provenance> provenance;
  provenance.reserve(chosen.size());
  for (PackageRef& p : chosen) provenance.push_back(ZK_TRY(checks.verify(p)));
  // Comes after verification, so a download-only run still fails on a package that does not pass
  // its checks.
  if (options.downloadonly) return false;

  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const PackageRef& package = chosen[i];
    // Tested before each package, so an interrupt seen here stops the run between two packages,
    // with the earlier ones complete.
    if (platform::interrupt_requested()) return fail(interrupted_error());
    // A damaged cached archive from a web repository is fetched again once; the fresh copy is
    // checked as the first was.
    auto done =
        use_package_file(package.web_url, package.local_fn, cache_dir, options.unverified_ssl,
                         [&](const std::string& archive) -> Result<void> {
                           PackageRef fetched = package;
                           fetched.local_fn = archive;
                           // The stored provenance describes the file downloaded first. When
                           // `archive` is another path it no longer applies, digest included, and
                           // is replaced before the install records it.
                           Provenance checked = provenance[i];
                           if (archive != package.local_fn) {
                             checked = ZK_TRY(checks.verify(fetched));
                           }
                           return install_package(fetched, options, installed, tx, &checked);
                         });
    if (!done) return fail(with_package_cause(std::move(done.error()), package.local_fn));
    print_line(fmt::format("{}-{} is now installed", package.name, package.version));
  }
  return true;
}

}  // namespace zelkor
