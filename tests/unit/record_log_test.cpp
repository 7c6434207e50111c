// The record log: finished packages appended as changes, replayed onto installed.json when the
// map is loaded, dropped when the map is saved whole.

#include "record_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "paths.h"
#include "test_support.h"

namespace zelkor {
namespace {

InstalledPackage record(const std::string& version, const std::string& file) {
  InstalledPackage r;
  r.t = 1700000000.25;
  r.version = version;
  r.md5sums = {{"dir", std::nullopt}, {file, std::string(32, 'e')}};
  r.backup = std::vector<std::string>{file};
  return r;
}

std::string read(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(to_path(path), std::ios::binary).rdbuf();
  return out.str();
}

class RecordLog : public ::testing::Test {
 protected:
  void SetUp() override {
    InstalledMap map;
    map.insert_or_assign("keep", record("1.0-1", "keep.txt"));
    map.insert_or_assign("foo", record("1.0-1", "foo1.txt"));
    map.insert_or_assign("gone", record("1.0-1", "gone.txt"));
    ASSERT_TRUE(save_installed_map(map, db));
  }

  test::TempDir tmp;
  const std::string db = tmp.str() + "/installed.json";
  const std::string log = tmp.str() + "/installed.changes";
};

// Each kind of change, appended and replayed in order onto installed.json: an install sets, a
// remove erases, an update erases the old name and then sets the new one, which may be the same
// name (an update of foo to a new foo keeps the package).
TEST_F(RecordLog, ChangesAreReplayedInOrderOntoTheMap) {
  EXPECT_EQ(record_log_path(db), log);
  const InstalledPackage foo2 = record("2.0-1", "foo2.txt");
  const InstalledPackage bar = record("1.0-1", "bar.txt");
  const InstalledPackage renamed = record("3.0-1", "new.txt");
  ASSERT_TRUE(append_record_change(db, "foo", "foo", &foo2));
  ASSERT_TRUE(append_record_change(db, {}, "bar", &bar));
  ASSERT_TRUE(append_record_change(db, "gone", {}, nullptr));
  ASSERT_TRUE(append_record_change(db, "keep", "keep-ng", &renamed));
  auto map = load_installed_map(db);
  ASSERT_TRUE(map) << map.error().message;
  const InstalledMap expected = {{"foo", foo2}, {"bar", bar}, {"keep-ng", renamed}};
  EXPECT_EQ(*map, expected);
  // Replayed again over an installed.json that holds the changes already, the log gives the same
  // map (the log is left behind when it cannot be removed).
  std::filesystem::copy_file(to_path(log), to_path(tmp.str() + "/saved.changes"));
  ASSERT_TRUE(save_installed_map(*map, db));
  EXPECT_FALSE(std::filesystem::exists(to_path(log)));
  std::filesystem::copy_file(to_path(tmp.str() + "/saved.changes"), to_path(log));
  auto again = load_installed_map(db);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, expected);
}

// The lines themselves: one compact JSON object each, "erase" before "set".
TEST_F(RecordLog, TheTextOfTheLog) {
  const InstalledPackage foo2 = record("2.0-1", "foo2.txt");
  ASSERT_TRUE(append_record_change(db, "foo", "foo", &foo2));
  ASSERT_TRUE(append_record_change(db, "gone", {}, nullptr));
  EXPECT_EQ(
      read(log),
      "{\"erase\":\"foo\",\"set\":\"foo\",\"record\":{\"t\":1700000000.25,\"version\":"
      "\"2.0-1\",\"md5sums\":{\"dir\":null,\"foo2.txt\":\"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\"},"
      "\"backup\":[\"foo2.txt\"]}}\n"
      "{\"erase\":\"gone\"}\n");
}

// A last line without its line break was cut short while it was written, before its package
// counted as done: it is ignored. A damaged whole line stops the load with where it is.
TEST_F(RecordLog, ATornLastLineIsIgnoredAndADamagedLineIsAnError) {
  ASSERT_TRUE(append_record_change(db, "gone", {}, nullptr));
  std::ofstream(to_path(log), std::ios::binary | std::ios::app) << "{\"erase\":\"keep\"";
  auto map = load_installed_map(db);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_TRUE(map->contains("keep"));
  EXPECT_FALSE(map->contains("gone"));

  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {
      {"[1]", "a change is not an object"},
      {"{\"erase\":1}", "\"erase\" is not a string"},
      {"{\"set\":\"x\"}", "\"set\" is not a string or has no record"},
      {"{\"set\":\"x\",\"record\":{\"md5sums\":{}}}", "\"version\" is missing or not a string"},
      {"{\"set\":\"x\",\"record\":{\"version\":\"1\",\"md5sums\":{\"a\":1}}}",
       "a sum is neither a string nor null"},
      // Its paths are outside input, and so is its nesting.
      {"{\"set\":\"x\",\"record\":{\"version\":\"1\",\"md5sums\":{\"../victim\":null}}}",
       "recorded path ../victim holds a \"..\" component: refused, remove and update only touch "
       "paths below the prefix dir"},
      {"{\"set\":\"x\",\"record\":{\"version\":\"1\",\"md5sums\":{\"/etc/x\":\"0\"}}}",
       "recorded path /etc/x is absolute: refused, remove and update only touch paths below the "
       "prefix dir"},
      {"{\"set\":\"x\",\"record\":{\"version\":\"1\",\"md5sums\":{\"c:\\\\x\":null}}}",
       "recorded path c:\\x holds a drive letter: refused, remove and update only touch paths "
       "below the prefix dir"},
  };
  const std::string deep = "{\"set\":\"x\",\"record\":" + std::string(150000, '[');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(to_path(log), std::ios::binary) << "{\"erase\":\"gone\"}\n" << c.line << "\n";
    auto damaged = load_installed_map(db);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message,
              log + ": line 2: " + c.reason +
                  "; it holds packages finished since installed.json was written: repair it, or "
                  "move it away to drop those changes");
  }
  std::ofstream(to_path(log), std::ios::binary) << deep << "\n";
  auto deeply = load_installed_map(db);
  ASSERT_FALSE(deeply);
  EXPECT_EQ(deeply.error().message,
            log +
                ": line 1: values nested deeper than 64 levels; it holds packages finished since "
                "installed.json was written: repair it, or move it away to drop those changes");
}

TEST(RecordJson, ARecordWrittenAndReadBackIsTheSame) {
  InstalledPackage no_time = record("1.0-1", "a");
  no_time.t.reset();
  no_time.backup.reset();
  for (const InstalledPackage& r : {record("1.0-1", "ñandú/日本.txt"), no_time}) {
    auto back = record_from_json(record_to_json(r));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
  }
  EXPECT_FALSE(record_from_json("{"));
}

}  // namespace
}  // namespace zelkor
