// The decisions of install, update and remove, as tables: records, new files and disk facts in,
// actions out. No file system is touched.

#include "change/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace zelkor {
namespace {

using Kind = Action::Kind;

const std::string kOld(32, 'a');
const std::string kNew(32, 'b');
const std::string kUser(32, 'c');

DiskEntry file(std::optional<std::string> sum = std::nullopt) {
  return {DiskKind::kFile, std::move(sum)};
}
DiskEntry dir() { return {DiskKind::kDirectory, std::nullopt}; }

NewPackage package(std::vector<std::string> files, std::vector<std::string> dirs = {},
                   std::optional<std::vector<std::string>> backup = std::nullopt) {
  NewPackage p;
  p.name = "foo";
  p.version = "2.0-1";
  p.files = std::move(files);
  p.dirs = std::move(dirs);
  for (const auto& f : p.files) p.sums[f] = kNew;
  p.backup = std::move(backup);
  return p;
}

const Action* find(const Plan& plan, const std::string& path) {
  const auto it = std::find_if(plan.actions.begin(), plan.actions.end(),
                               [&](const Action& a) { return a.path == path; });
  return it == plan.actions.end() ? nullptr : &*it;
}

// The paths of the actions that are `whole`, and of those that are `covered`; only a directory
// is ever whole.
std::pair<std::vector<std::string>, std::vector<std::string>> whole_and_covered(const Plan& plan) {
  std::vector<std::string> whole, covered;
  for (const Action& a : plan.actions) {
    if (a.whole) whole.push_back(a.path);
    if (a.covered) covered.push_back(a.path);
    EXPECT_FALSE(a.whole && a.kind != Kind::kMakeDir) << a.path;
  }
  return {whole, covered};
}

std::vector<std::string> paths_of(const Plan& plan, Kind kind) {
  std::vector<std::string> out;
  for (const Action& a : plan.actions) {
    if (a.kind == kind) out.push_back(a.path);
  }
  return out;
}

TEST(PlanInstall, ExistingFilesStopItUnlessForcedAndBackupListedOnesAreKept) {
  const NewPackage next = package({"d/a.txt", "d/b.conf", "c.txt"}, {"d/e", "d"}, {{"d/b.conf"}});
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    bool force;
    std::string error;              // empty: a plan
    std::vector<std::string> kept;  // places that set the existing file aside first
  } cases[] = {
      {"nothing there", {}, false, "", {}},
      {"a directory in the way of nothing", {"d"}, false, "", {}},
      {"a file there", {"c.txt"}, false, "file exists: p/c.txt", {}},
      // Backup-listed files are not spared the check: without force they stop it too.
      {"a backup-listed file there", {"d/b.conf"}, false, "file exists: p/d/b.conf", {}},
      {"forced over a plain file", {"c.txt"}, true, "", {}},
      {"forced over a backup-listed file", {"d/b.conf", "c.txt"}, true, "", {"d/b.conf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskFacts disk;
    for (const auto& e : c.existing) disk.entries[e] = e == "d" ? dir() : file();
    auto plan = plan_install(next, disk, "p", c.force);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message;
    std::vector<std::string> kept;
    for (const Action& a : plan->actions) {
      if (a.keep_existing) kept.push_back(a.path);
    }
    EXPECT_EQ(kept, c.kept);
    // Directories first, parents before children; then the files in listing order.
    EXPECT_EQ(paths_of(*plan, Kind::kMakeDir), (std::vector<std::string>{"d", "d/e"}));
    EXPECT_EQ(paths_of(*plan, Kind::kPlace), next.files);
    EXPECT_EQ(plan->actions.front().kind, Kind::kMakeDir);
    EXPECT_EQ(plan->phases, (std::vector<Phase>{{Phase::Kind::kInstall, 5}}));
    const Md5Sums expected = {{"d", std::nullopt},
                              {"d/e", std::nullopt},
                              {"d/a.txt", kNew},
                              {"d/b.conf", kNew},
                              {"c.txt", kNew}};
    EXPECT_EQ(plan->record.md5sums, expected);
    EXPECT_EQ(plan->record.backup, next.backup);
    EXPECT_EQ(plan->record.version, "2.0-1");
  }
}

// Which directories are moved in whole (not there, their parent there or the prefix dir) and
// which actions that move covers (everything below such a directory). A directory named like a
// control file never goes whole (its control files stay behind in the extraction dir), nor do
// the directories below it, whose parent is not there.
TEST(PlanInstall, DirectoriesThatAreNotThereGoWhole) {
  const NewPackage next = package({"a/f", "a/b/g", "a/b/c/h", "top", "d/i", ".zelkor_x/j"},
                                  {"a", "a/b", "a/b/c", "d", "d/e", ".zelkor_x", ".zelkor_x/k"});
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::vector<std::string> whole;
    std::vector<std::string> covered;
  } cases[] = {
      {"nothing there", {}, {"a", "d"}, {"a/b", "a/b/c", "d/e", "a/f", "a/b/g", "a/b/c/h", "d/i"}},
      {"the top dir there", {"a"}, {"a/b", "d"}, {"a/b/c", "d/e", "a/b/g", "a/b/c/h", "d/i"}},
      {"a deep dir there", {"a", "a/b", "a/b/c"}, {"d"}, {"d/e", "d/i"}},
      // Something (a file, say) in the way of a directory: it is made, and fails, step by step.
      {"something where a dir goes",
       {"d"},
       {"a", "d/e"},
       {"a/b", "a/b/c", "a/f", "a/b/g", "a/b/c/h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskFacts disk;
    for (const auto& e : c.existing) disk.entries[e].kind = DiskKind::kOther;
    const auto plan = plan_install(next, disk, "p", false);
    ASSERT_TRUE(plan) << plan.error().message;
    const auto [whole, covered] = whole_and_covered(*plan);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(covered, c.covered);
    // A directory that is looked at but not there is the only one moved whole.
    for (const auto& d : c.whole) EXPECT_FALSE(disk.exists(d)) << d;
  }
  // The directories are looked at too, after the files, not under the check bar.
  const FactsWanted wanted = facts_for_install(next, false);
  EXPECT_EQ(wanted.exists, next.files);
  EXPECT_EQ(wanted.dirs, next.dirs);
}

TEST(PlanInstall, FactsWanted) {
  const NewPackage next = package({"a", "b"}, {}, {{"b"}});
  EXPECT_EQ(facts_for_install(next, false).exists, (std::vector<std::string>{"a", "b"}));
  // Forced, only what may be set aside is looked at.
  EXPECT_EQ(facts_for_install(next, true).exists, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(facts_for_install(next, true).sums.empty());
}

// An update moves the directories new in whole as an install does: a directory that is not
// there, below one that is (or the prefix dir), goes in with one rename, with what is below it.
// A directory of the old version, kept or found gone, and an unchanged file (touched in place)
// are never covered.
TEST(PlanUpdate, DirectoriesThatAreNotThereGoWhole) {
  InstalledPackage old;
  old.version = "1.0-1";
  old.md5sums.insert_or_assign("a", std::nullopt);
  old.md5sums.insert_or_assign("a/f", kOld);
  old.md5sums.insert_or_assign("a/same", kNew);
  old.md5sums.insert_or_assign("gone", std::nullopt);
  old.md5sums.insert_or_assign("gone/x", kOld);
  NewPackage next = package({"a/f", "a/same", "a/n/g", "a/n/m/h", "b/i", ".zelkor_x/j", "top"},
                            {"a", "a/n", "a/n/m", "b", "gone", ".zelkor_x"});
  next.unchanged.emplace("a/same", 1700000000);
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::vector<std::string> whole;
    std::vector<std::string> covered;
  } cases[] = {
      {"the old version's dirs there",
       {"a", "gone"},
       {"a/n", "b"},
       {"a/n/m", "a/n/g", "a/n/m/h", "b/i"}},
      // The old version's directory "gone" was removed by hand: it is made again, whole.
      {"an old dir gone", {"a"}, {"a/n", "b", "gone"}, {"a/n/m", "a/n/g", "a/n/m/h", "b/i"}},
      {"every dir there", {"a", "a/n", "a/n/m", "b", "gone", ".zelkor_x"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskFacts disk;
    for (const auto& e : c.existing) disk.entries[e].kind = DiskKind::kOther;
    disk.entries["a/f"] = file(kOld);
    disk.entries["a/same"] = file(kNew);
    const auto plan = plan_update("foo", old, next, disk, "p", false);
    ASSERT_TRUE(plan) << plan.error().message;
    const auto [whole, covered] = whole_and_covered(*plan);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(covered, c.covered);
    EXPECT_EQ(find(*plan, "a/same")->kind, Kind::kTouch);
  }
  // The new version's directories are looked at, not under the check bar.
  EXPECT_EQ(facts_for_update(old, next, false).dirs, next.dirs);
}

// Files extracted flat keep where they are in their places; directories of which no copy was
// extracted get their times in their actions, and are never moved whole, also when one has gone
// since (there is nothing to move): then it is made again, and what is below it is not covered.
TEST(PlanUpdate, FlatSourcesAndDirectoriesWithoutCopies) {
  InstalledPackage old;
  old.version = "1.0-1";
  old.md5sums.insert_or_assign("a", std::nullopt);
  old.md5sums.insert_or_assign("a/n", std::nullopt);
  old.md5sums.insert_or_assign("a/f", kOld);
  old.md5sums.insert_or_assign("a/n/g", kOld);
  NewPackage next = package({"a/f", "a/n/g", "top"}, {"a", "a/n"});
  next.sources = {{"a/f", ".zelkor_flat/0"}, {"a/n/g", ".zelkor_flat/1"}};
  next.dir_times = {{"a", 111}, {"a/n", 222}};
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "a/n gone since" : "both there");
    DiskFacts disk;
    disk.entries["a"].kind = DiskKind::kOther;
    if (!gone) disk.entries["a/n"].kind = DiskKind::kOther;
    const auto plan = plan_update("foo", old, next, disk, "p", false);
    ASSERT_TRUE(plan) << plan.error().message;
    for (const auto& [path, time] : next.dir_times) {
      const Action* d = find(*plan, path);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->kind, Kind::kMakeDir);
      EXPECT_TRUE(d->timed);
      EXPECT_EQ(d->time, time);
    }
    for (const auto& [path, source] : next.sources) EXPECT_EQ(find(*plan, path)->source, source);
    EXPECT_EQ(find(*plan, "top")->source, "");
    for (const Action& a : plan->actions) EXPECT_FALSE(a.whole || a.covered) << a.path;
  }
}

// Where a new file goes: its target, or ".zelkor_new" beside a backup-listed file the user
// changed that differs from the new version too.
TEST(PlanUpdate, NewFileDestinations) {
  struct Case {
    const char* name;
    bool exists;
    bool backup_listed;
    std::optional<std::string> old_sum;  // nullopt: not tracked (or a directory)
    std::optional<std::string> current;
    const char* side;
  } cases[] = {
      {"absent", false, true, kOld, std::nullopt, ""},
      {"present, not backup-listed", true, false, kOld, kUser, ""},
      {"present, backup-listed, not tracked", true, true, std::nullopt, kUser, ""},
      {"unchanged by the user", true, true, kOld, kOld, ""},
      {"already the new content", true, true, kOld, kNew, ""},
      {"changed by the user", true, true, kOld, kUser, ".zelkor_new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledPackage old;
    old.version = "1.0-1";
    old.md5sums.insert_or_assign("f", c.old_sum);
    const NewPackage next = package(
        {"f"}, {}, c.backup_listed ? std::optional(std::vector<std::string>{"f"}) : std::nullopt);
    DiskFacts disk;
    if (c.exists) disk.entries["f"] = file(c.current);
    const FactsWanted wanted = facts_for_update(old, next, true);
    // The sum is asked for exactly in the rows that compare it.
    EXPECT_EQ(!wanted.sums.empty(), c.backup_listed && c.old_sum.has_value());
    auto plan = plan_update("foo", old, next, disk, "p", true);
    ASSERT_TRUE(plan) << plan.error().message;
    const Action* a = find(*plan, "f");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, Kind::kPlace);
    EXPECT_EQ(a->side, c.side);
  }
}

// A target found to hold the new file's bytes already (the extraction left the file out) is
// touched in every row of the table above: the new file would go to the target, with no message.
TEST(PlanUpdate, UnchangedFilesAreTouched) {
  struct Case {
    const char* name;
    bool backup_listed;
    std::optional<std::string> old_sum;
  } cases[] = {
      {"not backup-listed", false, kOld},
      {"backup-listed, not tracked", true, std::nullopt},
      {"backup-listed and tracked", true, kOld},
      {"the same in both versions", true, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledPackage old;
    old.version = "1.0-1";
    old.md5sums.insert_or_assign("f", c.old_sum);
    old.md5sums.insert_or_assign("g", kOld);
    const auto backup =
        c.backup_listed ? std::optional(std::vector<std::string>{"f", "g"}) : std::nullopt;
    NewPackage next = package({"g", "f"}, {}, backup);
    next.unchanged["f"] = 1234567890;
    // Its sum is not looked at on disk; the other file's still is.
    const FactsWanted wanted = facts_for_update(old, next, false);
    EXPECT_EQ(std::count(wanted.sums.begin(), wanted.sums.end(), "f"), 0);
    EXPECT_EQ(std::count(wanted.sums.begin(), wanted.sums.end(), "g"), c.backup_listed ? 1 : 0);
    // Still under the check bar, but known to be there: not looked up again.
    ASSERT_EQ(wanted.exists, (std::vector<std::string>{"g", "f"}));
    EXPECT_EQ(wanted.known, (std::vector<char>{0, 1}));
    DiskFacts disk;
    disk.entries["f"] = file(kNew);
    disk.entries["g"] = file(kUser);
    auto plan = plan_update("foo", old, next, disk, "p", false);
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_EQ(plan->actions.size(), 4u);  // g and f, then the cleanup skipping both
    const Action* f = find(*plan, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, Kind::kTouch);
    EXPECT_EQ(f->time, 1234567890);
    EXPECT_EQ(f->side, "");
    // The other file is decided as before: a changed backup-listed one gets its side file.
    const Action* g = find(*plan, "g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->kind, Kind::kPlace);
    EXPECT_EQ(g->side, c.backup_listed ? ".zelkor_new" : "");
    EXPECT_EQ(plan->record.md5sums, (Md5Sums{{"f", kNew}, {"g", kNew}}));
    EXPECT_EQ(plan->phases,
              (std::vector<Phase>{{Phase::Kind::kUpdate, 2}, {Phase::Kind::kCleanup, 2}}));
    EXPECT_EQ(plan->actions[2].kind, Kind::kSkip);
    EXPECT_EQ(plan->actions[3].kind, Kind::kSkip);
  }
}

TEST(PlanUpdate, ForeignFilesStopItUnlessForced) {
  InstalledPackage old;
  old.md5sums = {{"mine", kOld}};
  const NewPackage next = package({"mine", "theirs"});
  DiskFacts disk;
  disk.entries["mine"] = file();
  disk.entries["theirs"] = file();
  auto refused = plan_update("foo", old, next, disk, "p", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "theirs already exists but is not part of original package");
  EXPECT_TRUE(plan_update("foo", old, next, disk, "p", true));
  disk.entries.erase("theirs");
  EXPECT_TRUE(plan_update("foo", old, next, disk, "p", false));
}

// What becomes of the old version's entries that the new version lacks.
TEST(PlanUpdate, OldEntries) {
  InstalledPackage old;
  old.version = "1.0-1";
  old.backup = std::vector<std::string>{"kept.conf", "same.conf", "gone.conf"};
  old.md5sums = {{"again", kOld},     {"plain", kOld},          {"gone", kOld},
                 {"kept.conf", kOld}, {"same.conf", kOld},      {"gone.conf", kOld},
                 {"d", std::nullopt}, {"d/e", std::nullopt},    {"d/e/f", std::nullopt},
                 {"x", std::nullopt}, {"newdir", std::nullopt}, {".", std::nullopt}};
  const NewPackage next = package({"again"}, {"newdir"});
  DiskFacts disk;
  for (const char* f : {"again", "plain", "same.conf"}) disk.entries[f] = file(kOld);
  disk.entries["kept.conf"] = file(kUser);
  for (const char* d : {"d", "d/e", "d/e/f", "newdir", "."}) disk.entries[d] = dir();
  auto plan = plan_update("foo", old, next, disk, "p", false);
  ASSERT_TRUE(plan) << plan.error().message;
  struct Expect {
    const char* path;
    Kind kind;
    const char* side;
  } expected[] = {
      {"plain", Kind::kDelete, ""},
      {"gone", Kind::kMissing, ""},
      {"kept.conf", Kind::kKeep, ".zelkor_save"},
      {"same.conf", Kind::kDelete, ""},
      {"gone.conf", Kind::kMissing, ""},
      {"d", Kind::kRemoveDir, ""},
      {"x", Kind::kMissing, ""},
      {".", Kind::kSkip, ""},  // the prefix dir itself
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.path);
    // Entries the new version has again are skipped in the cleanup, not touched.
    const auto it = std::find_if(plan->actions.rbegin(), plan->actions.rend(),
                                 [&](const Action& a) { return a.path == e.path; });
    ASSERT_NE(it, plan->actions.rend());
    EXPECT_EQ(it->kind, e.kind);
    EXPECT_EQ(it->side, e.side);
  }
  EXPECT_EQ(find(*plan, "x")->is_dir, true);
  // Deepest directories first.
  EXPECT_EQ(paths_of(*plan, Kind::kRemoveDir), (std::vector<std::string>{"d/e/f", "d/e", "d"}));
  // The new entries (newdir, again), then every old entry, skipped ones too.
  EXPECT_EQ(plan->phases,
            (std::vector<Phase>{{Phase::Kind::kUpdate, 2}, {Phase::Kind::kCleanup, 12}}));
  EXPECT_EQ(plan->record.md5sums, (Md5Sums{{"again", kNew}, {"newdir", std::nullopt}}));
}

TEST(PlanRemove, FilesAndDirectories) {
  InstalledPackage old;
  old.version = "1.0-1";
  old.backup = std::vector<std::string>{"changed.conf", "same.conf"};
  old.md5sums = {{"changed.conf", kOld}, {"same.conf", kOld}, {"edited", kOld},
                 {"missing", kOld},      {"a", std::nullopt}, {"a/b", std::nullopt},
                 {"gone", std::nullopt}, {"", std::nullopt}};
  DiskFacts disk;
  disk.entries["changed.conf"] = file(kUser);
  disk.entries["same.conf"] = file(kOld);
  disk.entries["edited"] = file();  // changed but not backup-listed: no sum is taken
  for (const char* d : {"a", "a/b", ""}) disk.entries[d] = dir();
  const FactsWanted wanted = facts_for_remove(old);
  std::vector<std::string> sums = wanted.sums;
  std::sort(sums.begin(), sums.end());
  EXPECT_EQ(sums, (std::vector<std::string>{"changed.conf", "same.conf"}));

  const Plan plan = plan_remove("foo", old, disk, "p");
  EXPECT_EQ(find(plan, "changed.conf")->kind, Kind::kKeep);
  EXPECT_EQ(find(plan, "changed.conf")->side, ".zelkor_backup");
  EXPECT_EQ(find(plan, "same.conf")->kind, Kind::kDelete);
  EXPECT_EQ(find(plan, "edited")->kind, Kind::kDelete);
  EXPECT_EQ(find(plan, "missing")->kind, Kind::kMissing);
  EXPECT_EQ(find(plan, "gone")->kind, Kind::kMissing);
  EXPECT_TRUE(find(plan, "gone")->is_dir);
  EXPECT_EQ(find(plan, "")->kind, Kind::kSkip);  // the prefix dir
  EXPECT_EQ(paths_of(plan, Kind::kRemoveDir), (std::vector<std::string>{"a/b", "a"}));
  // Files before directories, so the directories are empty when their turn comes.
  const auto first_dir = std::find_if(plan.actions.begin(), plan.actions.end(),
                                      [](const Action& a) { return a.kind == Kind::kRemoveDir; });
  EXPECT_TRUE(std::none_of(first_dir, plan.actions.end(),
                           [](const Action& a) { return a.kind == Kind::kDelete; }));
  EXPECT_EQ(plan.phases, (std::vector<Phase>{{Phase::Kind::kRemove, old.md5sums.size()}}));

  // Without a backup list no sum is asked for.
  old.backup.reset();
  EXPECT_TRUE(facts_for_remove(old).sums.empty());
}

// A file has one owner: what a plan puts in place leaves the records of the other packages that
// list it; directories stay shared, side files and the plan's own records are left alone.
TEST(PlanTest, PlacedFilesLeaveOtherRecords) {
  auto record = [](const char* version, Md5Sums sums) {
    InstalledPackage r;
    r.version = version;
    r.md5sums = std::move(sums);
    return r;
  };
  const InstalledMap installed{
      {"tool", record("2.0-1", {{"d", std::nullopt}, {"d/readme", kOld}, {"d/keep", kOld}})},
      {"foo", record("1.0-1", {{"d/own", kOld}})},
      {"big", record("1.0-1", {{"d/a", kOld},
                               {"d/b", kOld},
                               {"d/c", kOld},
                               {"d/readme", kOld},
                               {"d/side", kOld},
                               {"x/1", kOld},
                               {"x/2", kOld}})},
      {"other", record("3.0-1", {{"unrelated", kOld}})},
  };
  // Replacing foo by clash: foo's own path is not given up (its record goes anyway).
  NewPackage next = package({"d/readme", "d/a", "d/own", "d/side"}, {"d"});
  next.name = "clash";
  next.version = "1.0-1";
  DiskFacts disk;
  for (const char* f : {"d/readme", "d/a", "d/own", "d/side"}) disk.entries[f] = file(kOld);
  disk.entries["d"] = dir();
  InstalledPackage foo = installed.at("foo");
  auto plan = plan_update("foo", foo, next, disk, "p", true);
  ASSERT_TRUE(plan);
  // As if d/side were a changed backup-listed file kept with the new one beside it.
  for (Action& a : plan->actions) {
    if (a.path == "d/side") a.side = ".zelkor_new";
  }
  const std::vector<Disowned> disowned = find_disowned(*plan, installed);
  // Without -f nothing is looked for, unless asked (a recovery).
  auto unforced = plan_update("foo", foo, next, DiskFacts{}, "p", false);
  ASSERT_TRUE(unforced);
  EXPECT_TRUE(find_disowned(*unforced, installed).empty());
  EXPECT_EQ(find_disowned(*unforced, installed, true).size(), 2U);
  ASSERT_EQ(disowned.size(), 2U);
  EXPECT_EQ(disowned[0].name, "tool");
  EXPECT_EQ(disowned[0].paths, (std::vector<std::string>{"d/readme"}));
  EXPECT_EQ(disowned[0].record.md5sums, (Md5Sums{{"d", std::nullopt}, {"d/keep", kOld}}));
  EXPECT_EQ(disowned[0].record.version, "2.0-1");
  EXPECT_EQ(disowned[1].name, "big");  // walked from the plan's side: it is the larger
  EXPECT_EQ(disowned[1].paths, (std::vector<std::string>{"d/readme", "d/a"}));
  EXPECT_EQ(disowned[1].record.md5sums.size(), 5U);
  EXPECT_EQ(disowned_line(*plan, disowned[0], "d/readme", "c:/"),
            "c://d/readme now belongs to clash-1.0-1, no longer to tool-2.0-1");

  // An install of a file found there with the same bytes takes it over too; a remove takes
  // nothing.
  Plan touch;
  touch.op = Operation::kInstall;
  touch.new_name = "clash";
  Action a;
  a.kind = Action::Kind::kTouch;
  a.path = "unrelated";
  touch.actions.push_back(a);
  touch.force = true;
  const auto taken = find_disowned(touch, installed);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0].name, "other");
  EXPECT_TRUE(taken[0].record.md5sums.empty());
  touch.op = Operation::kRemove;
  EXPECT_TRUE(find_disowned(touch, installed).empty());
}

}  // namespace
}  // namespace zelkor
