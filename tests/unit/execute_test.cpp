// The executor on real directories: what an error part-way puts back, where a remove stops, and
// what the replay of a journal makes of a run killed before any of its actions: the disk and
// the record of an uninterrupted run.

#include "change/execute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "change/disk_facts.h"
#include "change/journal.h"
#include "change/plan.h"
#include "change/transaction.h"
#include "files.h"
#include "paths.h"
#include "platform/platform.h"
#include "record_log.h"
#include "root_files.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Kind = Action::Kind;
using End = Execution::End;

constexpr std::int64_t kOldTime = 1500000000;    // the files on disk before the change
constexpr std::int64_t kNewTime = 1600000000;    // the extracted files
constexpr std::int64_t kTouchTime = 1650000000;  // the new times of the files left in place

// Writes `content` to `path`, making its directories, and gives it `time`.
void write(const std::string& path, std::string_view content, std::int64_t time) {
  fs::create_directories(to_path(path).parent_path());
  std::ofstream(to_path(path), std::ios::binary) << content;
  ASSERT_FALSE(platform::set_file_times(to_path(path), time));
}

std::string md5_of(const std::string& path) {
  auto sum = get_md5_sum(path);
  EXPECT_TRUE(sum) << path;
  return sum ? *sum : std::string();
}

// Every entry below `dir`: a directory as "dir", a file as its bytes and its modification time
// in seconds. (Directories get the time of the moves into them, which two runs do not share.)
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(to_path(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = to_utf8(it->path().lexically_relative(to_path(dir)));
    if (it->is_directory()) {
      out[rel] = "dir";
      continue;
    }
    std::ostringstream bytes;
    bytes << std::ifstream(it->path(), std::ios::binary).rdbuf();
    const auto facts = platform::file_facts(it->path());
    out[rel] = bytes.str() + " @" + std::to_string(facts ? facts->modify_ns / 1000000000 : -1);
  }
  return out;
}

// Whether a file set aside for deletion is left in `t`.
bool holds_side_files(const std::map<std::string, std::string>& t) {
  return std::any_of(t.begin(), t.end(), [](const auto& entry) {
    return entry.first.find(".zelkor_delete") != std::string::npos;
  });
}

// The map with every record's time taken out (the time of the commit).
InstalledMap without_times(InstalledMap map) {
  for (auto& [name, record] : map) record.t.reset();
  return map;
}

// A root dir with its tmp dir, a prefix dir and an extraction dir below the tmp dir, with the
// old version of package foo (on disk and in its record) and the new one (extracted).
class World {
 public:
  World() {
    fs::create_directories(to_path(extraction));
    fs::create_directories(to_path(prefix));
    old.version = "1.0-1";
    next.name = "foo";
    next.version = "2.0-1";
  }

  test::TempDir tmp;
  const RootFiles files = RootFiles::in(tmp.str() + "/root");
  const std::string prefix = tmp.str() + "/prefix";
  const std::string extraction = files.tmp_dir + "/.tmpTst001";
  InstalledPackage old;
  NewPackage next;

  void old_dir(const std::string& rel) {
    fs::create_directories(to_path(prefix + "/" + rel));
    old.md5sums.insert_or_assign(rel, std::nullopt);
  }
  void old_file(const std::string& rel, std::string_view content, bool backup = false) {
    write(prefix + "/" + rel, content, kOldTime);
    old.md5sums.insert_or_assign(rel, md5_of(prefix + "/" + rel));
    if (backup) {
      if (!old.backup) old.backup.emplace();
      old.backup->push_back(rel);
    }
  }
  // A file below the prefix dir that no record lists: the user's, or an older side file.
  void user_file(const std::string& rel, std::string_view content) {
    write(prefix + "/" + rel, content, kOldTime);
  }
  // A directory of the new version, extracted.
  void new_dir(const std::string& rel) {
    fs::create_directories(to_path(extraction + "/" + rel));
    next.dirs.push_back(rel);
  }
  // A directory of the new version of which no copy was extracted (it is there already).
  void new_dir_without_copy(const std::string& rel, std::int64_t time) {
    next.dirs.push_back(rel);
    next.dir_times[rel] = time;
  }
  void new_file(const std::string& rel, std::string_view content, bool backup = false) {
    add_new(rel, extraction + "/" + rel, content, backup);
  }
  // A file of the new version extracted flat, not at its relative path.
  void new_flat(const std::string& rel, std::string_view content) {
    const std::string source = ".zelkor_flat/" + std::to_string(next.sources.size());
    next.sources[rel] = source;
    add_new(rel, extraction + "/" + source, content, false);
  }
  // A file of the new version whose target holds its bytes already: not extracted.
  void new_unchanged(const std::string& rel) {
    next.files.push_back(rel);
    next.sums[rel] = md5_of(prefix + "/" + rel);
    next.unchanged[rel] = kTouchTime;
  }

  // Records the old version in installed.json.
  void record_old() {
    InstalledMap map;
    map.insert_or_assign("foo", old);
    ASSERT_TRUE(save_installed_map(map, files.db));
  }

  Plan install(bool force) {
    auto plan = plan_install(next, facts(facts_for_install(next, force)), prefix, force);
    EXPECT_TRUE(plan) << plan.error().message;
    return plan ? *plan : Plan();
  }
  Plan update(bool force = false) {
    auto plan =
        plan_update("foo", old, next, facts(facts_for_update(old, next, force)), prefix, force);
    EXPECT_TRUE(plan) << plan.error().message;
    return plan ? *plan : Plan();
  }
  Plan remove() { return plan_remove("foo", old, facts(facts_for_remove(old)), prefix); }

  // The prefix dir and the extraction dir.
  std::map<std::string, std::string> disk() const {
    auto all = tree(prefix);
    for (auto& [rel, what] : tree(extraction)) all["(extraction)/" + rel] = what;
    return all;
  }
  InstalledMap recorded() const {
    auto map = load_installed_map(files.db);
    EXPECT_TRUE(map) << map.error().message;
    return map ? without_times(std::move(*map)) : InstalledMap();
  }

 private:
  void add_new(const std::string& rel, const std::string& path, std::string_view content,
               bool backup) {
    write(path, content, kNewTime);
    next.files.push_back(rel);
    next.sums[rel] = md5_of(path);
    if (backup) {
      if (!next.backup) next.backup.emplace();
      next.backup->push_back(rel);
    }
  }
  DiskFacts facts(const FactsWanted& wanted) const {
    auto disk = gather_disk_facts(prefix, wanted, 0, "foo", {});
    EXPECT_TRUE(disk) << disk.error().message;
    return disk ? *disk : DiskFacts();
  }
};

// ---- errors part-way -------------------------------------------------------------------------

// An error before the point of no return puts back every change, newest first, and leaves the
// disk (the prefix dir and the extraction dir) as it was, times included. Each row makes one
// step fail after others changed the disk, on this thread or on the work pool.
TEST(Execute, AnErrorPartWayPutsBackEveryChangeNewestFirst) {
  const test::LogCapture log;
  struct Case {
    const char* name;
    std::function<Plan(World&)> make;  // the world, and the plan that fails in it
    std::string error;                 // the start of the error message
  } cases[] = {
      {"an install forced over a backup-listed file, then a move whose source is gone",
       [](World& w) {
         // The user's tool.conf goes to tool.conf.zelkor_save, after an older save there was
         // set aside: undone oldest first, the older save would take the user's file's name.
         w.user_file("bin/tool.conf", "the user's");
         w.user_file("bin/tool.conf.zelkor_save", "an older save");
         w.user_file("bin/plain", "overwritten");
         w.new_dir("app");
         w.new_dir("bin");
         w.new_file("app/x", "x");
         w.new_file("bin/tool.conf", "new conf", true);
         w.new_file("bin/plain", "new plain");
         w.new_file("bin/last", "last");
         Plan plan = w.install(true);
         fs::remove(to_path(w.extraction + "/bin/last"));
         return plan;
       },
       "rename("},
      {"an update: a changed file kept aside, then an old file that is a directory now",
       [](World& w) {
         w.old_dir("etc");
         w.old_file("etc/a.conf", "old", true);
         w.user_file("etc/a.conf", "the user's");
         w.user_file("etc/a.conf.zelkor_save", "an older save");
         w.old_file("etc/b", "b");
         w.new_dir("etc");
         w.new_dir("etc/c");
         w.new_file("etc/c/f", "f");
         w.new_file("etc/n", "n");
         Plan plan = w.update();
         fs::remove(to_path(w.prefix + "/etc/b"));
         fs::create_directories(to_path(w.prefix + "/etc/b/sub"));
         return plan;
       },
       "not a file: "},
      {"an install whose last directory cannot be made",
       [](World& w) {
         w.user_file("b/there", "the user's");
         w.new_dir("a");
         w.new_dir("b");
         w.new_dir("b/c");
         w.new_file("a/f", "f");
         w.new_file("b/g", "g");
         w.new_file("b/c/h", "h");
         Plan plan = w.install(false);
         // b/c is there now: a file where the directory goes.
         w.user_file("b/c", "in the way");
         return plan;
       },
       "create_dir("},
      {"an update touching files on the work pool, one of them gone",
       [](World& w) {
         w.old_dir("d");
         w.new_dir("d");
         for (int i = 0; i < 300; ++i) {
           const std::string rel = "d/same" + std::to_string(1000 + i);
           w.old_file(rel, "same " + std::to_string(i));
           w.new_unchanged(rel);
         }
         Plan plan = w.update();
         fs::remove(to_path(w.prefix + "/d/same1250"));
         return plan;
       },
       "set_file_times("},
      {"an update setting aside old files on the work pool, two of them directories",
       [](World& w) {
         w.old_dir("d");
         for (int i = 0; i < 400; ++i) w.old_file("d/old" + std::to_string(1000 + i), "old");
         w.new_dir("n");
         for (int i = 0; i < 300; ++i) w.new_file("n/f" + std::to_string(i), "new");
         Plan plan = w.update();
         for (const char* rel : {"d/old1390", "d/old1200"}) {
           fs::remove(to_path(w.prefix + "/" + rel));
           fs::create_directories(to_path(w.prefix + "/" + rel + "/sub"));
         }
         return plan;
       },
       "not a file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const Plan plan = c.make(w);
    const auto before = w.disk();
    const Execution done = execute_plan(plan, w.prefix, w.extraction);
    ASSERT_FALSE(done.result);
    EXPECT_EQ(done.end, End::kUndone);
    EXPECT_TRUE(done.result.error().message.starts_with(c.error)) << done.result.error().message;
    EXPECT_EQ(w.disk(), before);
  }
}

// Of several targets that cannot be set aside, spread over the claims of the work pool, the
// error names the first in plan order.
TEST(Execute, TheFirstFailureInPlanOrderIsReported) {
  const test::LogCapture log;
  World w;
  w.old_dir("d");
  for (int i = 0; i < 1000; ++i) w.old_file("d/old" + std::to_string(1000 + i), "old");
  w.new_dir("n");
  w.new_file("n/f", "new");
  const Plan plan = w.update();
  // Later ones first in time are more likely met first by some worker.
  for (const int i : {1900, 1700, 1500, 1300, 1130}) {
    const std::string rel = w.prefix + "/d/old" + std::to_string(i);
    fs::remove(to_path(rel));
    fs::create_directories(to_path(rel));
  }
  const Execution done = execute_plan(plan, w.prefix, w.extraction);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().message, "not a file: " + w.prefix + "/d/old1130");
}

// A remove stops at an error: the files it deleted stay deleted (every one before the failing
// one in plan order, whatever thread deleted it), the changed file it moved aside goes back
// with the older side file it replaced, and the error names the first failing file in plan
// order.
TEST(Execute, ARemoveStopsAtTheFirstFailingFileAndPutsBackWhatItKeptAside) {
  const test::LogCapture log;
  World w;
  w.old_dir("d");
  w.old_file("d/a.conf", "old", true);
  w.user_file("d/a.conf", "the user's");
  w.user_file("d/a.conf.zelkor_backup", "an older backup");
  std::vector<std::string> files;
  for (int i = 0; i < 800; ++i) {
    files.push_back("d/f" + std::to_string(1000 + i));
    w.old_file(files.back(), "f");
  }
  const Plan plan = w.remove();
  const std::vector<int> failing = {1017, 1200, 1333, 1500, 1799};
  for (const int i : failing) {
    const std::string path = w.prefix + "/d/f" + std::to_string(i);
    fs::remove(to_path(path));
    fs::create_directories(to_path(path + "/sub"));
  }
  const Execution done = execute_plan(plan, w.prefix, w.extraction);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.end, End::kStopped);
  EXPECT_EQ(done.result.error().message, "not a file: " + w.prefix + "/d/f1017");
  const auto after = tree(w.prefix);
  EXPECT_EQ(after.at("d/a.conf"), "the user's @" + std::to_string(kOldTime));
  EXPECT_EQ(after.at("d/a.conf.zelkor_backup"), "an older backup @" + std::to_string(kOldTime));
  for (int i = 1000; i < 1017; ++i) EXPECT_FALSE(after.contains("d/f" + std::to_string(i))) << i;
  for (const int i : failing) EXPECT_EQ(after.at("d/f" + std::to_string(i)), "dir") << i;
  EXPECT_FALSE(holds_side_files(after));
}

// ---- the replay of a killed run --------------------------------------------------------------

// One change to a world, and the plan of it.
struct Scenario {
  const char* name;
  std::function<Plan(World&)> make;
};

Plan forced_install(World& w) {
  w.user_file("bin/tool.conf", "the user's");
  w.user_file("bin/tool.conf.zelkor_save", "an older save");
  w.user_file("bin/plain", "overwritten");
  w.new_dir("app");  // not there: moved in whole, with what is below it
  w.new_dir("app/sub");
  w.new_dir("bin");  // there already: made, and its files moved, one by one
  w.new_file("app/x", "x");
  w.new_file("app/sub/y", "y");
  w.new_file("bin/tool.conf", "new conf", true);
  w.new_file("bin/plain", "new plain");
  w.new_file("top", "top");
  return w.install(true);
}

Plan update_of_every_kind(World& w) {
  w.old_dir("bin");
  w.old_file("bin/a", "old a");
  w.old_file("bin/same", "same bytes");
  w.old_file("bin/kept.conf", "old kept", true);
  w.user_file("bin/kept.conf", "the user's kept");
  w.old_file("bin/gone", "old gone");
  w.old_dir("etc");
  w.old_file("etc/x.conf", "old x", true);
  w.user_file("etc/x.conf", "the user's x");
  w.old_file("etc/missing", "missing");
  fs::remove(to_path(w.prefix + "/etc/missing"));
  w.old_dir("olddir");
  w.old_dir("olddir/sub");
  w.old_file("olddir/sub/f", "f");
  // bin is there: its files come flat, with no copy of it.
  w.new_dir_without_copy("bin", 1610000000);
  w.new_flat("bin/a", "new a");
  w.new_flat("bin/kept.conf", "new kept");
  w.new_unchanged("bin/same");
  w.new_dir("new");
  w.new_dir("new/deep");
  w.new_file("new/deep/f", "deep");
  w.next.backup = std::vector<std::string>{"bin/kept.conf"};
  w.record_old();
  return w.update();
}

Plan remove_of_every_kind(World& w) {
  w.old_dir("");
  w.old_dir("d");
  w.old_dir("d/e");
  w.old_file("d/a", "a");
  w.old_file("d/b.conf", "old b", true);
  w.user_file("d/b.conf", "the user's b");
  w.user_file("d/b.conf.zelkor_backup", "an older backup");
  w.old_file("d/e/f", "f");
  w.old_file("d/missing", "missing");
  fs::remove(to_path(w.prefix + "/d/missing"));
  w.old_dir("gone");
  fs::remove(to_path(w.prefix + "/gone"));
  w.record_old();
  return w.remove();
}

// Large enough for every step on the work pool: the set-asides before the moves (256 files),
// the touches (64), the old files set aside (256), the side files deleted (64).
Plan large_update(World& w) {
  w.old_dir("d");
  for (int i = 0; i < 260; ++i) w.old_file("d/old" + std::to_string(i), "old");
  for (int i = 0; i < 70; ++i)
    w.old_file("d/same" + std::to_string(i), "same " + std::to_string(i));
  for (int i = 0; i < 260; ++i) w.old_file("d/changed" + std::to_string(i), "old version");
  w.new_dir("d");
  for (int i = 0; i < 70; ++i) w.new_unchanged("d/same" + std::to_string(i));
  for (int i = 0; i < 260; ++i) w.new_file("d/changed" + std::to_string(i), "new version");
  w.record_old();
  return w.update();
}

Plan large_remove(World& w) {
  w.old_dir("d");
  // More than four batches of 16 deletions.
  for (int i = 0; i < 200; ++i) w.old_file("d/f" + std::to_string(i), "f");
  w.record_old();
  return w.remove();
}

// The halts to try: every one for a small plan; for a large one the ends of its runs of
// actions of one kind and of the claims of the work pool (64 actions).
std::vector<std::size_t> halts_of(const Plan& plan) {
  const std::size_t n = plan.actions.size();
  std::set<std::size_t> halts;
  for (std::size_t i = 0; i <= n; ++i) {
    const bool kind_changes = i == 0 || i == n || plan.actions[i].kind != plan.actions[i - 1].kind;
    if (n < 100 || kind_changes || i % 64 <= 1) halts.insert(i);
  }
  return {halts.begin(), halts.end()};
}

// A run killed before any action (the journal written, as Transaction::execute writes it, some
// actions carried out, nothing undone) is finished by the next run's recover(): the disk and
// the record are those of the uninterrupted run, no journal and no side file of a deletion
// is left, and the replay says what it finished. Every kind of action comes before a kill in
// some row, also a directory moved whole, a file extracted flat and a directory without a copy.
TEST(Replay, AKilledRunIsFinishedAsIfUninterrupted) {
  const test::LogCapture log;
  const Scenario scenarios[] = {
      {"forced install", forced_install}, {"update", update_of_every_kind},
      {"remove", remove_of_every_kind},   {"large update", large_update},
      {"large remove", large_remove},
  };
  std::set<char> kinds_before_a_kill;
  bool whole = false, flat = false, without_copy = false;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The uninterrupted run.
    World reference;
    const Plan plan = s.make(reference);
    ASSERT_FALSE(plan.actions.empty());
    {
      auto tx = Transaction::begin(reference.files);
      ASSERT_TRUE(tx);
      InstalledMap map = reference.recorded();
      ASSERT_TRUE(tx->execute(plan, reference.extraction, reference.prefix, map));
      EXPECT_EQ(without_times(map), reference.recorded());
    }
    const auto disk = tree(reference.prefix);
    const InstalledMap record = reference.recorded();
    for (const std::size_t halt : halts_of(plan)) {
      SCOPED_TRACE("killed before action " + std::to_string(halt));
      World w;
      const Plan again = s.make(w);
      ASSERT_EQ(again.actions, plan.actions);
      ASSERT_TRUE(write_journal(w.files.journal, JournalRef{again, w.prefix, w.extraction}));
      ExecuteOptions kill;
      kill.halt_at = halt;
      const Execution killed = execute_plan(again, w.prefix, w.extraction, kill);
      ASSERT_EQ(killed.end, End::kHalted);
      ASSERT_TRUE(killed.result);
      {
        auto tx = Transaction::begin(w.files);
        ASSERT_TRUE(tx);
        InstalledMap map = w.recorded();
        testing::internal::CaptureStdout();
        const auto recovered = tx->recover(map, w.prefix);
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(recovered) << recovered.error().message;
        EXPECT_EQ(said, "finished the interrupted " + describe(again) + "\n");
        EXPECT_EQ(without_times(map), record);
      }
      const auto after = tree(w.prefix);
      EXPECT_EQ(after, disk);
      EXPECT_FALSE(holds_side_files(after));
      EXPECT_EQ(w.recorded(), record);
      EXPECT_FALSE(path_exists(w.files.journal));
      EXPECT_FALSE(path_exists(w.extraction));
      for (std::size_t i = 0; i < halt && i < again.actions.size(); ++i) {
        const Action& a = again.actions[i];
        kinds_before_a_kill.insert(a.kind == Kind::kMakeDir     ? 'M'
                                   : a.kind == Kind::kPlace     ? 'P'
                                   : a.kind == Kind::kKeep      ? 'K'
                                   : a.kind == Kind::kDelete    ? 'D'
                                   : a.kind == Kind::kRemoveDir ? 'R'
                                   : a.kind == Kind::kMissing   ? 'W'
                                   : a.kind == Kind::kSkip      ? 'S'
                                                                : 'T');
        whole = whole || a.whole;
        flat = flat || !a.source.empty();
        without_copy = without_copy || a.timed;
      }
    }
  }
  EXPECT_EQ(std::string(kinds_before_a_kill.begin(), kinds_before_a_kill.end()), "DKMPRSTW");
  EXPECT_TRUE(whole && flat && without_copy);
}

// A replay killed in its turn is finished by the run after it.
TEST(Replay, AKilledReplayIsFinishedByTheNextOne) {
  const test::LogCapture log;
  World reference;
  const Plan plan = update_of_every_kind(reference);
  {
    auto tx = Transaction::begin(reference.files);
    ASSERT_TRUE(tx);
    InstalledMap map = reference.recorded();
    ASSERT_TRUE(tx->execute(plan, reference.extraction, reference.prefix, map));
  }
  for (std::size_t second = 0; second <= plan.actions.size(); second += 3) {
    SCOPED_TRACE("the replay killed before action " + std::to_string(second));
    World w;
    const Plan again = update_of_every_kind(w);
    ASSERT_TRUE(write_journal(w.files.journal, JournalRef{again, w.prefix, w.extraction}));
    ExecuteOptions kill;
    kill.halt_at = again.actions.size() / 2;
    ASSERT_EQ(execute_plan(again, w.prefix, w.extraction, kill).end, End::kHalted);
    kill.replay = true;
    kill.halt_at = second;
    ASSERT_EQ(execute_plan(again, w.prefix, w.extraction, kill).end, End::kHalted);
    auto tx = Transaction::begin(w.files);
    ASSERT_TRUE(tx);
    InstalledMap map = w.recorded();
    testing::internal::CaptureStdout();
    const auto recovered = tx->recover(map, w.prefix);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(tree(w.prefix), tree(reference.prefix));
    EXPECT_EQ(w.recorded(), reference.recorded());
  }
}

}  // namespace
}  // namespace zelkor
