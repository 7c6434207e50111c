/*
 * Checks three helpers of the package cache: emptying a cache directory, finding a package without
 * fetching it, and choosing other URLs for the same package. The first two work on a temporary
 * directory made for the test. The download cases are arranged so that a result can come only from
 * the given path or from a file already in the cache.
 */
#include "cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

using test::LogCapture;

TEST(CleanCache, DeletesEveryFileAndNamesIt) {
  TempDir cache;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(clean_cache(cache.str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  cache.touch("a.zelkor.zip");
  cache.touch("a.zelkor.zip_");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(clean_cache(cache.str()));
  std::string err = testing::internal::GetCapturedStderr();
  // The order in which a directory lists its entries is unspecified, so either order of the two
  // lines passes.
  EXPECT_TRUE(err == "D a.zelkor.zip\nD a.zelkor.zip_\n" ||
              err == "D a.zelkor.zip_\nD a.zelkor.zip\n")
      << err;
  EXPECT_TRUE(fs::is_empty(cache.path()));

  // A subdirectory in the cache makes the call fail, as does a cache directory that does not
  // exist. The captured text is dropped, so what is printed on this path is not pinned.
  fs::create_directory(cache.path() / "sub");
  testing::internal::CaptureStderr();
  auto result = clean_cache(cache.str());
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(result);
  EXPECT_FALSE(clean_cache(cache.str() + "/missing"));
}

TEST(DownloadPackageIfNeeded, LocalPathsAndCachedFilesNeedNoNetwork) {
  TempDir cache;
  // A local path comes back unchanged and nothing is written to the cache.
  auto local =
      download_package_if_needed("d:/repo/foo-1-1.zelkor.zip", cache.str(), false, nullptr);
  ASSERT_TRUE(local);
  EXPECT_EQ(*local, "d:/repo/foo-1-1.zelkor.zip");
  EXPECT_TRUE(fs::is_empty(cache.path()));

  // A cached file is used for any URL with its name; port 1 would refuse a request.
  const std::string cached = cache.touch("foo-1-1.zelkor.zip");
  // Has to exist before the call whose log line it is searched for.
  LogCapture log;
  auto web = download_package_if_needed("http://127.0.0.1:1/x/foo-1-1.zelkor.zip", cache.str(),
                                        false, nullptr);
  ASSERT_TRUE(web) << web.error().message;
  EXPECT_EQ(*web, cache.str() + "/foo-1-1.zelkor.zip");
  EXPECT_NE(log.text().find("info using cached " + cache.str() + "/foo-1-1.zelkor.zip"),
            std::string::npos);

  // The last segment of this URL is "..", which as a file name would point at the parent of the
  // cache.
  auto unsafe = download_package_if_needed("http://127.0.0.1:1/..", cache.str(), false, nullptr);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message, ".. not a valid package filename");
}

TEST(MirrorUrls, OtherWebAddressesOfTheSameFileInOrder) {
  const std::vector<std::string> offered = {
      "c:/zelkor/cache/foo-1-1.zelkor.zip", "http://a/foo-1-1.zelkor.zip",
      "http://b/foo-2-1.zelkor.zip",        "https://c/x/foo-1-1.zelkor.zip",
      "http://d/foo-1-1.zelkor.zip",        "https://c/x/foo-1-1.zelkor.zip",
  };
  EXPECT_EQ(
      mirror_urls("http://a/foo-1-1.zelkor.zip", offered),
      (std::vector<std::string>{"https://c/x/foo-1-1.zelkor.zip", "http://d/foo-1-1.zelkor.zip"}));
  // A local file is used where it lies: nothing to fall back to.
  EXPECT_TRUE(mirror_urls("c:/zelkor/cache/foo-1-1.zelkor.zip", offered).empty());
  // No other offered address ends in foo-2-1, so a package with a single source has no mirrors.
  EXPECT_TRUE(mirror_urls("http://b/foo-2-1.zelkor.zip", offered).empty());
}

}  // namespace
}  // namespace zelkor
