#include "verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "installed_db.h"
#include "paths.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHelloMd5 = "b1946ac92492d2347c6235b4d2611184";  // "hello\n"
constexpr const char* kWorldMd5 = "591785b794601e212b260e25925636fd";  // "world\n"

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { prefix_ = to_utf8(root_); }

  void write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / to_path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) { fs::create_directories(root_ / to_path(rel)); }

  test::TempDir tmp_{"zelkor_verify"};
  fs::path root_ = tmp_.path();
  std::string prefix_;
};

// A package "foo" 1.0-1 with a directory, two plain files and one backup-listed file, all as
// delivered.
InstalledPackage make_foo() {
  InstalledPackage pkg;
  pkg.version = "1.0-1";
  pkg.md5sums = {{"bin", std::nullopt},
                 {"bin/a.txt", kHelloMd5},
                 {"bin/b.txt", kWorldMd5},
                 {"etc", std::nullopt},
                 {"etc/foo.conf", kHelloMd5}};
  pkg.backup = std::vector<std::string>{"etc/foo.conf"};
  return pkg;
}

class CheckTest : public VerifyTest {
 protected:
  void install_foo() {
    write("bin/a.txt", "hello\n");
    write("bin/b.txt", "world\n");
    write("etc/foo.conf", "hello\n");
  }
};

TEST_F(CheckTest, IntactPackageReportsNothing) {
  install_foo();
  std::ostringstream out;
  EXPECT_EQ(check_package("foo", make_foo(), prefix_, out), 0u);
  EXPECT_EQ(out.str(), "");

  InstalledMap installed{{"foo", make_foo()}};
  std::ostringstream out2;
  EXPECT_TRUE(check_packages({"foo", "foo-1.0-1"}, installed, prefix_, out2).has_value());
  EXPECT_EQ(out2.str(), "");
}

TEST_F(CheckTest, ReportsMissingAndChangedEntries) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& root);
    std::string expected;  // problem lines, with {P} standing for the prefix dir
  };
  const Case cases[] = {
      {"changed plain file", [](const fs::path& r) { std::ofstream(r / "bin/a.txt") << "x"; },
       "foo: checksum difference: {P}/bin/a.txt\n"},
      {"missing plain file", [](const fs::path& r) { fs::remove(r / "bin/b.txt"); },
       "foo: does not exist: {P}/bin/b.txt\n"},
      {"changed backup-listed file is the user's",
       [](const fs::path& r) { std::ofstream(r / "etc/foo.conf") << "mine"; }, ""},
      // What an update leaves when the user changed a backup-listed file: the user's file
      // under the plain name, the new version beside it.
      {"user's file beside a .zelkor_new",
       [](const fs::path& r) {
         std::ofstream(r / "etc/foo.conf") << "mine";
         std::ofstream(r / "etc/foo.conf.zelkor_new") << "hello\n";
       },
       ""},
      {"missing backup-listed file", [](const fs::path& r) { fs::remove(r / "etc/foo.conf"); },
       "foo: does not exist: {P}/etc/foo.conf\n"},
      {"missing directory and everything in it",
       [](const fs::path& r) { fs::remove_all(r / "bin"); },
       "foo: does not exist: {P}/bin\n"
       "foo: does not exist: {P}/bin/a.txt\n"
       "foo: does not exist: {P}/bin/b.txt\n"},
      {"directory replaced by a file is no checksum difference",
       [](const fs::path& r) {
         fs::remove_all(r / "etc");
         std::ofstream(r / "etc") << "not a dir";
       },
       "foo: does not exist: {P}/etc/foo.conf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    install_foo();
    c.damage(root_);

    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find("{P}")) != std::string::npos;) {
      expected.replace(at, 3, prefix_);
    }
    const auto lines =
        static_cast<std::uint32_t>(std::count(expected.begin(), expected.end(), '\n'));
    std::ostringstream out;
    EXPECT_EQ(check_package("foo", make_foo(), prefix_, out), lines);
    EXPECT_EQ(out.str(), expected);
  }
}

// The files are hashed in parallel, yet the problems come in path order, as a walk in that
// order finds them.
TEST_F(CheckTest, ManyEntriesReportInPathOrder) {
  InstalledPackage pkg;
  pkg.version = "1.0-1";
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) {
    std::string name = "d" + std::to_string(i % 9);
    name += "/f" + std::to_string(i);
    names.push_back(name);
    pkg.md5sums.emplace(name, kHelloMd5);
    if (i % 7 == 0) continue;  // missing
    write(name, i % 5 == 0 ? "world\n" : "hello\n");
  }
  for (int d = 0; d < 9; ++d) pkg.md5sums.emplace("d" + std::to_string(d), std::nullopt);
  pkg.md5sums.emplace("gone", std::nullopt);
  names.push_back("gone");
  std::sort(names.begin(), names.end());
  std::string expected;
  std::uint32_t count = 0;
  for (const auto& name : names) {
    if (name == "gone") {
      expected += "foo: does not exist: " + prefix_ + "/gone\n";
      ++count;
      continue;
    }
    const int i = std::stoi(name.substr(name.find("/f") + 2));
    if (i % 7 == 0) {
      expected += "foo: does not exist: " + prefix_ + "/" + name + "\n";
      ++count;
    } else if (i % 5 == 0) {
      expected += "foo: checksum difference: " + prefix_ + "/" + name + "\n";
      ++count;
    }
  }
  std::ostringstream out;
  EXPECT_EQ(check_package("foo", pkg, prefix_, out), count);
  EXPECT_EQ(out.str(), expected);
}

TEST_F(CheckTest, UnreadableFileIsNotReported) {
  install_foo();
  fs::permissions(root_ / "bin/a.txt", fs::perms::none);
  std::ifstream probe(root_ / "bin/a.txt");
  if (probe.is_open()) GTEST_SKIP() << "permissions do not keep this user from reading";
  std::ostringstream out;
  EXPECT_EQ(check_package("foo", make_foo(), prefix_, out), 0u);
  EXPECT_EQ(out.str(), "");
  fs::permissions(root_ / "bin/a.txt", fs::perms::owner_all);
}

TEST_F(CheckTest, SpecificationsAreValidatedBeforeAnythingIsChecked) {
  // foo is damaged, so checking it would print; a bad specification after it must fail first.
  write("bin/a.txt", "x");
  InstalledMap installed{{"foo", make_foo()}};
  const struct {
    std::vector<std::string> specs;
    std::string message;
  } cases[] = {
      {{"foo", "bar"}, "bar not installed"},
      {{"foo", "foo-2.0-1"}, "foo not installed"},  // bare name, also for a wrong version
      {{"foo", "foo-1.0"}, "foo not installed"},    // the version must match as text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::ostringstream out;
    const auto result = check_packages(c.specs, installed, prefix_, out);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(CheckTest, CountsProblemsOverAllPackagesLabelledAsTyped) {
  install_foo();
  std::ofstream(root_ / "bin/a.txt") << "x";
  fs::remove(root_ / "etc/foo.conf");

  InstalledPackage bar;
  bar.version = "2.1-3";
  bar.md5sums = {{"share", std::nullopt}, {"share/bar.txt", kWorldMd5}};
  InstalledMap installed{{"foo", make_foo()}, {"bar", bar}};

  std::ostringstream out;
  const auto result = check_packages({"foo-1.0-1", "bar"}, installed, prefix_, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "error count: 4");
  EXPECT_EQ(out.str(), "foo-1.0-1: checksum difference: " + prefix_ + "/bin/a.txt\n" +
                           "foo-1.0-1: does not exist: " + prefix_ + "/etc/foo.conf\n" +
                           "bar: does not exist: " + prefix_ + "/share\n" +
                           "bar: does not exist: " + prefix_ + "/share/bar.txt\n");
}

TEST_F(CheckTest, EmptyPackageAndEmptyListSucceed) {
  InstalledMap installed{{"empty", InstalledPackage{std::nullopt, "1-1", {}, std::nullopt}}};
  std::ostringstream out;
  EXPECT_TRUE(check_packages({"empty"}, installed, prefix_, out).has_value());
  EXPECT_TRUE(check_packages({}, installed, prefix_, out).has_value());
  EXPECT_EQ(out.str(), "");
}

TEST(GenFnToPackageNameMapping, MapsEveryRecordedPathToItsPackage) {
  InstalledPackage bar;
  bar.version = "1-1";
  bar.md5sums = {{"bin", std::nullopt}, {"share", std::nullopt}, {"share/bar.txt", kWorldMd5}};
  const auto mapping = gen_fn_to_package_name_mapping({{"foo", make_foo()}, {"bar", bar}});
  EXPECT_EQ(mapping.size(), 7u);  // "bin" once, whichever package it is given to
  EXPECT_EQ(mapping.at("bin/a.txt"), "foo");
  EXPECT_EQ(mapping.at("etc"), "foo");
  EXPECT_EQ(mapping.at("share/bar.txt"), "bar");
  EXPECT_EQ(mapping.at("share"), "bar");
  EXPECT_TRUE(mapping.at("bin") == "foo" || mapping.at("bin") == "bar");
}

class UntrackedTest : public VerifyTest {
 protected:
  void SetUp() override {
    VerifyTest::SetUp();
    InstalledPackage foo;
    foo.version = "1.0-1";
    foo.md5sums = {
        {"bin", std::nullopt},       {"bin/foo.exe", kHelloMd5},       {"share", std::nullopt},
        {"share/foo", std::nullopt}, {"share/foo/doc.txt", kHelloMd5}, {"readme.txt", kWorldMd5}};
    installed_ = {{"foo", foo}};
    write("bin/foo.exe", "hello\n");
    write("share/foo/doc.txt", "hello\n");
    write("readme.txt", "world\n");
  }

  std::string run(const std::vector<std::string>& paths) {
    std::ostringstream out;
    const auto result = show_untracked(paths, installed_, prefix_, out);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return out.str();
  }

  InstalledMap installed_;
};

TEST_F(UntrackedTest, NothingUntrackedPrintsNothing) {
  EXPECT_EQ(run({}), "");
  EXPECT_EQ(run({"bin", "share", "readme.txt"}), "");
}

TEST_F(UntrackedTest, ReportsUnrecordedEntriesBelowRecordedDirectories) {
  write("bin/extra.dll", "x");
  write("share/foo/local/notes.txt", "x");  // a new directory with a file
  write("share/foo/doc.txt.zelkor_new", "x");
  write("elsewhere/x.txt", "x");  // not below any first-level entry: never walked without args
  std::vector<std::string> lines;
  std::istringstream out(run({}));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // The walk paths come in order, and within one the directories before the files; the files
  // of one directory come in the order the file system lists them.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "unknown: bin/extra.dll");
  EXPECT_EQ(lines[1], "unknown: share/foo/local");
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines[2], "unknown: share/foo/doc.txt.zelkor_new");
  EXPECT_EQ(lines[3], "unknown: share/foo/local/notes.txt");
}

TEST_F(UntrackedTest, WalkPathItselfIsNeverReported) {
  write("other/a/b.txt", "x");
  EXPECT_EQ(run({"other"}), "unknown: other/a\nunknown: other/a/b.txt\n");
  EXPECT_EQ(run({"other/a"}), "unknown: other/a/b.txt\n");
}

TEST_F(UntrackedTest, PathsMatchOnlyAsTypedInRecordedForm) {
  // A trailing "/" makes every reported path differ from the recorded ones.
  EXPECT_EQ(run({"bin/"}), "unknown: bin//foo.exe\n");
  // A recorded top-level file has nothing below it.
  EXPECT_EQ(run({"readme.txt"}), "");
}

// Names compare byte for byte: a file whose name differs from a recorded one only in letter case
// is another file (on a file system that tells them apart) and is reported.
TEST_F(UntrackedTest, LetterCaseCounts) {
  InstalledPackage& foo = installed_.at("foo");
  foo.md5sums.insert_or_assign("share/foo/readme.txt", kWorldMd5);
  write("share/foo/readme.txt", "world\n");
  write("share/foo/README.TXT", "world\n");
  write("bin/FOO.exe", "hello\n");
  write("share/Foo/doc.txt", "hello\n");
  std::vector<std::string> lines;
  std::istringstream out(run({}));
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"unknown: bin/FOO.exe", "unknown: share/Foo",
                                             "unknown: share/Foo/doc.txt",
                                             "unknown: share/foo/README.TXT"}));
  // A walk path given in another case names nothing recorded.
  EXPECT_EQ(run({"share/Foo"}), "unknown: share/Foo/doc.txt\n");
}

TEST_F(UntrackedTest, NoPackagesNoArgumentsWalksNothing) {
  std::ostringstream out;
  EXPECT_TRUE(show_untracked({}, {}, prefix_, out).has_value());
  EXPECT_EQ(out.str(), "");
}

TEST_F(UntrackedTest, MissingWalkPathFailsAfterEarlierOutput) {
  write("bin/extra.dll", "x");
  std::ostringstream out;
  const auto result = show_untracked({"bin", "nowhere", "share"}, installed_, prefix_, out);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(out.str(), "unknown: bin/extra.dll\n");

  // Without arguments, a recorded first-level directory that was deleted fails the same way.
  fs::remove_all(root_ / "share");
  std::ostringstream out2;
  EXPECT_FALSE(show_untracked({}, installed_, prefix_, out2).has_value());
}

}  // namespace
}  // namespace zelkor
