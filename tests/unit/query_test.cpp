/*
 * Checks the read-only questions asked about packages: who owns a path, what is newer, what is
 * offered, what a package holds. Most tests build small installed and offered maps in memory, call
 * the query, then compare both the returned values and the text or JSON printed from them. Tests
 * that need sizes or checksums add a temporary prefix directory with real files. A recurring rule
 * is that one bad item in a request fails the whole request, with an exact message.
 */
#include "query.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installed_db.h"
#include "paths.h"
#include "platform/platform.h"
#include "test_support.h"
#include "verify.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

using Owners = std::vector<std::pair<std::string, std::string>>;

// The time and the backup list stay unset, so a test that needs them assigns them afterwards.
InstalledPackage record(const std::string& version, Md5Sums sums) {
  InstalledPackage p;
  p.version = version;
  p.md5sums = std::move(sums);
  return p;
}

// Both packages record "share", which gives that path two owners. An entry without a sum is not
// counted as a file: foo has 2 files and 1 directory, while bar has 0 files although it lists
// share/bar.txt.
InstalledMap two_packages() {
  InstalledMap m;
  m["foo"] = record("1.0-1", {{"share", std::nullopt},
                              {"share/foo.txt", "0123456789abcdef0123456789abcdef"},
                              {"foo.exe", "0123456789abcdef0123456789abcdef"}});
  m["bar"] = record("2.0-3", {{"share", std::nullopt}, {"share/bar.txt", std::nullopt}});
  return m;
}

// The check is EXPECT and not ASSERT because ASSERT returns without a value, which does not
// compile in a function that returns a document.
rapidjson::Document parse(const std::string& text) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  EXPECT_FALSE(doc.HasParseError()) << text;
  return doc;
}

TEST(OwnerCandidates, RecordedFormsOfOnePath) {
  // The prefix is a relative path, as on Linux in the tests: "p" below the current directory.
  struct Case {
    std::string path;
    std::vector<std::string> expected;
  };
  // The path as typed comes first, then its normalized form read from the current directory, then
  // read from the prefix dir; a reading that leaves the prefix is dropped. "p/a/b" gives "a/b" for
  // the first reading and "p/a/b" for the second, which means p/p/a/b on disk. Duplicates stay, as
  // "a/b" shows.
  const std::vector<Case> cases = {
      {"a/b", {"a/b", "a/b"}},  // relative to the prefix dir
      {"a//b/./c/", {"a//b/./c/", "a/b/c"}},
      {"a/../b", {"a/../b", "b"}},
      {"p/a/b", {"p/a/b", "a/b", "p/a/b"}},  // below the prefix dir from the current directory
      {"./p/x/../a", {"./p/x/../a", "a", "p/a"}},
      {"../a", {"../a"}},  // nothing below the prefix dir
      {"a/../../b", {"a/../../b"}},
      {".", {"."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(owner_candidates(c.path, "p"), c.expected);
  }
}

TEST(OwnerCandidates, AbsolutePathBelowThePrefix) {
  const std::string prefix = to_utf8(fs::current_path() / "p");
  const std::string path = to_utf8(fs::current_path() / "p" / "a" / "b");
  // The prefix carries a trailing "/" here, which must not change the result. An absolute path has
  // one reading below the prefix, hence two candidates and not three.
  const auto candidates = owner_candidates(path, prefix + "/");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[1], "a/b");
  // The prefix dir itself is not below itself.
  EXPECT_EQ(owner_candidates(prefix, prefix).size(), 1u);
}

TEST(FindOwners, EveryPackageRecordingThePathByName) {
  const InstalledMap m = two_packages();
  // With "." as prefix, the current directory and the prefix dir are the same place. Answers keep
  // the order of the request, while the owners within one answer are in name order. A path nobody
  // owns is an answer with no owners, not an error.
  auto answers = find_owners({"share", "share/foo.txt", "./share/bar.txt", "nothing"}, m, ".");
  ASSERT_TRUE(answers) << answers.error().message;
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0].owners, (Owners{{"bar", "2.0-3"}, {"foo", "1.0-1"}}));
  EXPECT_EQ((*answers)[1].owners, (Owners{{"foo", "1.0-1"}}));
  EXPECT_EQ((*answers)[2].relative, "share/bar.txt");
  EXPECT_EQ((*answers)[2].owners, (Owners{{"bar", "2.0-3"}}));
  EXPECT_TRUE((*answers)[3].owners.empty());
  EXPECT_EQ((*answers)[3].relative, "nothing");

  std::ostringstream out;
  print_owners(*answers, out);
  // The printed path is the one typed, "./share/bar.txt", although the lookup matched
  // "share/bar.txt". A path with two owners takes two lines.
  EXPECT_EQ(out.str(),
            "share: bar-2.0-3\nshare: foo-1.0-1\nshare/foo.txt: foo-1.0-1\n"
            "./share/bar.txt: bar-2.0-3\nnothing: not owned\n");
}

TEST(FindOwners, PathOutsideThePrefixFailsTheWholeAnswer) {
  // "share" alone would have been answered; the second path leaves "p" under either reading, and
  // no partial answer is returned.
  auto answers = find_owners({"share", "../x"}, two_packages(), "p");
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().message, "path ../x is not below the prefix dir p");
}

// The files of foo are out of order on purpose, 1.10-1 is offered twice, and 1.9-1 would beat
// 1.10-1 if versions were compared as text. The two eq files differ in spelling but order as
// equal.
AvailableMap offers() {
  return {
      {"foo",
       {"r/foo-1.9-1.zelkor.zip", "c/foo-1.10-1.zelkor.zip", "r/foo-1.10-1.zelkor.zip",
        "r/foo-1.0-1.zelkor.zip"}},
      {"bar", {"r/bar-2.0-3.zelkor.zip"}},
      {"eq", {"r/eq-1.01-1.zelkor.zip", "r/eq-1.1-1.zelkor.zip"}},
      {"Baz", {"r/Baz-0.1-1.zelkor.zip"}},
  };
}

TEST(FindUpdates, OnlyNewerByVersionOrderInNameOrder) {
  InstalledMap m;
  m["foo"] = record("1.9-1", {});  // 1.10-1 is newer
  m["bar"] = record("2.0-3", {});  // current
  m["eq"] = record("1.1-1", {});   // 1.01-1 orders equal
  m["old"] = record("1.0-1", {});  // not offered
  m["Baz"] = record("0.2-1", {});  // offered older
  m["aaa"] = record("0.0-1", {});  // a prefix of the offered key
  AvailableMap a = offers();
  a["aaa"] = {"r/aaa-0.0.1-1.zelkor.zip"};
  const auto updates = find_updates(m, a);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].name, "aaa");
  EXPECT_EQ(updates[1].name, "foo");
  EXPECT_EQ(updates[1].newest, "1.10-1");
  EXPECT_EQ(updates[1].url, "c/foo-1.10-1.zelkor.zip");  // the first of equal files
  std::ostringstream out;
  print_updates(updates, out);
  EXPECT_EQ(out.str(), "aaa 0.0-1 -> 0.0.1-1\nfoo 1.9-1 -> 1.10-1\n");
}

// Names come back in byte order, so "Baz" stands before "bar". The text is taken literally: "("
// would be a broken pattern, and "\E" would end a quoted section in a Perl-style regular
// expression.
TEST(SearchAvailable, ContainsTheTextInAnyCase) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"", {"Baz", "bar", "eq", "foo"}},
      {"BA", {"Baz", "bar"}},
      {"o", {"foo"}},
      {"f.o", {}},  // not a pattern
      {"(", {}},
      {"\\E", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto hits = search_available(c.text, offers());
    ASSERT_TRUE(hits) << hits.error().message;
    std::vector<std::string> names;
    for (const auto& h : *hits) names.push_back(h.name);
    EXPECT_EQ(names, c.names);
  }
  // A lone 0xff byte is not valid UTF-8, and that is an error rather than an empty list of hits.
  EXPECT_FALSE(search_available("\xff", offers()));
}

// Gives each test its own prefix directory in which share/foo.txt exists with 2000 bytes and
// foo.exe does not. The content does not match the sum that two_packages() records, which the
// check test relies on. root_ must stay declared after tmp_, since its initializer reads tmp_ and
// members are initialized in declaration order.
class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "share");
    std::ofstream(root_ / "share" / "foo.txt", std::ios::binary) << std::string(2000, 'x');
    prefix_ = to_utf8(root_);
  }
  test::TempDir tmp_{"zelkor_query"};
  fs::path root_ = tmp_.path();
  std::string prefix_;
};

TEST_F(InfoTest, InstalledAndOfferedFacts) {
  InstalledMap m = two_packages();
  m["foo"].t = 1700000000.5;
  m["foo"].backup = std::vector<std::string>{"share/foo.txt", "foo.exe"};
  auto infos = get_package_infos({"foo", "bar", "Baz", "eq-1.1-1"}, m, offers(), prefix_);
  ASSERT_TRUE(infos) << infos.error().message;
  ASSERT_EQ(infos->size(), 4u);
  const PackageInfo& foo = (*infos)[0];
  ASSERT_TRUE(foo.installed);
  EXPECT_EQ(foo.installed->files, 2u);
  EXPECT_EQ(foo.installed->directories, 1u);
  // A missing file still counts among the 2 files but adds nothing to the size.
  EXPECT_EQ(foo.installed->size, 2000u);  // foo.exe is missing
  // Four offered files shrink to three versions, oldest first, because the two files of 1.10-1
  // share one entry.
  EXPECT_EQ(foo.offered, (std::vector<std::string>{"1.0-1", "1.9-1", "1.10-1"}));
  EXPECT_EQ(foo.newest_url, "c/foo-1.10-1.zelkor.zip");
  EXPECT_EQ((*infos)[1].installed->files, 0u);
  EXPECT_FALSE((*infos)[2].installed);
  // A version narrows the offers to the text asked for; 1.01-1 orders equal but differs.
  EXPECT_EQ((*infos)[3].offered, (std::vector<std::string>{"1.1-1"}));

  std::ostringstream out;
  print_package_infos(*infos, out);
  const std::string text = out.str();
  // The expected time goes through format_local_time, as a fixed text would hold in one time zone
  // only.
  EXPECT_NE(text.find("foo\n  version:     1.0-1\n  installed:   " +
                      *format_local_time(1700000000.5) + "\n  files:       2\n"),
            std::string::npos)
      << text;
  // 2000 / 1024 is 1.953, shown as 1.95. Further backup paths are aligned below the first.
  EXPECT_NE(text.find("  size:        1.95 KiB (2000 bytes)\n  backup:      share/foo.txt\n"
                      "               foo.exe\n  offered:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n\nBaz (not installed)\n  offered:     0.1-1\n"), std::string::npos)
      << text;
}

TEST_F(InfoTest, SizeOfALargePackageCountsEveryFileOnce) {
  // More files than one share of the work pool takes: the sizes are added up in several tasks.
  InstalledMap m;
  Md5Sums sums;
  std::uint64_t expected = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string rel = "share/f" + std::to_string(i);
    sums.emplace(rel, "0123456789abcdef0123456789abcdef");
    // Ten files exist, with sizes 7, 1007, up to 9007, together 45070 bytes; the other 9990 are
    // missing and add 0. As the sizes all differ, a file skipped or added twice changes the total.
    if (i % 1000 == 7) {
      std::ofstream(root_ / to_path(rel), std::ios::binary) << std::string(i, 'y');
      expected += static_cast<std::uint64_t>(i);
    }
  }
  m["big"] = record("1-1", std::move(sums));
  auto infos = get_package_infos({"big"}, m, {}, prefix_);
  ASSERT_TRUE(infos) << infos.error().message;
  EXPECT_EQ((*infos)[0].installed->files, 10000u);
  EXPECT_EQ((*infos)[0].installed->size, expected);
}

TEST_F(InfoTest, FailsAsInstallDoes) {
  const InstalledMap m = two_packages();
  struct Case {
    std::string spec, message;
  };
  // The message depends on how far the lookup gets: a known name with an unknown version reports
  // the full spec, an unknown name reports the name alone, so "nosuch-1-1" loses its version. The
  // valid "foo" ahead of it does not save the request.
  const std::vector<Case> cases = {
      {"nosuch", "unable to find url for package nosuch"},
      {"", "unable to find url for package "},
      {"foo-9-1", "package foo-9-1 not available"},
      {"Baz-9-1", "package Baz-9-1 not available"},
      {"nosuch-1-1", "unable to find url for package nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto infos = get_package_infos({"foo", c.spec}, m, offers(), prefix_);
    ASSERT_FALSE(infos);
    EXPECT_EQ(infos.error().message, c.message);
  }
}

TEST(FormatLocalTime, RangeOfTheCLibrary) {
  EXPECT_TRUE(format_local_time(0.0));
  EXPECT_EQ(format_local_time(1700000000.999)->size(), 19u);
  EXPECT_FALSE(format_local_time(-1.0));
  EXPECT_FALSE(format_local_time(1e300));
  // NaN compares false with every bound, so a range check that merely rejects "too small" and "too
  // large" would let it through.
  EXPECT_FALSE(format_local_time(std::nan("")));
}

// An empty version accepts whatever is installed; otherwise the text must match exactly, so "1.0"
// and "1.0-1 " with a trailing space both fail. For an unknown name the message repeats the shown
// text: "baz-1", not "baz-1-1".
TEST(FindInstalled, NameThenExactVersion) {
  const InstalledMap m = two_packages();
  const struct {
    const char* name;
    const char* version;
    const char* shown;
    const char* error;  // nullptr: found
  } cases[] = {
      {"foo", "", "foo", nullptr},
      {"foo", "1.0-1", "foo", nullptr},
      {"foo", "1.0", "foo", "package foo-1.0 not installed"},
      {"foo", "1.0-1 ", "foo", "package foo-1.0-1  not installed"},
      {"FOO", "", "FOO", "package FOO not installed"},
      {"baz", "1", "baz-1", "package baz-1 not installed"},
      {"", "", "", "package  not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version);
    auto found = find_installed(m, c.name, c.version, c.shown);
    if (c.error == nullptr) {
      ASSERT_TRUE(found) << found.error().message;
      // The result points at the map's own element, so it must not outlive the map.
      EXPECT_EQ(*found, &m.at(c.name));
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message, c.error);
    }
  }
}

TEST(GetPackageFiles, FailsAsRemoveDoes) {
  const InstalledMap m = two_packages();
  auto files = get_package_files({"bar", "foo-1.0-1"}, m);
  ASSERT_TRUE(files);
  std::ostringstream out;
  print_package_files(*files, out);
  std::string expected;
  for (const char* name : {"bar", "foo"}) {
    // Directories are listed like files and nothing is merged between packages, so "share" appears
    // twice.
    for (const auto& entry : m.at(name).md5sums) expected += std::string(entry.first) + "\n";
  }
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(get_package_files({"foo-2-1"}, m).error().message, "package foo-2-1 not installed");
  EXPECT_EQ(get_package_files({""}, m).error().message, "package  not installed");
}

TEST(Json, DocumentsParseAndCarryTheFields) {
  InstalledMap m = two_packages();
  m["foo"].t = 5.0;
  std::ostringstream out;
  ASSERT_TRUE(write_installed_list_json(m, out));
  auto doc = parse(out.str());
  ASSERT_TRUE(doc.IsArray());
  ASSERT_EQ(doc.Size(), 2u);
  EXPECT_STREQ(doc[0]["name"].GetString(), "bar");
  // bar has no recorded time; the field is still written, as null.
  EXPECT_TRUE(doc[0]["t"].IsNull());
  EXPECT_EQ(doc[1]["t"].GetDouble(), 5.0);
  EXPECT_EQ(out.str().back(), '\n');

  auto files = get_package_files({"foo"}, m);
  out.str("");
  ASSERT_TRUE(write_files_json(*files, out));
  doc = parse(out.str());
  const auto& entries = doc[0]["entries"];
  ASSERT_EQ(entries.Size(), 3u);
  for (const auto& e : entries.GetArray()) {
    const auto& sum = m["foo"].md5sums.at(e["path"].GetString());
    EXPECT_EQ(e["md5"].IsNull(), !sum.has_value());
  }
}

TEST(Json, TextThatIsNotUtf8GetsReplacementCharacters) {
  std::ostringstream out;
  // The literal is split because "\xffb" would be read as one hex escape that swallows the "b".
  ASSERT_TRUE(write_untracked_json({"a\xff"
                                    "b",
                                    "\xc3\xa9"},
                                   out));
  const auto doc = parse(out.str());
  // The bad byte becomes U+FFFD, three bytes in UTF-8, and its neighbours survive; the valid
  // two-byte character below passes unchanged.
  EXPECT_EQ(std::string(doc[0]["path"].GetString()),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(std::string(doc[1]["path"].GetString()), "\xc3\xa9");
}

TEST(Json, LargeDocumentIsWrittenWhole) {
  InstalledMap m;
  Md5Sums sums;
  for (int i = 0; i < 20000; ++i) sums.emplace("d/f" + std::to_string(i), std::nullopt);
  m["big"] = record("1-1", std::move(sums));
  auto files = get_package_files({"big"}, m);
  std::ostringstream out;
  ASSERT_TRUE(write_files_json(*files, out));
  // A piece lost from the output would either break the parse or lower the count.
  EXPECT_EQ(parse(out.str())[0]["entries"].Size(), 20000u);
}

TEST(Json, FailingStreamIsAnError) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  // Even an empty result has to be written, so a stream that is already bad must be reported.
  EXPECT_FALSE(write_search_json({}, out));
}

TEST_F(InfoTest, CheckJsonWritesProblemsAndStillFails) {
  InstalledMap m = two_packages();
  std::ostringstream out;
  // Problems found are written as JSON and also returned as an error with their count, so the
  // caller still fails. foo.exe comes first because "foo.exe" sorts before "share/foo.txt"; the
  // directory "share" exists and raises no problem.
  auto checked = check_packages_json({"foo"}, m, prefix_, out);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "error count: 2");  // foo.exe missing, foo.txt differs
  const auto doc = parse(out.str());
  ASSERT_EQ(doc.Size(), 2u);
  EXPECT_STREQ(doc[0]["problem"].GetString(), "does not exist");
  EXPECT_EQ(std::string(doc[0]["path"].GetString()), prefix_ + "/foo.exe");
  EXPECT_STREQ(doc[1]["problem"].GetString(), "checksum difference");

  out.str("");
  EXPECT_FALSE(check_packages_json({"nosuch"}, m, prefix_, out));
  // An unknown package fails before any output, so the stream does not even hold an empty array.
  EXPECT_EQ(out.str(), "");
}

TEST_F(InfoTest, UntrackedJsonWritesNothingWhenAWalkFails) {
  InstalledMap m = two_packages();
  std::ostringstream out;
  ASSERT_TRUE(show_untracked_json({"share"}, m, prefix_, out));
  const auto doc = parse(out.str());
  ASSERT_EQ(doc.Size(), 0u);  // share/foo.txt is recorded
  out.str("");
  // The walk of "share" succeeds, yet nothing of it may reach the stream once "missing" fails; a
  // reader thus never gets half a document.
  EXPECT_FALSE(show_untracked_json({"share", "missing"}, m, prefix_, out));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zelkor
