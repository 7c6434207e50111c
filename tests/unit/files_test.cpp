// The file-system helpers on real temporary directories.

#include "files.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "paths.h"
#include "platform/platform.h"
#include "test_support.h"
#include "unzip.h"
#include "work_pool.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

class FsHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::string path(const std::string& rel) const { return to_utf8(root_ / to_path(rel)); }
  void write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / to_path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(to_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> logged() const { return sink_->last_formatted(); }

  test::TempDir tmp_{"zelkor_fs"};
  fs::path root_ = tmp_.path();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(AsUnixPath, Table) {
  const struct {
    fs::path path;
    const char* expected;
  } cases[] = {
      {to_path("a/b/c.txt"), "a/b/c.txt"},
      {to_path("a/./b/../c"), "a/./b/../c"},
      {to_path("a//b/"), "a/b"},
      {to_path("x"), "x"},
      {to_path(""), ""},
      {to_path("\xC3\xA9t\xC3\xA9/f"), "\xC3\xA9t\xC3\xA9/f"},
#ifdef _WIN32
      {to_path("a\\b"), "a/b"},
      // One rendering of a path, however it was spelled.
      {to_path("c:/zelkor/cache/foo-1.0-1.zelkor.zip"), "c:/zelkor/cache/foo-1.0-1.zelkor.zip"},
      {to_path("c:\\zelkor"), "c:/zelkor"},
      {to_path("C:\\zelkor\\cache\\"), "C:/zelkor/cache"},
      {to_path("c:/"), "c:/"},
      {to_path("d:packages"), "d:packages"},
      {to_path("\\zelkor"), "/zelkor"},
#else
      // On POSIX "\" is an ordinary character of a name.
      {to_path("a\\b"), "a\\b"},
      // The root stays "/": a "\\" would make the text name a different, relative path.
      {to_path("/zelkor/cache/foo.zip"), "/zelkor/cache/foo.zip"},
      {to_path("/"), "/"},
      // Bytes that are not UTF-8 become the replacement character.
      {fs::path("a/b\xFFz"), "a/b\xEF\xBF\xBDz"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(as_unix_path(c.path), c.expected);
  }
}

TEST_F(FsHelpersTest, ReadLines) {
  const struct {
    const char* label;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"unix line ends", "  bin/a b.txt \t\n\n# comment\nlast/path", {"bin/a b.txt", "last/path"}},
      {"windows line ends",
       "  bin/a b.txt \t\r\n\r\n# comment\r\nlast/path",
       {"bin/a b.txt", "last/path"}},
      {"hash after text and indented comment",
       "a # not a comment\n   # comment\n",
       {"a # not a comment"}},
      {"unicode spaces trimmed", "\xC2\xA0\xE3\x80\x80x\xE2\x80\x83\n", {"x"}},
      {"empty file", "", {}},
      {"only blanks", " \n\t\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write("lines.txt", c.text);
    auto lines = read_lines(path("lines.txt"));
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(*lines, c.lines);
  }

  EXPECT_FALSE(read_lines(path("missing.txt")));
  write("latin1.txt", "caf\xE9\n");
  auto bad = read_lines(path("latin1.txt"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("not valid UTF-8"), std::string::npos);
}

TEST_F(FsHelpersTest, TryDeleteOfMissingFileOrDirectory) {
  EXPECT_TRUE(try_delete(path("missing")));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(logged().empty());

  fs::create_directory(root_ / "dir");
  auto r = try_delete(path("dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a file: " + path("dir"));
  EXPECT_TRUE(fs::is_directory(root_ / "dir"));
}

// delete_file does what try_delete does, with one unlink where that works: an empty directory
// is an error too (not removed as a directory), and nothing there is success.
TEST_F(FsHelpersTest, DeleteFileIsTryDeleteInOneCall) {
  write("x", "content");
  ASSERT_TRUE(delete_file(path("x")));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(delete_file(path("missing")));
  EXPECT_TRUE(names().empty());

  fs::create_directory(root_ / "dir");
  auto r = delete_file(path("dir"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a file: " + path("dir"));
  EXPECT_EQ(names(), std::vector<std::string>{"dir"});
  EXPECT_TRUE(logged().empty());
}

TEST_F(FsHelpersTest, TryDeleteRemovesADeletableLeftoverFirst) {
  write("x", "new");
  write("x.zelkor_delete", "old leftover");
  ASSERT_TRUE(try_delete(path("x")));
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(logged().empty());
}

// A leftover that cannot be deleted (here a directory that is not empty) makes the side name
// one "_delete" longer, with a warning.
TEST_F(FsHelpersTest, TryDeleteStepsPastALeftoverThatCannotBeDeleted) {
  write("x", "new");
  write("x.zelkor_delete/keep", "stuck");
  ASSERT_TRUE(try_delete(path("x")));
  EXPECT_EQ(names(), std::vector<std::string>{"x.zelkor_delete"});
  const auto log = logged();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("failed to remove file: " + path("x.zelkor_delete") + " - error: "),
            std::string::npos)
      << log[0];
}

TEST_F(FsHelpersTest, Md5Sums) {
  const struct {
    const char* label;
    std::string content;
    const char* md5;
  } cases[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"a million a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write("f", c.content);
    auto sum = get_md5_sum(path("f"));
    ASSERT_TRUE(sum) << sum.error().message;
    EXPECT_EQ(*sum, c.md5);
  }
  // Several 1 MiB chunks give the digest of the whole.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += std::to_string(i) + ",";
  write("big", big);
  platform::Md5 whole;
  whole.update(big.data(), big.size());
  EXPECT_EQ(get_md5_sum(path("big")).value(), md5_hex(whole.finish()));

  EXPECT_FALSE(get_md5_sum(path("missing")));
}

TEST_F(FsHelpersTest, Sha256Sums) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, sha] : cases) {
    write("f", content);
    auto sum = get_sha256_sum(path("f"));
    ASSERT_TRUE(sum) << sum.error().message;
    EXPECT_EQ(*sum, sha) << content.size();
  }
  EXPECT_FALSE(get_sha256_sum(path("missing")));
}

TEST_F(FsHelpersTest, RecursiveListing) {
  auto empty = get_recursive_listing(to_utf8(root_));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->dirs.empty());
  EXPECT_TRUE(empty->files.empty());

  write("a/b.txt", "x");
  write("a/c/d.txt", "y");
  write("top.txt", "z");
  fs::create_directory(root_ / "e");
  auto listing = get_recursive_listing(to_utf8(root_));
  ASSERT_TRUE(listing) << listing.error().message;
  auto dirs = listing->dirs;
  auto files = listing->files;
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"a", "a/c", "e"}));
  EXPECT_EQ(files, (std::vector<std::string>{"a/b.txt", "a/c/d.txt", "top.txt"}));
  // Depth first: a directory comes before what is in it.
  const auto& d = listing->dirs;
  EXPECT_LT(std::find(d.begin(), d.end(), "a"), std::find(d.begin(), d.end(), "a/c"));
  // The top-level entry to skip goes with everything below it.
  auto without_a = get_recursive_listing(to_utf8(root_), "a");
  ASSERT_TRUE(without_a) << without_a.error().message;
  EXPECT_EQ(without_a->dirs, (std::vector<std::string>{"e"}));
  EXPECT_EQ(without_a->files, (std::vector<std::string>{"top.txt"}));

  // A link to a directory is listed as an entry of its own and not walked into.
  std::error_code ec;
  fs::create_directory_symlink(root_ / "a", root_ / "link", ec);
  if (!ec) {
    listing = get_recursive_listing(to_utf8(root_));
    ASSERT_TRUE(listing);
    EXPECT_EQ(std::count(listing->files.begin(), listing->files.end(), "link"), 1);
    EXPECT_EQ(listing->dirs.size(), 3u);
    EXPECT_EQ(listing->files.size(), 4u);
  }

  EXPECT_FALSE(get_recursive_listing(path("missing")));
}

TEST_F(FsHelpersTest, IsEmptyDir) {
  fs::create_directory(root_ / "d");
  EXPECT_EQ(is_empty_dir(path("d")).value(), true);
  write("d/f", "");
  EXPECT_EQ(is_empty_dir(path("d")).value(), false);
  fs::create_directory(root_ / "d2");
  fs::create_directory(root_ / "d2" / "sub");
  EXPECT_EQ(is_empty_dir(path("d2")).value(), false);
  EXPECT_FALSE(is_empty_dir(path("missing")));
}

class ProbePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            (std::string("zelkor_probe_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(const std::string& name) const { return to_utf8(root_ / name); }
  fs::path root_;
};

TEST_F(ProbePathsTest, KindsOfPaths) {
  std::ofstream(root_ / "file", std::ios::binary) << "hello\n";
  fs::create_directories(root_ / "dir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const struct {
    const char* name;
    bool want_md5;
    Links links;
    bool exists;
    const char* md5;  // nullptr: no sum asked; "": the sum fails
  } cases[] = {
      {"file", true, Links::kFollowed, true, "b1946ac92492d2347c6235b4d2611184"},
      {"file", false, Links::kFollowed, true, nullptr},
      {"missing", true, Links::kFollowed, false, ""},
      {"missing", false, Links::kAsEntries, false, nullptr},
      {"dir", false, Links::kFollowed, true, nullptr},
      {"dangling", false, Links::kFollowed, false, nullptr},
      {"dangling", false, Links::kAsEntries, true, nullptr},
      {"dangling", true, Links::kAsEntries, true, ""},
  };
  std::vector<PathProbe> probes;
  for (const auto& c : cases) probes.push_back({path(c.name), c.want_md5, c.links});
  WorkPool pool(3);
  std::atomic<int> done{0};
  const auto found = probe_paths(probes, pool, [&] { ++done; });
  ASSERT_EQ(found.size(), std::size(cases));
  EXPECT_EQ(done.load(), static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + (c.want_md5 ? " with sum" : ""));
    EXPECT_EQ(found[i].exists, c.exists);
    if (c.md5 == nullptr) {
      EXPECT_FALSE(found[i].md5.has_value());
    } else if (*c.md5 == '\0') {
      ASSERT_TRUE(found[i].md5.has_value());
      EXPECT_FALSE(found[i].md5->has_value());
    } else {
      ASSERT_TRUE(found[i].md5.has_value() && found[i].md5->has_value());
      EXPECT_EQ(**found[i].md5, c.md5);
    }
  }
}

// Results stay in the order of the probes however the workers share them.
TEST_F(ProbePathsTest, ManyFilesInOrder) {
  std::vector<PathProbe> probes;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string content(static_cast<std::size_t>(i) * 97, static_cast<char>('a' + i % 26));
    std::ofstream(root_ / std::to_string(i), std::ios::binary) << content;
    platform::Md5 md5;
    md5.update(content.data(), content.size());
    expected.push_back(md5_hex(md5.finish()));
    probes.push_back({path(std::to_string(i)), true, Links::kAsEntries});
  }
  WorkPool pool(4);
  const auto found = probe_paths(probes, pool);
  ASSERT_EQ(found.size(), probes.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    ASSERT_TRUE(found[i].md5 && found[i].md5->has_value()) << i;
    EXPECT_EQ(**found[i].md5, expected[i]) << i;
  }
}

// An exception (of the callback here, of memory running out in earnest) ends the shared pass;
// every path it left is still probed, on one thread as on many.
TEST_F(ProbePathsTest, AnExceptionLeavesNoPathUnprobed) {
  std::vector<PathProbe> probes;
  for (int i = 0; i < 200; ++i) {
    std::ofstream(root_ / std::to_string(i), std::ios::binary) << "hello\n";
    probes.push_back({path(std::to_string(i)), i % 2 == 0, Links::kAsEntries});
  }
  for (const unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    WorkPool pool(workers);
    std::atomic<int> done{0};
    const auto found = probe_paths(probes, pool, [&] {
      if (++done == 10) throw std::runtime_error("boom");
    });
    ASSERT_EQ(found.size(), probes.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      ASSERT_TRUE(found[i].exists) << i;
      if (i % 2 == 0) {
        ASSERT_TRUE(found[i].md5 && found[i].md5->has_value()) << i;
        EXPECT_EQ(**found[i].md5, "b1946ac92492d2347c6235b4d2611184") << i;
      }
    }
  }
}

}  // namespace
}  // namespace zelkor
