#include "installed_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "installed_json.h"
#include "paths.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

class InstalledDbTest : public ::testing::Test {
 protected:

  static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir tmp_{"zelkor_db"};
  fs::path dir_ = tmp_.path();
  std::string db_ = (dir_ / "installed.json").string();
};

TEST_F(InstalledDbTest, MissingFileIsEmptyAndEmptyMapSavesAsBraces) {
  auto loaded = get_installed_packages(db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(db_)) << "loading creates nothing";

  ASSERT_TRUE(save_installed_packages({}, db_));
  EXPECT_EQ(read_text(db_), "{}");
  loaded = get_installed_packages(db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(loaded->empty());
}

TEST_F(InstalledDbTest, ExactLayout) {
  struct Case {
    InstalledPackage pkg;
    std::string text;
  };
  const Case cases[] = {
      {{5.0, "1.2.3-4", {{"bin/foo.exe", "0123456789abcdef0123456789abcdef"}}, {{"etc/foo.conf"}}},
       "{\n"
       "  \"foo\": {\n"
       "    \"t\": 5.0,\n"
       "    \"version\": \"1.2.3-4\",\n"
       "    \"md5sums\": {\n"
       "      \"bin/foo.exe\": \"0123456789abcdef0123456789abcdef\"\n"
       "    },\n"
       "    \"backup\": [\n"
       "      \"etc/foo.conf\"\n"
       "    ]\n"
       "  }\n"
       "}"},
      {{std::nullopt, "1", {{"bin", std::nullopt}}, std::vector<std::string>{}},
       "{\n"
       "  \"foo\": {\n"
       "    \"t\": null,\n"
       "    \"version\": \"1\",\n"
       "    \"md5sums\": {\n"
       "      \"bin\": null\n"
       "    },\n"
       "    \"backup\": []\n"
       "  }\n"
       "}"},
      {{1700000000.25, "", {}, std::nullopt},
       "{\n"
       "  \"foo\": {\n"
       "    \"t\": 1700000000.25,\n"
       "    \"version\": \"\",\n"
       "    \"md5sums\": {},\n"
       "    \"backup\": null\n"
       "  }\n"
       "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(save_installed_packages({{"foo", c.pkg}}, db_));
    EXPECT_EQ(read_text(db_), c.text);
  }
}

TEST_F(InstalledDbTest, TimeIsShortestRoundTripText) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> t;
    std::string text;
    std::optional<double> read_back;
  };
  const Case cases[] = {
      {5.0, "5.0", 5.0},
      {0.0, "0.0", 0.0},
      {-1.5, "-1.5", -1.5},
      {1700000000.0, "1700000000.0", 1700000000.0},
      {1700000000.123456, "1700000000.123456", 1700000000.123456},
      {0.1, "0.1", 0.1},
      {1e15, "1000000000000000.0", 1e15},
      {1e20, "1e+20", 1e20},
      {1.5e-7, "1.5e-07", 1.5e-7},
      {std::nullopt, "null", std::nullopt},
      {kNan, "null", std::nullopt},
      {-kInf, "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    InstalledPackage pkg;
    pkg.t = c.t;
    ASSERT_TRUE(save_installed_packages({{"p", pkg}}, db_));
    EXPECT_NE(read_text(db_).find("\"t\": " + c.text + ",\n"), std::string::npos) << read_text(db_);
    auto loaded = get_installed_packages(db_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->at("p").t, c.read_back);
  }
}

TEST_F(InstalledDbTest, RoundTrip) {
  InstalledMap map;
  map["foo"] = {1700000000.5,
                "1.2.3-4",
                {{"bin", std::nullopt},
                 {"bin/foo.exe", "0123456789abcdef0123456789abcdef"},
                 {"share/f\xC3\xB6\xC3\xB6/\xE6\x97\xA5\xE6\x9C\xAC.txt",
                  "ffffffffffffffffffffffffffffffff"}},
                std::vector<std::string>{"etc/foo.conf", "etc/\xF0\x9F\x98\x80.ini"}};
  map["no-time"] = {std::nullopt, "2", {}, std::nullopt};
  map["empty-backup"] = {0.0, "3-1", {{"x", std::nullopt}}, std::vector<std::string>{}};
  // Every character JSON needs escaped, a few it does not, and bytes that are not UTF-8, which
  // pass through both ways unchanged.
  map["quote\"back\\slash/"] = {
      1.0,
      "1",
      {{std::string("ctl\x01\x1f\b\f\n\r\t\x7f end", 15), "v\"\\"}, {"\xFF\xFE", "\xC3"}},
      std::vector<std::string>{"a\"b", "c\\d", std::string("nul\0", 4)}};

  // Enough text to cross the 8 KiB buffers of writer and reader many times, strings longer
  // than a buffer included, with escapes on both sides of the boundaries.
  InstalledPackage& big = map["big"];
  big.version = "1";
  for (int i = 0; i < 2000; ++i) {
    big.md5sums.insert_or_assign("dir/file" + std::to_string(i), std::string(32, 'a'));
  }
  big.md5sums.insert_or_assign(std::string(20000, 'x') + "\n" + std::string(9000, '"'),
                               std::nullopt);

  ASSERT_TRUE(save_installed_packages(map, db_));
  const std::string text = read_text(db_);
  EXPECT_NE(text.find(R"("quote\"back\\slash/")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ctl\u0001\u001f\b\f\n\r\t)"
                      "\x7f"
                      R"( end")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("nul\u0000")"), std::string::npos) << text;
  EXPECT_NE(text.find("\xE6\x97\xA5\xE6\x9C\xAC.txt"), std::string::npos) << "UTF-8 unescaped";

  auto loaded = get_installed_packages(db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, map);
  EXPECT_FALSE(fs::exists(db_ + ".tmp"));
}

TEST_F(InstalledDbTest, ReadsOptionalMembersAndIgnoresOthers) {
  write_text(db_, R"({
  "foo": {"version": "1", "md5sums": {"a": null}, "t": 7,
          "extra": {"deep": [1, {"x": null}, [], "s"], "n": true}, "more": [[]], "flag": false},
  "bar": {"md5sums": {}, "t": null, "backup": null, "version": "2", "x": "y"},
  "baz": {"version": "old", "md5sums": {}},
  "baz": {"version": "new", "md5sums": {"p": "1", "p": "2"}, "t": 12345678901234567890}
}
  )");
  auto loaded = get_installed_packages(db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ(loaded->at("foo"), (InstalledPackage{7.0, "1", {{"a", std::nullopt}}, std::nullopt}));
  EXPECT_EQ(loaded->at("bar"), (InstalledPackage{std::nullopt, "2", {}, std::nullopt}));
  // The later of two members of the same name wins, at the top level and in md5sums.
  EXPECT_EQ(loaded->at("baz"), (InstalledPackage{12345678901234567890.0, "new", {{"p", "2"}}, {}}));

  ASSERT_TRUE(save_installed_packages(*loaded, db_));
  const std::string text = read_text(db_);
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  EXPECT_EQ(text.find("deep"), std::string::npos) << text;
  EXPECT_NE(text.find("\"t\": null"), std::string::npos) << text;
}

TEST_F(InstalledDbTest, MalformedFilesFail) {
  struct Case {
    std::string text;
    std::string message;  // the expected message after "<path>: "
  };
  const std::string pkg_start = "{\n  \"foo\": {\n";
  const Case cases[] = {
      {"", "expected a value, found the end of the file at line 1 column 1"},
      {"  \n\n", "expected a value, found the end of the file at line 3 column 1"},
      {"\xEF\xBB\xBF{}", "expected a value at line 1 column 1"},
      {"{} x", "trailing characters after the top-level value at line 1 column 4"},
      {"{}\n{}", "trailing characters after the top-level value at line 2 column 1"},
      {std::string("{}\0 {\"a\": 1}", 12), "trailing characters after the top-level value"},
      {"[]", "expected an object of packages, found an array at line 1 column 2"},
      {"{\"foo\": 1}", "expected a package object, found a number at line 1 column 9"},
      {pkg_start + "    \"version\": 1,\n    \"md5sums\": {}\n  }\n}",
       "expected a string for `version`, found a number at line 3 column 16"},
      {pkg_start + "    \"t\": \"now\", \"version\": \"1\", \"md5sums\": {}}}",
       "expected a number or null for `t`, found a string"},
      {pkg_start + "    \"t\": true, \"version\": \"1\", \"md5sums\": {}}}",
       "expected a number or null for `t`, found a boolean"},
      {pkg_start + "    \"version\": \"1\", \"md5sums\": []}}",
       "expected an object for `md5sums`, found an array"},
      {pkg_start + "    \"version\": \"1\", \"md5sums\": {\"a\": 5}}}",
       "expected a string or null in `md5sums`, found a number"},
      {pkg_start + "    \"version\": \"1\", \"md5sums\": {}, \"backup\": {}}}",
       "expected an array or null for `backup`, found an object"},
      {pkg_start + "    \"version\": \"1\", \"md5sums\": {}, \"backup\": [null]}}",
       "expected a string in `backup`, found null"},
      {pkg_start + "    \"md5sums\": {}\n  }\n}", "missing field `version` at line 4 column 4"},
      {pkg_start + "    \"version\": \"1\"\n  }\n}", "missing field `md5sums` at line 4 column 4"},
      {pkg_start + "    \"version\": \"1\", \"md5sums\": {}, \"version\": \"2\"}}",
       "duplicate field `version`"},
      {pkg_start + "    \"version\": \"1\", \"md5sums\": {}, \"backup\": null, \"backup\": []}}",
       "duplicate field `backup`"},
      {"{\n  \"a\": {\"version\": \"1\", \"md5sums\": {}}\n  \"b\": {}\n}",
       "expected `,` or `}` after an object member at line 3 column 3"},
      {"{\"a\" {}}", "expected `:` after a member name at line 1 column 6"},
      {"{\"a\": {\"version\": \"1\", \"md5sums\": {}}",
       "expected `,` or `}` after an object member"},
      {"{\"a\": {\"t\": NaN, \"version\": \"1\", \"md5sums\": {}}}", "expected a value"},
      {"{\"a\": {\"t\": 1e400, \"version\": \"1\", \"md5sums\": {}}}", "number out of range"},
      {"{\"a\n\": {}}", "invalid escape or control character in a string"},
      {"{\"\\x\": {}}", "invalid escape or control character in a string"},
      {"{\"a\": {\"version\": \"1", "unterminated string"},
      // Positions after many buffers of input.
      {std::string(10000, ' ') + std::string(9000, '\n') + "  []",
       "expected an object of packages, found an array at line 9001 column 4"},
      {std::string(20000, '\n') + "x", "expected a value at line 20001 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    write_text(db_, c.text);
    auto loaded = get_installed_packages(db_);
    ASSERT_FALSE(loaded);
    const std::string& msg = loaded.error().message;
    EXPECT_EQ(msg.rfind(db_ + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

// A rejected string that ends just before, on or just after the end of a read buffer (8191
// bytes) is still placed right, whichever buffer the reader has moved on to.
TEST_F(InstalledDbTest, ErrorPositionAtBufferEnds) {
  const std::string first = "{\"foo\": {\"version\": \"1\", \"md5sums\": {}, \"t\":\n";
  for (int shift = -2; shift <= 2; ++shift) {
    // The closing quote of "now" is the byte at offset 8190 + shift.
    const std::size_t pad = 8190 + shift - first.size() - 4;
    SCOPED_TRACE("closing quote at offset " + std::to_string(8190 + shift));
    write_text(db_, first + std::string(pad, ' ') + "\"now\"}}");
    auto loaded = get_installed_packages(db_);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("expected a number or null for `t`, found a string at "
                                          "line 2 column " +
                                          std::to_string(pad + 6)),
              std::string::npos)
        << loaded.error().message;
  }
}

TEST_F(InstalledDbTest, DirectoryInPlaceOfTheFileFailsToLoad) {
  fs::create_directory(db_);
  auto loaded = get_installed_packages(db_);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find(db_), std::string::npos) << loaded.error().message;
}

TEST_F(InstalledDbTest, FailedSaveKeepsTheOldDatabase) {
  const InstalledMap map = {{"foo", {1.0, "1", {{"a", std::nullopt}}, std::nullopt}}};
  ASSERT_TRUE(save_installed_packages(map, db_));
  const std::string before = read_text(db_);

  // The file cannot be replaced (a directory stands at the path): the old database elsewhere is
  // untouched and no temporary file is left behind.
  InstalledMap bigger = map;
  bigger["bar"] = {2.0, "2", {}, std::nullopt};
  const std::string dir_db = (dir_ / "dir.json").string();
  fs::create_directories(dir_db + "/keep");
  auto saved = save_installed_packages(bigger, dir_db);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("rename("), std::string::npos) << saved.error().message;
  EXPECT_TRUE(fs::exists(dir_db + "/keep"));
  EXPECT_EQ(read_text(db_), before);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }

  // The directory of the database does not exist.
  EXPECT_FALSE(save_installed_packages(map, (dir_ / "missing" / "installed.json").string()));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // A successful save replaces the file and leaves no temporary file.
  ASSERT_TRUE(save_installed_packages(bigger, db_));
  auto loaded = get_installed_packages(db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, bigger);
  EXPECT_FALSE(fs::exists(db_ + ".tmp"));
}

// The writing itself fails once the new file exists (the disk is full): the old database stays
// whole, and the half-written temporary file is gone.
TEST_F(InstalledDbTest, FailedWriteKeepsTheOldDatabaseAndRemovesTheTemporaryFile) {
  InstalledMap map;
  for (int i = 0; i < 100; ++i) {
    map["pkg" + std::to_string(i)] = {1.5, "1.0-1", {{"share/file" + std::to_string(i), "0123"}},
                                      std::nullopt};
  }
  ASSERT_TRUE(save_installed_packages(map, db_));
  const std::string before = read_text(db_);

  // Every write to /dev/full fails with "No space left on device". The temporary file is named
  // after the database, the process and the number of saves the process made before; every
  // such name of the next thousand saves leads there.
  if (!fs::exists("/dev/full")) ZK_NEED_MISSING("no /dev/full to write to");
  const std::string stem = db_ + "." + std::to_string(platform::current_process_id()) + "-";
  constexpr int kNames = 1000;
  for (int i = 0; i < kNames; ++i) {
    fs::create_symlink("/dev/full", stem + std::to_string(i) + ".tmp");
  }
  InstalledMap bigger = map;
  bigger["bar"] = {2.0, "2", {}, std::nullopt};
  auto saved = save_installed_packages(bigger, db_);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("No space left on device"), std::string::npos)
      << saved.error().message;
  EXPECT_EQ(read_text(db_), before);
  // The one name the save used is gone; nothing else was left beside the database.
  int names = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = to_utf8(entry.path());
    if (name == db_) continue;
    EXPECT_TRUE(name.starts_with(stem) && entry.is_symlink()) << name;
    ++names;
  }
  EXPECT_EQ(names, kNames - 1);
  auto loaded = get_installed_packages(db_);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, map);
}

}  // namespace
}  // namespace zelkor

namespace zelkor {
namespace {

// A recorded path that would lead remove or update outside the prefix dir fails the load with
// the file, the package and the path; paths that merely look odd load.
TEST(InstalledDbPaths, PathsOutsideThePrefixDirAreRefused) {
  const test::TempDir temp("zelkor_db_paths");
  const fs::path& dir = temp.path();
  const std::string db = (dir / "installed.json").string();
  const struct {
    const char* path;
    const char* problem;  // nullptr: loads
  } cases[] = {
      {"../../x", "holds a \"..\" component"},
      {"a/../../x", "holds a \"..\" component"},
      {"a\\\\..\\\\x", "holds a \"..\" component"},
      {"..", "holds a \"..\" component"},
      {"/etc/passwd", "is absolute"},
      {"\\\\x", "is absolute"},
      {"c:/x", "holds a drive letter"},
      {"D:x", "holds a drive letter"},
      {"a/b", nullptr},
      {"ab:c/d", nullptr},
      {"..a/b..", nullptr},
      {"./x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::ofstream(db, std::ios::binary)
        << "{\"ok\": {\"version\": \"1\", \"md5sums\": {\"a\": null}},\n \"bad\": {\"version\": "
           "\"1\", \"md5sums\": {\"fine\": null, \""
        << c.path << "\": \"00000000000000000000000000000000\"}}}";
    auto loaded = get_installed_packages(db);
    if (c.problem == nullptr) {
      EXPECT_TRUE(loaded) << loaded.error().message;
      continue;
    }
    ASSERT_FALSE(loaded);
    std::string shown = c.path;
    for (std::size_t at = shown.find("\\\\"); at != std::string::npos;
         at = shown.find("\\\\", at)) {
      shown.erase(at, 1);
      ++at;
    }
    EXPECT_EQ(loaded.error().message.find(db + ": package bad: recorded path " + shown + " " +
                                          c.problem + ": refused"),
              0u)
        << loaded.error().message;
  }
}

// Deep nesting in a member the reader skips fails the load instead of exhausting the stack.
TEST(InstalledDbPaths, DeepNestingIsRefused) {
  const test::TempDir temp("zelkor_db_depth");
  const fs::path& dir = temp.path();
  const std::string db = (dir / "installed.json").string();
  for (const char* open_close : {"[]", "{}"}) {
    SCOPED_TRACE(open_close);
    std::string deep;
    for (int i = 0; i < 50000; ++i) deep += open_close[0] == '[' ? "[" : "{\"k\":";
    deep += "0";
    for (int i = 0; i < 50000; ++i) deep += open_close[1];
    std::ofstream(db, std::ios::binary)
        << "{\"p\": {\"version\": \"1\", \"md5sums\": {}, \"extra\": " << deep << "}}";
    auto loaded = get_installed_packages(db);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("values nested deeper than 64 levels"), std::string::npos)
        << loaded.error().message;
  }
  // Nesting that stays within the limit is skipped as before.
  std::ofstream(db, std::ios::binary)
      << "{\"p\": {\"version\": \"1\", \"md5sums\": {}, \"extra\": [[[[{\"a\": [1]}]]]]}}";
  auto loaded = get_installed_packages(db);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->at("p").version, "1");
}

}  // namespace
}  // namespace zelkor

namespace zelkor {
namespace {

// ---------------------------------------------------------------------------------------------
// The flat md5sums table

std::vector<std::pair<std::string, std::optional<std::string>>> entries_of(const Md5Sums& m) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [path, sum] : m) out.emplace_back(std::string(path), sum.text());
  return out;
}

TEST(Md5Sums, LookupsAndChangesKeepTheOrderOfAdding) {
  const std::string md5_a = "0123456789abcdef0123456789abcdef";
  const std::string md5_b = "ffffffffffffffffffffffffffffffff";
  Md5Sums m{{"dir", std::nullopt}, {"dir/a", md5_a}, {"dir/odd", "not a sum"}};
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m.contains("dir/a"));
  EXPECT_FALSE(m.contains("dir/b"));
  EXPECT_FALSE(m.contains("DIR/A")) << "paths are compared byte for byte";
  EXPECT_FALSE(m.at("dir").has_value());
  EXPECT_TRUE(m.at("dir/a").is_md5());
  EXPECT_EQ(m.at("dir/a").hex(), md5_a);
  EXPECT_FALSE(m.at("dir/odd").is_md5());
  EXPECT_EQ(m.at("dir/odd").hex(), "not a sum");
  EXPECT_EQ(m.find("nowhere"), m.end());

  // A path given again changes its sum in place; emplace leaves a present path alone.
  EXPECT_FALSE(m.insert_or_assign("dir/a", md5_b));
  EXPECT_FALSE(m.emplace("dir/odd", std::nullopt));
  EXPECT_TRUE(m.emplace("dir/new", md5_a));
  EXPECT_EQ(m.at("dir/a").hex(), md5_b);
  EXPECT_EQ(m.at("dir/odd").hex(), "not a sum");
  using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;
  EXPECT_EQ(entries_of(m), (Entries{{"dir", std::nullopt},
                                    {"dir/a", md5_b},
                                    {"dir/odd", "not a sum"},
                                    {"dir/new", md5_a}}));

  EXPECT_EQ(m.erase("dir/a"), 1u);
  EXPECT_EQ(m.erase("dir/a"), 0u);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_TRUE(m.insert_or_assign("dir/a", std::nullopt)) << "an erased path comes back at the end";
  EXPECT_EQ(entries_of(m), (Entries{{"dir", std::nullopt},
                                    {"dir/odd", "not a sum"},
                                    {"dir/new", md5_a},
                                    {"dir/a", std::nullopt}}));

  // Equality looks at paths and sums, not at their order; a sum differs from no sum.
  const Md5Sums same{{"dir/a", std::nullopt}, {"dir/new", md5_a}, {"dir/odd", "not a sum"},
                     {"dir", std::nullopt}};
  EXPECT_EQ(m, same);
  EXPECT_NE(m, (Md5Sums{{"dir/a", md5_a}, {"dir/new", md5_a}, {"dir/odd", "not a sum"},
                        {"dir", std::nullopt}}));
  EXPECT_NE(m, (Md5Sums{{"dir/a", std::nullopt}, {"dir/new", md5_a}, {"dir", std::nullopt}}));
}

// Many entries, erased in a pattern and added again: every probe sequence of the slot table must
// stay whole, and copies must stand on their own.
TEST(Md5Sums, ManyErasesAndCopies) {
  Md5Sums m;
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) {
    paths.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    // Every other sum is text, so that copies have to carry text as well as raw bytes.
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    m.insert_or_assign(paths.back(), i % 2 == 0 ? std::string(hex) : "text " + std::to_string(i));
  }
  for (int i = 0; i < 5000; i += 3) ASSERT_EQ(m.erase(paths[i]), 1u);
  std::optional<Md5Sums> copy = m;
  for (int i = 0; i < 5000; ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_EQ(m.contains(paths[i]), i % 3 != 0);
    ASSERT_EQ(copy->contains(paths[i]), i % 3 != 0);
  }
  // Iteration gives the entries left, in the order they were added.
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    if (i % 3 != 0) expected.push_back(paths[i]);
  }
  std::vector<std::string> seen;
  for (const auto& [path, sum] : *copy) seen.emplace_back(path);
  EXPECT_EQ(seen, expected);

  // The copy keeps its sums when the original changes and goes away.
  const std::string text_sum = "text " + std::to_string(1);
  m = Md5Sums{};
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(copy->at(paths[1]).hex(), text_sum);
  EXPECT_EQ(copy->at(paths[2]).hex(), "00000000000000000000000000000002");
  const Md5Sums second = *copy;
  copy.reset();
  EXPECT_EQ(second.at(paths[1]).hex(), text_sum);
  EXPECT_EQ(second.size(), expected.size());
}

// A sum is kept as 16 bytes exactly when it is 32 lowercase hex digits; anything else stays
// text and comes back unchanged. Every byte value is tried at every place.
TEST(RecordedSum, RawBytesOnlyForLowercaseHexAndTextRoundTrips) {
  const std::string base = "0123456789abcdef0123456789abcdef";
  for (std::size_t at = 0; at < base.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string text = base;
      text[at] = static_cast<char>(c);
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      const auto md5 = RecordedSum::parse_md5(text);
      ASSERT_EQ(md5.has_value(), hex) << "byte " << c << " at " << at;
      Md5Sums m{{"f", text}};
      ASSERT_EQ(m.at("f").is_md5(), hex);
      ASSERT_EQ(m.at("f").hex(), text);
      ASSERT_TRUE(m.at("f") == text);
      if (hex) {
        // The byte is the one its two digits spell, the first digit the high half.
        auto nibble = [](char d) { return d <= '9' ? d - '0' : d - 'a' + 10; };
        const std::size_t pair = at & ~std::size_t{1};
        ASSERT_EQ((*md5)[at / 2], nibble(text[pair]) << 4 | nibble(text[pair + 1]))
            << "byte " << c << " at " << at;
      }
    }
  }
  for (const std::string& text :
       std::vector<std::string>{"", "0123", base + "0", "0123456789ABCDEF0123456789ABCDEF"}) {
    EXPECT_FALSE(RecordedSum::parse_md5(text)) << text;
    const Md5Sums m{{"f", text}};
    EXPECT_EQ(m.at("f").hex(), text);
    EXPECT_FALSE(m.at("f") == base);
  }
  // Sums compare as their texts: raw and text forms of different texts never match.
  const Md5Sums m{
      {"lower", base}, {"upper", "0123456789ABCDEF0123456789ABCDEF"}, {"dir", std::nullopt}};
  EXPECT_FALSE(m.at("lower") == m.at("upper"));
  EXPECT_FALSE(m.at("dir") == std::string_view());
  EXPECT_EQ(m.at("dir").text(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Loading and saving the same bytes

class InstalledDbBytesTest : public ::testing::Test {
 protected:
  static std::string data(const char* name) {
    std::ifstream in(std::string(ZELKOR_SOURCE_DIR) + "/tests/unit/data/installed_db/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& text) { std::ofstream(db_, std::ios::binary) << text; }
  std::string saved() {
    std::ifstream in(out_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test::TempDir tmp_{"zelkor_db_bytes"};
  std::string db_ = (tmp_.path() / "installed.json").string();
  std::string out_ = (tmp_.path() / "saved.json").string();
};

// varied_saved.json is what the previous writer (with node-based maps) wrote for the content of
// varied_input.json: odd time forms, escapes, \u escapes, textual sums, duplicate members, extra
// members and every kind of empty value. Loaded and saved, both files give those bytes again.
TEST_F(InstalledDbBytesTest, LoadAndSaveGiveTheBytesOfThePreviousWriter) {
  const std::string expected = data("varied_saved.json");
  ASSERT_FALSE(expected.empty());
  for (const char* input : {"varied_input.json", "varied_saved.json"}) {
    SCOPED_TRACE(input);
    write(data(input));
    auto loaded = get_installed_packages(db_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(save_installed_packages(*loaded, out_));
    EXPECT_EQ(saved(), expected);
  }
}

// A file in the written layout goes through the fast reader and comes back byte for byte,
// strings longer than its buffer included.
TEST_F(InstalledDbBytesTest, WrittenFilesRoundTripThroughTheFastReader) {
  InstalledMap map;
  for (int p = 0; p < 50; ++p) {
    InstalledPackage& pkg = map["pkg-" + std::to_string(p)];
    pkg.t = 1700000000.0 + p * 0.3;
    pkg.version = "1." + std::to_string(p);
    for (int e = 0; e < 400; ++e) {
      char hex[33];
      std::snprintf(hex, sizeof hex, "%08x%08x%08x%08x", p, e, p * e, p + e);
      if (e % 9 == 0) {
        pkg.md5sums.insert_or_assign("p" + std::to_string(p) + "/d" + std::to_string(e),
                                     std::nullopt);
      } else {
        pkg.md5sums.insert_or_assign("p" + std::to_string(p) + "/f\"\\" + std::to_string(e), hex);
      }
    }
    if (p % 3 == 0) pkg.backup = std::vector<std::string>{"p/etc", "p/b\\ack"};
  }
  map["long"] = {std::nullopt, std::string(200000, 'v'), {{std::string(150000, 'p'), "x"}}, {}};
  ASSERT_TRUE(save_installed_packages(map, db_));
  std::string written;
  {
    std::ifstream in(db_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    written = s.str();
  }
  platform::FilePtr f(std::fopen(db_.c_str(), "rb"));
  ASSERT_TRUE(f);
  auto fast = installed_json::read_fast(f.get(), fs::file_size(db_));
  ASSERT_TRUE(fast) << "the fast reader takes what the writer writes";
  EXPECT_EQ(*fast, map);
  ASSERT_TRUE(save_installed_packages(*fast, out_));
  EXPECT_EQ(saved(), written);
}

// The fast reader either declines a file or reads the very map the general one reads.
TEST_F(InstalledDbBytesTest, FastReaderAgreesWithTheGeneralOrDeclines) {
  const struct {
    std::string text;
    bool fast;  // whether the fast reader takes it
  } cases[] = {
      {"{}", true},
      {" \r\n\t{ } \n", true},
      {R"({"a": {"t": 5, "version": "1", "md5sums": {}, "backup": null}})", true},
      {R"({"a": {"version": "1", "md5sums": {"x": null, "x": "s"}},)"
       R"( "a": {"version": "2", "md5sums": {}}})",
       true},
      {R"({"a": {"t": 0.10000000000000000555111512312578, "version": "1", "md5sums": {}}})", true},
      {R"({"a": {"t": 12345678901234567890123, "version": "1", "md5sums": {}}})", true},
      {R"({"a": {"t": 1700000000.5, "version": "a\/b\n\"",)"
       R"( "md5sums": {"p\\q": "0123456789abcdef0123456789abcdef"}, "backup": ["\t"]}})",
       true},
      {R"({"a": {"t": -0, "version": "1", "md5sums": {}}})", false},
      {R"({"a": {"t": 1e5, "version": "1", "md5sums": {}}})", false},
      {R"({"a": {"t": 01, "version": "1", "md5sums": {}}})", false},
      {R"({"a": {"version": "\u00e9", "md5sums": {}}})", false},
      {R"({"a": {"version": "1", "md5sums": {}, "x": 1}})", false},
      {R"({"a": {"version": "1", "md5sums": {"../x": null}}})", false},
      {R"({"a": {"version": "1"}})", false},
      {R"({"a": {"version": "1", "md5sums": {}, "version": "2"}})", false},
      {R"({"a": {"version": "1", "md5sums": {}}} x)", false},
      {"\xEF\xBB\xBF{}", false},
      {"", false},
      {std::string("{}\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    platform::FilePtr f(std::fopen(db_.c_str(), "rb"));
    ASSERT_TRUE(f);
    auto fast = installed_json::read_fast(f.get(), fs::file_size(db_));
    platform::FilePtr g(std::fopen(db_.c_str(), "rb"));
    auto general = installed_json::read_general(g.get(), db_);
    EXPECT_EQ(fast.has_value(), c.fast);
    if (!fast) continue;
    ASSERT_TRUE(general) << general.error().message;
    EXPECT_EQ(*fast, *general);
    for (const auto& [name, pkg] : *fast) {
      const auto& other = general->at(name);
      ASSERT_EQ(pkg.t.has_value(), other.t.has_value());
      if (pkg.t) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*pkg.t), std::bit_cast<std::uint64_t>(*other.t));
      }
    }
  }
}

// A table past the size the builder gathers in its own storage is written straight into the
// table: both readers give the same entries in the order of the file, a path met again (before
// and after that size) keeps its first place with the later sum, and a save gives the bytes of
// a table made by hand.
TEST_F(InstalledDbBytesTest, HugeTableIsBuiltInPlaceWithTheLaterSumOfARepeatedPath) {
  const std::size_t count = Md5SumsBuilder::kDirectEntries + 1000;
  std::string text = "{\n  \"big\": {\n    \"t\": 1.5,\n    \"version\": \"1\",\n    \"md5sums\": {\n";
  Md5Sums expected;
  auto add = [&](const std::string& path, std::optional<std::string> sum) {
    text += "      \"" + path + "\": " + (sum ? "\"" + *sum + "\"" : "null") + ",\n";
    expected.insert_or_assign(path, sum ? std::optional<std::string_view>(*sum) : std::nullopt);
  };
  for (std::size_t e = 0; e < count; ++e) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032zx", e);
    if (e % 1000 == 7) {
      add("big/d" + std::to_string(e), std::nullopt);
    } else if (e % 5000 == 3) {
      add("big/t" + std::to_string(e), "not a sum " + std::to_string(e));
    } else {
      add("big/f" + std::to_string(e), hex);
    }
    if (e == 10) add("big/f1", "again before");
    if (e == count - 10) add("big/f2", "again after");
    if (e == count - 5) add("big/f" + std::to_string(count - 100), std::nullopt);
  }
  text.resize(text.size() - 2);
  text += "\n    },\n    \"backup\": null\n  }\n}";
  write(text);
  InstalledMap hand;
  hand["big"] = {1.5, "1", expected, std::nullopt};
  ASSERT_TRUE(save_installed_packages(hand, out_));
  const std::string hand_saved = saved();

  platform::FilePtr f(std::fopen(db_.c_str(), "rb"));
  ASSERT_TRUE(f);
  auto fast = installed_json::read_fast(f.get(), fs::file_size(db_));
  platform::FilePtr g(std::fopen(db_.c_str(), "rb"));
  auto general = installed_json::read_general(g.get(), db_);
  ASSERT_TRUE(fast);
  ASSERT_TRUE(general) << general.error().message;
  for (const InstalledMap* read : {&*fast, &*general}) {
    const Md5Sums& sums = read->at("big").md5sums;
    EXPECT_EQ(sums.size(), count);
    EXPECT_EQ(sums, expected);
    EXPECT_TRUE(sums.at("big/f1") == "again before");
    EXPECT_TRUE(sums.at("big/f2") == "again after");
    EXPECT_FALSE(sums.at("big/f" + std::to_string(count - 100)));
    EXPECT_TRUE(std::equal(sums.begin(), sums.end(), expected.begin(), expected.end(),
                           [](const Md5Entry& a, const Md5Entry& b) {
                             return a.first == b.first && a.second == b.second;
                           }));
    ASSERT_TRUE(save_installed_packages(*read, out_));
    EXPECT_EQ(saved(), hand_saved);
    Md5Sums copy = sums;
    EXPECT_EQ(copy.size(), count);
    EXPECT_EQ(copy.erase("big/f2"), 1u);
    EXPECT_FALSE(copy.contains("big/f2"));
  }
}

// A large file is read in pieces at the same time. Joined, they give the map of the whole file:
// a package named in two pieces keeps the place of the first and the record of the later one.
// Where the mark the pieces are split at stands inside packages, the pieces fail and the file is
// still read whole, to the same map.
TEST_F(InstalledDbBytesTest, PiecesOfALargeFileJoinToTheMapOfTheWhole) {
  InstalledMap map;
  map["dup"] = {1.0, "first", {{"dup/a", std::nullopt}}, std::nullopt};
  for (int p = 0; p < 260; ++p) {
    InstalledPackage& pkg = map["pkg-" + std::to_string(p)];
    pkg.t = 1700000000.25;
    pkg.version = std::to_string(p);
    for (int e = 0; e < 1000; ++e) {
      char hex[33];
      std::snprintf(hex, sizeof hex, "%016x%016x", p, e);
      pkg.md5sums.insert_or_assign("pkg" + std::to_string(p) + "/file" + std::to_string(e), hex);
    }
  }
  ASSERT_TRUE(save_installed_packages(map, db_));
  std::string text;
  {
    std::ifstream in(db_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  ASSERT_GT(text.size(), 12u << 20) << "large enough for several pieces";
  // The later record of "dup", at the very end.
  text.insert(text.size() - 2,
              ",\n  \"dup\": {\n    \"t\": 2.0,\n    \"version\": \"later\",\n"
              "    \"md5sums\": {},\n    \"backup\": null\n  }");
  map["dup"] = {2.0, "later", {}, std::nullopt};
  const std::string decoy = [&] {
    // "},\n  \"" between md5sums and backup, where no package begins.
    std::string t = text;
    const std::string from = "\n    },\n    \"backup\"";
    for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at)) {
      t.replace(at, from.size(), "},\n  \"backup\"");
    }
    return t;
  }();

  const std::pair<const std::string*, bool> inputs[] = {{&text, true}, {&decoy, false}};
  for (const auto& [input, pieces_read] : inputs) {
    SCOPED_TRACE(pieces_read ? "written layout" : "decoy marks");
    write(*input);
    platform::FilePtr f(std::fopen(db_.c_str(), "rb"));
    ASSERT_TRUE(f);
    auto fast = installed_json::read_fast(f.get(), fs::file_size(db_));
    EXPECT_EQ(fast.has_value(), pieces_read);
    auto loaded = get_installed_packages(db_);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, map);
    EXPECT_EQ(loaded->begin()->first, "dup");
    EXPECT_EQ(loaded->begin()->second.version, "later");
    if (fast) {
      EXPECT_EQ(*fast, map);
    }
  }
}

}  // namespace
}  // namespace zelkor
