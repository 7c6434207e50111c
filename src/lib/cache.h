#pragma once

// The download cache: fetching package files with resume, mending damaged cached archives, and
// emptying the cache.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "error.h"
#include "http.h"

namespace zelkor {

/// A local file holding the package at `url`: a local path as it is, a web URL from the cache,
/// downloaded (or resumed) into it first when needed. A partial file that already holds the whole
/// file (by the HEAD answer's Content-Length, or a 416 answer's "Content-Range: bytes */N") is
/// taken as the cache file; a 416 of another size starts the download over. `bar` may be null.
Result<std::string> download_package_if_needed(const std::string& url, const std::string& cache_dir,
                                               bool unverified_ssl, const Bar& bar);
/// The same with every setting of the HTTP client given.
Result<std::string> download_package_if_needed(const std::string& url, const std::string& cache_dir,
                                               const HttpSettings& settings, const Bar& bar);

/// The download stage of install and update: every URL fetched at once on the work pool, one bar
/// each (prefixed with the package name) in one group. The local paths come back in the order of
/// `urls`; the stage fails with a download's error once the running downloads have ended.
/// A download that fails (after its retries) is tried from the URLs of `mirrors[i]` (see
/// mirror_urls) in turn, each saying so; the partial file is kept for the next URL only when
/// that one serves the same length.
Result<std::vector<std::string>> download_packages(
    const std::vector<std::string>& urls, const std::string& cache_dir, bool unverified_ssl,
    const std::vector<std::vector<std::string>>& mirrors = {});
/// The same with every setting of the HTTP client given.
Result<std::vector<std::string>> download_packages(
    const std::vector<std::string>& urls, const std::string& cache_dir,
    const HttpSettings& settings, const std::vector<std::vector<std::string>>& mirrors = {});

/// The other web URLs of `offered` (the URLs offering a package, in repository order) with the
/// file name of `url`: where the same file can be downloaded when `url` fails.
std::vector<std::string> mirror_urls(const std::string& url,
                                     const std::vector<std::string>& offered);

/// The web URL from which the package file chosen as `url` can be fetched again: `url` when it
/// is a web URL, else the first web URL of `offered` (the URLs offering the package) with the
/// same file name; empty when there is none.
std::string web_source(const std::string& url, const std::vector<std::string>& offered);

/// Whether the file `local` lies in the cache dir.
bool is_in_cache_dir(const std::string& local, const std::string& cache_dir);

/// After the cached file `local` failed to be read with the damaged-archive error `err`: removes
/// it, writes a note naming it on standard error, downloads it from `source` again and returns
/// the new local path.
Result<std::string> replace_damaged_package(const std::string& local, const std::string& source,
                                            const std::string& cache_dir, bool unverified_ssl,
                                            const Error& err);

/// The error for a package file that was still damaged after it was downloaded again: names the
/// file and the URL; the fresh copy is removed as well.
Error damaged_again(Error err, const std::string& local, const std::string& source);

/// Runs `use(local)` on the package file `local` (a Result-returning callable). When it fails
/// because the file is a damaged archive of the cache dir and `web_url` (see web_source) names
/// where it came from, the file is thrown away, fetched again once and `use` runs again on the
/// fresh copy. Any other file (one of a directory repository) is never deleted: its error, which
/// names the file, is returned.
template <class F>
auto use_package_file(const std::string& web_url, const std::string& local,
                      const std::string& cache_dir, bool unverified_ssl, F&& use)
    -> decltype(use(local)) {
  auto result = use(local);
  if (result || !is_damaged_archive(result.error())) return result;
  if (web_url.empty() || !is_in_cache_dir(local, cache_dir)) return result;
  const std::string fresh =
      ZK_TRY(replace_damaged_package(local, web_url, cache_dir, unverified_ssl, result.error()));
  result = use(fresh);
  if (result || !is_damaged_archive(result.error())) return result;
  return fail(damaged_again(std::move(result.error()), fresh, web_url));
}

/// Deletes every entry of the cache dir, writing "D {name}" to standard error for each.
Result<void> clean_cache(const std::string& cache_dir);

/// What clean_cache_keeping left in the cache dir.
struct CacheKept {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
};

/// clean_cache, but the files named in `keep` stay.
Result<CacheKept> clean_cache_keeping(const std::string& cache_dir,
                                      const std::vector<std::string>& keep);

}  // namespace zelkor
