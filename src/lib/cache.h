#pragma once

// The download cache: fetching package files with resume, and emptying the cache.

#include <string>
#include <vector>

#include "console.h"
#include "error.h"

namespace zelkor {

/// A local file holding the package at `url`: a local path as it is, a web URL from the cache,
/// downloaded (or resumed) into it first when needed. `bar` may be null.
Result<std::string> download_package_if_needed(const std::string& url, const std::string& cache_dir,
                                               bool unverified_ssl, const Bar& bar);

/// The download stage of install and update: every URL fetched at once on the work pool, one bar
/// each (prefixed with the package name) in one group. The local paths come back in the order of
/// `urls`; the stage fails with a download's error once the running downloads have ended.
Result<std::vector<std::string>> download_packages(const std::vector<std::string>& urls,
                                                   const std::string& cache_dir,
                                                   bool unverified_ssl);

/// Deletes every entry of the cache dir, writing "D {name}" to standard error for each.
Result<void> clean_cache(const std::string& cache_dir);

}  // namespace zelkor
