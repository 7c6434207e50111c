// A transaction on a real root dir: what execute() leaves of the journal and the record after
// each way a run ends, and what recover() does with a journal it cannot read and with the
// leftovers of dead runs.

#include "change/transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "change/journal.h"
#include "change/plan.h"
#include "files.h"
#include "paths.h"
#include "record_log.h"
#include "root_files.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Kind = Action::Kind;

Action action(Kind kind, std::string path) {
  Action a;
  a.kind = kind;
  a.path = std::move(path);
  return a;
}

std::string read(const std::string& path) {
  std::ostringstream out;
  out << std::ifstream(to_path(path), std::ios::binary).rdbuf();
  return out.str();
}

void write(const std::string& path, const std::string& content) {
  fs::create_directories(to_path(path).parent_path());
  std::ofstream(to_path(path), std::ios::binary) << content;
}

// A root dir with package foo 1.0-1 recorded (its file d/old and directory d below the prefix
// dir) and an extraction dir holding version 2.0-1 (the file d/new).
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write(prefix + "/d/old", "old");
    write(extraction + "/d/new", "new");
    InstalledPackage old;
    old.t = 1.5;
    old.version = "1.0-1";
    old.md5sums = {{"d", std::nullopt}, {"d/old", *get_md5_sum(prefix + "/d/old")}};
    map.insert_or_assign("foo", old);
    ASSERT_TRUE(save_installed_map(map, files.db));
  }

  // The update of foo to 2.0-1, under the same name.
  Plan update() const {
    Plan plan;
    plan.op = Operation::kUpdate;
    plan.old_name = plan.new_name = "foo";
    plan.old_version = "1.0-1";
    plan.new_version = "2.0-1";
    plan.actions = {action(Kind::kMakeDir, "d"), action(Kind::kPlace, "d/new"),
                    action(Kind::kDelete, "d/old"), action(Kind::kSkip, "d")};
    plan.phases = {{Phase::Kind::kUpdate, 2}, {Phase::Kind::kCleanup, 2}};
    plan.record.version = "2.0-1";
    plan.record.md5sums = {{"d", std::nullopt}, {"d/new", *get_md5_sum(extraction + "/d/new")}};
    return plan;
  }
  Plan remove() const {
    Plan plan;
    plan.op = Operation::kRemove;
    plan.old_name = "foo";
    plan.old_version = "1.0-1";
    plan.actions = {action(Kind::kDelete, "d/old"), action(Kind::kRemoveDir, "d")};
    plan.phases = {{Phase::Kind::kRemove, 2}};
    return plan;
  }

  Result<void> execute(const Plan& plan) {
    auto tx = Transaction::begin(files);
    if (!tx) return fail(std::move(tx.error()));
    return tx->execute(plan, extraction, prefix, map);
  }
  // The version recorded on disk for foo, or "" when it is not recorded.
  std::string recorded_version() const {
    auto loaded = load_installed_map(files.db);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded && loaded->contains("foo") ? loaded->at("foo").version : std::string();
  }

  const test::LogCapture log;
  test::TempDir tmp;
  const RootFiles files = RootFiles::in(tmp.str() + "/root");
  const std::string prefix = tmp.str() + "/prefix";
  const std::string extraction = files.tmp_dir + "/.tmpTst001";
  InstalledMap map;
};

// Done: the record is stored in the map and on disk, and the journal is gone. An update that
// keeps the package's name leaves it recorded, with its new record.
TEST_F(TransactionTest, ADoneChangeIsRecordedAndItsJournalRemoved) {
  ASSERT_TRUE(execute(update()));
  ASSERT_TRUE(map.contains("foo"));
  EXPECT_EQ(map.at("foo").version, "2.0-1");
  EXPECT_TRUE(map.at("foo").t.has_value());
  EXPECT_EQ(recorded_version(), "2.0-1");
  EXPECT_FALSE(path_exists(files.journal));
  EXPECT_EQ(read(prefix + "/d/new"), "new");
  EXPECT_FALSE(path_exists(prefix + "/d/old"));
}

// How the run ended decides what stays: put back, nothing is recorded and no journal is left;
// a remove stopped at an error keeps its record; past the point of no return the package is
// recorded, and the error returned all the same.
TEST_F(TransactionTest, WhatAFailedRunLeavesDependsOnHowItEnded) {
  // A directory where the plan deletes a file.
  auto old_is_a_dir = [&] {
    fs::remove(to_path(prefix + "/d/old"));
    fs::create_directories(to_path(prefix + "/d/old/sub"));
  };
  struct Case {
    const char* name;
    std::function<Plan()> make;
    std::string error;
    std::string version;  // what is recorded afterwards
  } cases[] = {
      {"undone",
       [&] {
         old_is_a_dir();
         return update();
       },
       "not a file: ", "1.0-1"},
      {"a remove stopped",
       [&] {
         old_is_a_dir();
         return remove();
       },
       "not a file: ", "1.0-1"},
      {"an error past the point of no return",
       [&] {
         // The old version's directory e, which goes, is a file now.
         write(prefix + "/e", "a file");
         Plan plan = update();
         plan.actions.push_back(action(Kind::kRemoveDir, "e"));
         ++plan.phases[1].count;
         return plan;
       },
       "read_dir(", "2.0-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(to_path(prefix));
    fs::remove_all(to_path(files.root));
    SetUp();
    const auto ran = execute(c.make());
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().message.starts_with(c.error)) << ran.error().message;
    EXPECT_EQ(recorded_version(), c.version);
    ASSERT_TRUE(map.contains("foo"));
    EXPECT_EQ(map.at("foo").version, c.version);
    EXPECT_FALSE(path_exists(files.journal));
  }
}

// A journal that cannot be read stops the run before anything changes, saying how to go on; the
// journal stays as it is.
TEST_F(TransactionTest, AJournalThatCannotBeReadStopsTheRunAndStays) {
  write(files.journal, "garbage\n{}\n");
  write(files.tmp_dir + "/.tmpAbC123/x", "left by a dead run");
  auto tx = Transaction::begin(files);
  ASSERT_TRUE(tx);
  const auto recovered = tx->recover(map, prefix);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message,
            "the journal " + files.journal +
                " cannot be read (its first line is damaged); it describes a package change that "
                "a run did not finish. Nothing was changed. Moving it away makes zelkor forget "
                "that change");
  EXPECT_EQ(read(files.journal), "garbage\n{}\n");
  EXPECT_TRUE(path_exists(files.tmp_dir + "/.tmpAbC123/x"));
  EXPECT_EQ(recorded_version(), "1.0-1");
}

// A journal that can be read but not finished says which change and how to go on.
TEST_F(TransactionTest, AJournalThatCannotBeFinishedSaysWhichChange) {
  Plan plan = update();
  fs::remove_all(to_path(prefix + "/d"));
  write(prefix + "/d", "a file where the directory goes");
  ASSERT_TRUE(write_journal(files.journal, JournalRef{plan, prefix, extraction}));
  auto tx = Transaction::begin(files);
  ASSERT_TRUE(tx);
  const auto recovered = tx->recover(map, prefix);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().message,
            "cannot finish the interrupted update of foo-1.0-1 to foo-2.0-1 that " + files.journal +
                " describes; mend the cause and run again, or move the journal away to make "
                "zelkor forget it");
  EXPECT_TRUE(path_exists(files.journal));
  EXPECT_EQ(recorded_version(), "1.0-1");
}

// With no journal, recover() removes what dead runs left: extraction dirs below the tmp dir and
// unfinished saves in the root dir, nothing else.
TEST_F(TransactionTest, RecoverRemovesTheLeftoversOfDeadRuns) {
  for (const char* left :
       {"tmp/.tmpAbC123/x/y", "tmp/.tmpzzzzzz", "installed.json.1234.tmp", "journal.json.tmp",
        "journal.json.77-0.tmp", "installed.json.1234-12.tmp"}) {
    write(files.root + "/" + left, "left");
  }
  for (const char* kept : {"tmp/not-ours", "tmp/.tmpAbC12", "tmp/.tmpAbC1234", "tmp/.tmpAb-123",
                           "installed.json.bak", "mine.tmp", "mine.1-x.tmp", ".1-2.tmp"}) {
    write(files.root + "/" + kept, "kept");
  }
  auto tx = Transaction::begin(files);
  ASSERT_TRUE(tx);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(tx->recover(map, prefix));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const char* gone :
       {"tmp/.tmpAbC123", "tmp/.tmpzzzzzz", "tmp/.tmpTst001", "installed.json.1234.tmp",
        "journal.json.tmp", "journal.json.77-0.tmp", "installed.json.1234-12.tmp"}) {
    EXPECT_FALSE(path_exists(files.root + "/" + gone)) << gone;
  }
  for (const char* kept :
       {"tmp/not-ours", "tmp/.tmpAbC12", "tmp/.tmpAbC1234", "tmp/.tmpAb-123", "installed.json.bak",
        "mine.tmp", "mine.1-x.tmp", ".1-2.tmp", "installed.json"}) {
    EXPECT_TRUE(path_exists(files.root + "/" + kept)) << kept;
  }
}

// A file has one owner: a forced install of clash over foo's d/old takes it from foo's record,
// in the map and on disk; a recovery of the same plan from the journal, which does not say it
// was forced, does the same.
TEST_F(TransactionTest, APlacedFileLeavesTheRecordThatListedIt) {
  write(extraction + "/d/old", "clash");
  Plan plan;
  plan.op = Operation::kInstall;
  plan.new_name = "clash";
  plan.new_version = "1.0-1";
  plan.force = true;
  plan.actions = {action(Kind::kMakeDir, "d"), action(Kind::kPlace, "d/old")};
  plan.phases = {{Phase::Kind::kInstall, 2}};
  plan.record.version = "1.0-1";
  plan.record.md5sums = {{"d", std::nullopt}, {"d/old", *get_md5_sum(extraction + "/d/old")}};
  const InstalledMap before = map;
  for (const bool recovering : {false, true}) {
    SCOPED_TRACE(recovering ? "recovered" : "executed");
    map = before;
    if (recovering) {
      Plan journaled = plan;
      journaled.force = false;
      ASSERT_TRUE(write_journal(files.journal, JournalRef{journaled, prefix, extraction}));
      auto tx = Transaction::begin(files);
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->recover(map, prefix));
    } else {
      ASSERT_TRUE(execute(plan));
    }
    EXPECT_EQ(map.at("foo").md5sums, (Md5Sums{{"d", std::nullopt}}));
    EXPECT_TRUE(map.at("clash").md5sums.contains("d/old"));
    auto loaded = load_installed_map(files.db);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("foo").md5sums, (Md5Sums{{"d", std::nullopt}}));
    EXPECT_EQ(read(prefix + "/d/old"), "clash");
    ASSERT_TRUE(save_installed_map(before, files.db));
    write(prefix + "/d/old", "old");
    write(extraction + "/d/old", "clash");
  }
}

// Where the root dir lies seen from a prefix dir, however the prefix is spelled, and which
// stored paths lead into it.
TEST(RootGuard, StoredPathsThatLeadIntoTheRootDir) {
  test::TempDir tmp;
  const std::string c = tmp.str() + "/c:";
  const std::string root = c + "/zelkor";
  fs::create_directories(to_path(root + "/cache"));
  fs::create_directories(to_path(tmp.str() + "/other"));
  fs::create_directory_symlink(to_path(c), to_path(tmp.str() + "/link"));
  struct Case {
    std::string prefix;
    bool prefix_in_root;
    std::vector<std::pair<std::string, bool>> paths;  // path, leads into the root dir
  };
  const std::vector<std::pair<std::string, bool>> below_c = {
      {"zelkor/repos.txt", true}, {"zelkor", true},      {"./zelkor//cache/x", true},
      {"zelkor/", true},          {"zelkorx/a", false},  {"a/zelkor/x", false},
      {"app/bin/run", false},     {"zelkor.txt", false},
  };
  const Case cases[] = {
      {c, false, below_c},
      {c + "/", false, below_c},
      {c + "/./", false, below_c},
      {tmp.str() + "/link", false, below_c},  // the same dir through a link
      {tmp.str() + "/other/../c:", false, below_c},
      {root, true, {{"repos.txt", true}, {"app/x", true}}},
      {root + "/cache", true, {{"x", false}}},  // nothing below it leads back up
      {tmp.str() + "/other", false, {{"zelkor/repos.txt", false}, {"c:/zelkor", false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.prefix);
    const RootGuard guard(k.prefix, root);
    EXPECT_EQ(guard.prefix_in_root(), k.prefix_in_root);
    for (const auto& [path, into] : k.paths) EXPECT_EQ(guard.leads_into_root(path), into) << path;
  }
}

}  // namespace
}  // namespace zelkor
