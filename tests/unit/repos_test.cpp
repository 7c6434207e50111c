/*
 * Checks the path from repository entries to the package files they offer, one stage per test.
 * Links are pulled out of an HTML page or files out of a directory tree, a repository list is
 * parsed into entries with options, and the listings are merged per package name so that a version
 * can be chosen. Pure text stages run through tables of cases; the others build real directories
 * that vanish with the test. Order runs through the whole file: document order for links,
 * repository order for packages, which also settles ties between equal versions.
 */
#include "repos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "files.h"
#include "paths.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using test::TempDir;

using test::LogCapture;

// Tags and attribute names match in any case, but the package suffix only in lower case, and it
// must end the attribute value: `?x=1` after it drops the link, as does a space inside the value.
// Links come back as written, so `%41` stays undecoded, a full URL stays full and a repeated link
// appears twice.
TEST(FindPackageLinks, PatternCasesInDocumentOrder) {
  const struct {
    const char* page;
    Strings links;
  } cases[] = {
      {R"(<a href="a-1-1.zelkor.zip">a</a><a href='b-1-1.zelkor.zip'>b</a>)"
       R"(<a href=c-1-1.zelkor.zip>c</a>)",
       {"a-1-1.zelkor.zip", "b-1-1.zelkor.zip", "c-1-1.zelkor.zip"}},
      {R"(<a href = "spaced-1-1.zelkor.zip">)", {"spaced-1-1.zelkor.zip"}},
      {R"(<A HREF="caps-1-1.zelkor.zip">)", {"caps-1-1.zelkor.zip"}},
      {R"(<a href="q-1-1.zelkor.zip?x=1">)", {}},
      {R"(<a href="has space-1-1.zelkor.zip">)", {}},
      {R"(<a href="FOO-1-1.ZELKOR.ZIP">)", {}},
      {R"(<a href="http://other/full-1-1.zelkor.zip">)", {"http://other/full-1-1.zelkor.zip"}},
      {R"(<a href="d-1-1.zelkor.zip">x</a><a href="d-1-1.zelkor.zip">x</a>)",
       {"d-1-1.zelkor.zip", "d-1-1.zelkor.zip"}},
      {R"(<a href="%41-1-1.zelkor.zip">)", {"%41-1-1.zelkor.zip"}},
      {"<a href=\"caf\xC3\xA9-1-1.zelkor.zip\">", {"caf\xC3\xA9-1-1.zelkor.zip"}},
      {"no links at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto links = find_package_links(c.page);
    ASSERT_TRUE(links) << links.error().message;
    EXPECT_EQ(*links, c.links);
  }
  // The bad byte sits in the link's text, after a perfectly good href, so the page is refused as a
  // whole instead of yielding the links before the damage.
  auto bad = find_package_links("<a href=\"x-1-1.zelkor.zip\">\xFF</a>");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("not valid UTF-8"), std::string::npos);
}

// Numbers compare as numbers, so 1.10 beats 1.9. The dash weighs no more than a dot: 1.2-3 beats
// 1.2.1-1, as 3 beats 1 in the third place. Versions that compare equal, such as 1.01-1 and 1.1-1,
// leave the first URL in the list as the winner, which is how a cache listed first is preferred
// over a remote copy.
TEST(VersionChoice, NewestAndExact) {
  const std::string r = "http://r/";
  const struct {
    Strings urls;
    std::optional<std::string> max;
  } cases[] = {
      {{}, std::nullopt},
      {{r + "foo-1.0-1.zelkor.zip"}, r + "foo-1.0-1.zelkor.zip"},
      {{"c:/zelkor/cache/foo-1.0-1.zelkor.zip", r + "foo-1.0-1.zelkor.zip"},
       "c:/zelkor/cache/foo-1.0-1.zelkor.zip"},
      {{r + "foo-1.9-1.zelkor.zip", r + "foo-1.10-1.zelkor.zip"}, r + "foo-1.10-1.zelkor.zip"},
      {{r + "foo-1.2.1-1.zelkor.zip", r + "foo-1.2-3.zelkor.zip"}, r + "foo-1.2-3.zelkor.zip"},
      {{r + "foo-1.01-1.zelkor.zip", r + "foo-1.1-1.zelkor.zip"}, r + "foo-1.01-1.zelkor.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.urls.empty() ? "" : c.urls.back());
    EXPECT_EQ(get_max_version_url(c.urls), c.max);
  }
  // The exact lookup compares the version as text. 1.01-1 and 1.1-1 tie in the table above, yet
  // each finds only its own file here, and 1.1 without the part after the dash finds nothing.
  const Strings urls = {r + "foo-1.01-1.zelkor.zip", r + "foo-1.1-1.zelkor.zip"};
  EXPECT_EQ(get_specific_version_url(urls, "1.1-1"), r + "foo-1.1-1.zelkor.zip");
  EXPECT_EQ(get_specific_version_url(urls, "1.01-1"), r + "foo-1.01-1.zelkor.zip");
  EXPECT_EQ(get_specific_version_url(urls, "1.1"), std::nullopt);
  EXPECT_EQ(get_specific_version_url({}, "1.1-1"), std::nullopt);
}

TEST(DirectoryListing, WalksEveryDepthAndKeepsPackageFiles) {
  TempDir dir;
  const std::string top = dir.touch("top-1-1.zelkor.zip");
  const std::string deep = dir.touch("a/b/c/deep-2-1.zelkor.zip");
  dir.touch("a/FOO-1-1.ZELKOR.ZIP");
  dir.touch("a/partial-1-1.zelkor.zip_");
  dir.touch("a/readme.txt");
  fs::create_directories(dir.path() / "dir.zelkor.zip");  // a directory is never listed

  auto urls = get_repo_listing(dir.str(), false, nullptr);
  ASSERT_TRUE(urls) << urls.error().message;
  // The order of a directory walk is unspecified, so the result is sorted before comparing. Both
  // paths share the temporary directory as prefix, hence `a/b/c/...` comes before `top-...`.
  Strings sorted = *urls;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (Strings{deep, top}));

  // An entry that names one package file lists exactly that file.
  auto one = get_repo_listing(to_utf8(dir.path() / "a/b/c/deep-2-1.zelkor.zip"), false, nullptr);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, Strings{deep});
}

TEST(DirectoryListing, LinksBelowTheEntryAreListedNotFollowed) {
  TempDir outside, repo;
  outside.touch("hidden-1-1.zelkor.zip");
  const std::string target = outside.touch("target-1-1.zelkor.zip");
  std::error_code ec;
  // The link carries a package suffix although it points to a directory. It is expected in the
  // listing, whereas a real directory of such a name is left out.
  fs::create_directory_symlink(outside.path(), repo.path() / "linked-dir.zelkor.zip", ec);
  // Creating symbolic links can need a privilege or a file system that supports them, so a failure
  // of the first one skips the test.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_directory_symlink(outside.path(), repo.path() / "linked-dir", ec);
  fs::create_symlink(target, repo.path() / "link-1-1.zelkor.zip", ec);

  auto urls = get_repo_listing(repo.str(), false, nullptr);
  ASSERT_TRUE(urls) << urls.error().message;
  Strings sorted = *urls;
  std::sort(sorted.begin(), sorted.end());
  // Neither `hidden-1-1` nor `target-1-1` may turn up, which shows that the walk did not descend
  // into `linked-dir`. A link to a file is listed under its own path, not that of its target.
  EXPECT_EQ(sorted, (Strings{as_unix_path(repo.path() / "link-1-1.zelkor.zip"),
                             as_unix_path(repo.path() / "linked-dir.zelkor.zip")}));

  // The entry itself may be a link to a directory: it is followed.
  auto through = get_repo_listing(to_utf8(repo.path() / "linked-dir"), false, nullptr);
  ASSERT_TRUE(through) << through.error().message;
  // The two files are `hidden-1-1` and `target-1-1`, both directly in the linked directory.
  EXPECT_EQ(through->size(), 2u);
}

TEST(DirectoryListing, MissingEntryFails) {
  TempDir dir;
  // Both entries must give an error and not an empty list, since an existing but empty directory
  // is a valid repository with nothing in it.
  for (const std::string& entry : Strings{dir.str() + "/missing", "HTTP://example.com/x"}) {
    SCOPED_TRACE(entry);
    auto urls = get_repo_listing(entry, false, nullptr);
    EXPECT_FALSE(urls);
  }
}

// Keeps the order of `entries`, which the tests below rely on because earlier repositories take
// precedence.
std::vector<Repository> plain(const Strings& entries) {
  std::vector<Repository> repos;
  for (const std::string& entry : entries) repos.push_back(plain_repository(entry));
  return repos;
}

// An entry may contain spaces, so options are recognised only at the end of the line. `d:/my
// optional things` is all path because `things` follows, and `d:/optional` has no white space
// before the word. Repeating `optional` is harmless, and several `minisign=` keys are collected in
// the order written.
TEST(ParseRepoList, EntriesOptionsAndErrors) {
  struct Case {
    const char* text;
    const char* entry;
    Strings keys;
    bool optional;
  };
  const Case cases[] = {
      {"http://h/r/", "http://h/r/", {}, false},
      {"  d:/my packages/new  ", "d:/my packages/new", {}, false},
      {"d:/p minisign=RWabc", "d:/p", {"RWabc"}, false},
      {"d:/my optional things", "d:/my optional things", {}, false},
      {"d:/my packages\toptional  minisign=RWa minisign=k.pub", "d:/my packages", {"RWa", "k.pub"}, true},
      {"http://h/ optional", "http://h/", {}, true},
      {"d:/optional", "d:/optional", {}, false},
      {"d:/p optional optional", "d:/p", {}, true},
      {"http://h/ minisign=RWa optional", "http://h/", {"RWa"}, true},
  };
  for (const Case& c : cases) {
    auto repos = parse_repo_list(c.text, "repos.txt");
    ASSERT_TRUE(repos) << c.text << ": " << repos.error().message;
    ASSERT_EQ(repos->size(), 1u) << c.text;
    EXPECT_EQ(repos->at(0).entry, c.entry) << c.text;
    EXPECT_EQ(repos->at(0).minisign, c.keys) << c.text;
    EXPECT_EQ(repos->at(0).optional, c.optional) << c.text;
    EXPECT_EQ(repos->at(0).where, "repos.txt:1") << c.text;
  }

  auto two = parse_repo_list("# comment\n\n  a\r\nb optional\n", "r.txt");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->at(0).entry, "a");
  EXPECT_EQ(two->at(1).where, "r.txt:4");

  // One bad line fails the whole list, even after a good one, and the message names its line. Once
  // `minisign=` has begun the options, an unknown word such as `yes` is an error and no longer
  // part of the path.
  const std::pair<const char*, const char*> bad[] = {
      {"a\nd:/p minisign=", "r.txt:2: minisign= needs a public key or the path of a key file"},
      {"d:/p minisign=RWa yes", "r.txt:1: yes is not an option of a repository (minisign=KEY, optional)"},
  };
  for (const auto& [text, message] : bad) {
    auto repos = parse_repo_list(text, "r.txt");
    ASSERT_FALSE(repos) << text;
    EXPECT_EQ(repos.error().message, message);
  }
}

TEST(GetAvailablePackages, RepositoryOrderValidNamesAndOffline) {
  TempDir cache, repo;
  const std::string cached = cache.touch("foo-1.0-1.zelkor.zip");
  const std::string other = repo.touch("sub/foo-1.0-1.zelkor.zip");
  const std::string bar = repo.touch("bar-2-1.zelkor.zip");
  // Has the suffix but no version, so it is left out with a warning and does not fail the listing.
  repo.touch("foo.zelkor.zip");
  // Port 1 refuses connections: the listing would fail if it were not skipped.
  const auto repos = plain({cache.str(), "http://127.0.0.1:1/repo", repo.str()});

  LogCapture log;
  // Captures of stderr cannot be nested in GoogleTest: each must be fetched before the next one
  // starts.
  testing::internal::CaptureStderr();
  auto available = get_available_packages(repos, true, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(available) << available.error().message;
  EXPECT_EQ(available->size(), 2u);
  // Both files are version 1.0-1; the cached one leads because its repository does, and so it also
  // wins the choice of the newest version below.
  EXPECT_EQ(available->at("foo"), (Strings{cached, other}));
  EXPECT_EQ(available->at("bar"), Strings{bar});
  EXPECT_EQ(get_max_version_url(available->at("foo")), cached);
  EXPECT_NE(log.text().find("warning foo.zelkor.zip not a valid package filename"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(err, "\n");

  // The same repositories without the offline flag: the refused connection now fails the whole
  // call, although both directories can still be listed.
  testing::internal::CaptureStderr();
  auto online = get_available_packages(repos, false, false);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(online);
}

TEST(ListAvailable, SortedNamesOrOneLinePerFile) {
  TempDir cache, repo;
  const std::string cached = cache.touch("foo-1.0-1.zelkor.zip");
  repo.touch("foo-1.0-1.zelkor.zip");
  repo.touch("foo-2.0-1.zelkor.zip");
  repo.touch("Zed-1-1.zelkor.zip");
  repo.touch("bar-1-1.zelkor.zip");
  const auto repos = plain({cache.str(), repo.str()});
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  testing::internal::CaptureStderr();
  auto all = list_available({}, repos, false, false);
  auto foo = list_available({"foo", "bar"}, repos, false, false);
  auto missing = list_available({"bar", "foo-1.0"}, repos, false, false);
  TempDir empty;
  auto none = list_available({}, plain({empty.str()}), false, false);
  testing::internal::GetCapturedStderr();

  ASSERT_TRUE(all);
  // Without names, each package appears once with an empty second field. The order is by byte, so
  // the capital in `Zed` puts it before `bar`.
  EXPECT_EQ(*all, (Pairs{{"Zed", ""}, {"bar", ""}, {"foo", ""}}));
  ASSERT_TRUE(foo);
  // The order of the files within the repository is the walk's; compare the repository order.
  ASSERT_EQ(foo->size(), 4u);
  // Results follow the names as requested, so `bar` is last although it sorts first. Within `foo`
  // the cache's file leads, and the two from the second repository may come in either order, so
  // they are not checked singly.
  EXPECT_EQ((*foo)[0], (std::pair<std::string, std::string>{"foo", "1.0-1"}));
  EXPECT_EQ((*foo)[3], (std::pair<std::string, std::string>{"bar", "1-1"}));
  ASSERT_FALSE(missing);
  // One unknown name fails the request although `bar` is available. `foo-1.0` is taken as a whole
  // name and not as `foo` with a version.
  EXPECT_EQ(missing.error().message, "package foo-1.0 not available");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace zelkor
