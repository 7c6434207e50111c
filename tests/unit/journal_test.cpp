// The journal's text: every field of a plan written and read back, the format version a plan
// needs, the exact text of one journal, and the refusal of damaged ones.

#include "change/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "change/plan.h"

namespace zelkor {
namespace {

using Kind = Action::Kind;

// Builds plans by hand, turns them into journal text with journal_text and reads them back with
// parse_journal, so that writer and reader are checked against each other. One test compares a
// journal with a literal text, which also catches a change made alike on both sides. Another
// assembles damaged texts from a header, a record and action lines, and expects the exact message
// for each. The helpers action and plan_of supply the plans, and describe is tested on the same
// ones.
Action action(Kind kind, std::string path, std::string side = {}) {
  Action a;
  a.kind = kind;
  a.path = std::move(path);
  a.side = std::move(side);
  return a;
}

// Every kind and flag a version 1 journal holds, with paths that JSON must escape.
std::vector<Action> version_1_actions() {
  // Each flag is set through back(), so it applies to the action pushed just before it; a new push
  // must not come between an action and its flag. Adding an action that needs a later format here
  // would break the cases that expect version 1, and with_dir_time, which starts from this list,
  // would no longer show that a directory's time alone asks for version 3.
  std::vector<Action> actions;
  actions.push_back(action(Kind::kMakeDir, "app"));
  actions.back().whole = true;
  actions.push_back(action(Kind::kMakeDir, "app/sub"));
  actions.back().covered = true;
  // The quote, the backslash and the non-ASCII letters must all come back unchanged. The backslash
  // has spaces around it, so no ".." component arises, which parse_journal would refuse.
  actions.push_back(action(Kind::kPlace, "app/sub/\"quoted\" \\ ñandú 日本.txt"));
  actions.back().covered = true;
  actions.push_back(action(Kind::kPlace, "etc/a.conf"));
  actions.back().keep_existing = true;
  // Side suffixes must be ones the reader knows: an arbitrary one would be refused on the way
  // back, as the "/../../b" case further down shows.
  actions.push_back(action(Kind::kPlace, "etc/b.conf", ".zelkor_new"));
  actions.push_back(action(Kind::kKeep, "etc/old.conf", ".zelkor_save"));
  actions.push_back(action(Kind::kDelete, "bin/old.exe"));
  actions.push_back(action(Kind::kMissing, "gone"));
  actions.back().is_dir = true;
  // The same kind as the action before but without is_dir, so the flag has to be stored in the
  // text and cannot be inferred from the kind.
  actions.push_back(action(Kind::kMissing, "gone.txt"));
  actions.push_back(action(Kind::kSkip, "bin"));
  actions.push_back(action(Kind::kRemoveDir, "olddir"));
  return actions;
}

// Fills the fields that fit the operation: an install has only the new side, a remove only the old
// side, an update both. The sides left out keep their defaults, so the round trip also covers
// empty names and a default record.
Plan plan_of(Operation op, std::vector<Action> actions) {
  Plan plan;
  plan.op = op;
  if (op != Operation::kInstall) {
    plan.old_name = "foo";
    plan.old_version = "1.0-1";
  }
  if (op != Operation::kRemove) {
    // An update also changes the name, so old and new name mixed up by the writer, the reader or
    // describe would show.
    plan.new_name = op == Operation::kUpdate ? "foo-ng" : "foo";
    plan.new_version = "2.0-1";
    // The fraction has six digits, 16 significant digits in all, so a writer that prints doubles
    // with less precision fails the round trip.
    plan.record.t = 1700000000.123456;
    plan.record.version = "2.0-1";
    // One entry without a checksum and one with: the first is written as null, the second as a
    // string of 32 letters.
    plan.record.md5sums = {{"app", std::nullopt}, {"app/f", std::string(32, 'a')}};
    plan.record.backup = std::vector<std::string>{"etc/a.conf"};
  }
  plan.actions = std::move(actions);
  return plan;
}

// The format version in the first line of a journal's text.
int version_of(const std::string& text) {
  // Takes the first match, which is the header's, before the record's own "version" on the second
  // line. The header's "old_version" does not match, because the searched text has a quote
  // directly before the v.
  const std::size_t at = text.find("\"version\":");
  // The searched text is 10 characters long, so at + 10 is the first digit, and stoi stops at the
  // comma: "version":3,"op" gives 3. Without a match the result is -1, which equals none of the
  // expected versions.
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 10));
}

// A plan written and read back is the same plan, every action field included (the phases,
// which only the bars use, are not written), and the text has the lowest version that holds
// its actions: 2 with a touch, 3 with a file's extracted path or a directory's times.
TEST(Journal, WrittenAndReadBackGivesTheSamePlan) {
  std::vector<Action> with_touch = version_1_actions();
  with_touch.push_back(action(Kind::kTouch, "bin/same.dll"));
  // Larger than 32 bits can hold, so a time narrowed on the way would come back different.
  with_touch.back().time = 1234567890123;
  // Copied after the touch was added, so this plan needs both version 2 and version 3 features,
  // and the higher one must win.
  std::vector<Action> with_source = with_touch;
  with_source.push_back(action(Kind::kPlace, "bin/flat.exe"));
  with_source.back().source = ".zelkor_flat/7";
  std::vector<Action> with_dir_time = version_1_actions();
  with_dir_time.push_back(action(Kind::kMakeDir, "bin"));
  with_dir_time.back().timed = true;
  // A negative time must survive as well. For a directory, timed has to be set along with it.
  with_dir_time.back().time = -86400;
  struct Case {
    const char* name;
    Plan plan;
    int version;
  } cases[] = {
      {"an install", plan_of(Operation::kInstall, version_1_actions()), 1},
      {"an update", plan_of(Operation::kUpdate, version_1_actions()), 1},
      {"a remove", plan_of(Operation::kRemove, version_1_actions()), 1},
      {"an empty plan", plan_of(Operation::kRemove, {}), 1},
      {"a touch", plan_of(Operation::kUpdate, with_touch), 2},
      {"a flat source", plan_of(Operation::kUpdate, with_source), 3},
      {"a directory without a copy", plan_of(Operation::kInstall, with_dir_time), 3},
  };
  const std::string prefix = "c:/";
  const std::string extraction = "c:/zelkor/tmp/.tmpAb12Cd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = journal_text(JournalRef{c.plan, prefix, extraction});
    EXPECT_EQ(version_of(text), c.version);
    auto back = parse_journal(text);
    // Stops the test before back is dereferenced without a value. The remaining cases are then not
    // run.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->prefix, prefix);
    EXPECT_EQ(back->extraction_dir, extraction);
    EXPECT_EQ(back->plan.op, c.plan.op);
    EXPECT_EQ(back->plan.old_name, c.plan.old_name);
    EXPECT_EQ(back->plan.old_version, c.plan.old_version);
    EXPECT_EQ(back->plan.new_name, c.plan.new_name);
    EXPECT_EQ(back->plan.new_version, c.plan.new_version);
    EXPECT_EQ(back->plan.record, c.plan.record);
    // The sizes must agree before the loop indexes both lists; with a shorter list read back, the
    // loop would run past its end.
    ASSERT_EQ(back->plan.actions.size(), c.plan.actions.size());
    for (std::size_t i = 0; i < c.plan.actions.size(); ++i) {
      EXPECT_EQ(back->plan.actions[i], c.plan.actions[i]) << c.plan.actions[i].path;
    }
    // Written again, it is the same text.
    EXPECT_EQ(journal_text(JournalRef{back->plan, prefix, extraction}), text);
  }
}

// The text itself, which a later version of the program reads.
TEST(Journal, TheTextOfAJournal) {
  // Starts without actions, so the four pushed below are the whole list and give "actions":4 in
  // the header. The directory's time and the file's source make it version 3.
  Plan plan = plan_of(Operation::kUpdate, {});
  plan.actions.push_back(action(Kind::kMakeDir, "bin"));
  plan.actions.back().timed = true;
  plan.actions.back().time = 1600000000;
  plan.actions.push_back(action(Kind::kPlace, "bin/a", ".zelkor_new"));
  plan.actions.back().source = ".zelkor_flat/0";
  plan.actions.push_back(action(Kind::kTouch, "bin/b"));
  plan.actions.back().time = 1650000000;
  plan.actions.push_back(action(Kind::kMissing, "d"));
  plan.actions.back().is_dir = true;
  // The order is header, record, then one line per action in plan order: kind letter, path, side
  // suffix, flags. The fifth element depends on the kind: a number for the times of "M" and "T", a
  // string for the source of "P". The flags of the timed directory are 0, so its time shows only
  // as that extra element, while is_dir gives the 2 in the last line.
  EXPECT_EQ(journal_text(JournalRef{plan, "c:/", "c:/zelkor/tmp/.tmpAb12Cd"}),
            "{\"format\":\"zelkor-journal\",\"version\":3,\"op\":\"update\",\"prefix\":\"c:/\","
            "\"extraction_dir\":\"c:/zelkor/tmp/.tmpAb12Cd\",\"old_name\":\"foo\","
            "\"old_version\":\"1.0-1\",\"new_name\":\"foo-ng\",\"new_version\":\"2.0-1\","
            "\"actions\":4}\n"
            "{\"record\":{\"t\":1700000000.123456,\"version\":\"2.0-1\",\"md5sums\":{\"app\":null,"
            "\"app/f\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"},\"backup\":[\"etc/a.conf\"]}}\n"
            "[\"M\",\"bin\",\"\",0,1600000000]\n"
            "[\"P\",\"bin/a\",\".zelkor_new\",0,\".zelkor_flat/0\"]\n"
            "[\"T\",\"bin/b\",\"\",0,1650000000]\n"
            "[\"W\",\"d\",\"\",2]\n");
}

// A journal this program did not write whole is refused with what is wrong with it.
TEST(Journal, DamagedJournalsAreRefusedWithTheirReasons) {
  // The count goes into the header as given, independent of the lines appended after it, so a case
  // can announce two actions and supply one. Version and op are free as well, to pair a line with
  // a version too old for it.
  auto head = [](int version, int count, const char* op = "install") {
    return "{\"format\":\"zelkor-journal\",\"version\":" + std::to_string(version) + ",\"op\":\"" +
           op +
           "\",\"prefix\":\"c:/\",\"extraction_dir\":\"c:/zelkor/tmp/.tmpAb12Cd\","
           "\"old_name\":\"\",\"old_version\":\"\",\"new_name\":\"a\",\"new_version\":\"1.0-1\","
           "\"actions\":" +
           std::to_string(count) + "}\n";
  };
  const std::string record = "{\"record\":{\"t\":1.5,\"version\":\"1.0-1\",\"md5sums\":{}}}\n";
  // Each text is meant to have one fault, or to show which is reported first. The version 99 text
  // has neither an op nor a usable record, yet the version is what must be named, so it is checked
  // before the rest.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "it is too short"},
      {"garbage\n", "it is too short"},
      {head(1, 0) + record.substr(0, record.size() - 1), "it ends in the middle of a line"},
      {"garbage\n" + record, "its first line is damaged"},
      {"[1]\n" + record, "its first line is damaged"},
      {"{\"format\":\"other\",\"version\":1}\n" + record, "it is not a journal of this program"},
      {"{\"format\":\"zelkor-journal\"}\n" + record, "it is not a journal of this program"},
      {"{\"format\":\"zelkor-journal\",\"version\":99}\n{}\n",
       "it has format version 99, which this version of the program does not know"},
      {head(1, 0, "upgrade") + record, "its first line is damaged or it is incomplete"},
      {head(1, 2) + record + "[\"S\",\"a\",\"\",0]\n",
       "its first line is damaged or it is incomplete"},
      {head(1, 0) + "{\"recor\":{}}\n", "its record line is damaged"},
      {head(1, 0) + "{\"record\":{\"version\":1,\"md5sums\":{}}}\n",
       "its record is damaged: \"version\" is missing or not a string"},
      {head(1, 1) + record + "[\"X\",\"a\",\"\",0]\n", "its line 3 is damaged"},
      {head(1, 1) + record + "[\"S\",\"a\",\"\"]\n", "its line 3 is damaged"},
      {head(1, 1) + record + "[\"S\",\"a\",\"\",\"0\"]\n", "its line 3 is damaged"},
      {head(1, 1) + record + "[\"SS\",\"a\",\"\",0]\n", "its line 3 is damaged"},
      {head(1, 1) + record + "[\"S\",\"a\",\"\",0,5]\n", "its line 3 is damaged"},
      // Touches come with version 2, and always with their times.
      {head(1, 1) + record + "[\"T\",\"a\",\"\",0,5]\n", "its line 3 is damaged"},
      {head(2, 1) + record + "[\"T\",\"a\",\"\",0]\n", "its line 3 is damaged"},
      // A file's extracted path and a directory's times come with version 3.
      {head(2, 1) + record + "[\"P\",\"a\",\"\",0,\".zelkor_flat/0\"]\n", "its line 3 is damaged"},
      {head(2, 1) + record + "[\"M\",\"a\",\"\",0,5]\n", "its line 3 is damaged"},
      {head(3, 1) + record + "[\"P\",\"a\",\"\",0,\"\"]\n", "its line 3 is damaged"},
      {head(3, 1) + record + "[\"P\",\"a\",\"\",0,5]\n", "its line 3 is damaged"},
      {head(3, 2) + record + "[\"S\",\"a\",\"\",0]\n[\"M\",\"a\",\"\",0,\"x\"]\n",
       "its line 4 is damaged"},
      // Its paths are outside input: nothing outside the prefix dir, however it is spelled, and
      // no side suffix but those this program uses.
      {head(1, 1) + record + "[\"D\",\"../victim/secret.txt\",\"\",0]\n",
       "its line 3: the path ../victim/secret.txt holds a \"..\" component: refused, a change "
       "only touches paths below its prefix dir"},
      {head(1, 2) + record + "[\"S\",\"a\",\"\",0]\n[\"K\",\"a\\\\..\\\\..\\\\b\",\"\",0]\n",
       "its line 4: the path a\\..\\..\\b holds a \"..\" component: refused, a change only "
       "touches paths below its prefix dir"},
      {head(1, 1) + record + "[\"D\",\"/etc/passwd\",\"\",0]\n",
       "its line 3: the path /etc/passwd is absolute: refused, a change only touches paths below "
       "its prefix dir"},
      {head(1, 1) + record + "[\"R\",\"d:/x\",\"\",0]\n",
       "its line 3: the path d:/x holds a drive letter: refused, a change only touches paths "
       "below its prefix dir"},
      {head(3, 1) + record + "[\"P\",\"a\",\"\",0,\"../../x\"]\n",
       "its line 3: the path ../../x holds a \"..\" component: refused, a change only touches "
       "paths below its prefix dir"},
      {head(1, 1) + record + "[\"K\",\"a\",\"/../../b\",0]\n",
       "its line 3: the side suffix /../../b is not one this program uses: refused"},
      {head(1, 0) +
           "{\"record\":{\"version\":\"1\",\"md5sums\":{\"../x\":null},\"backup\":null}}\n",
       "its record is damaged: recorded path ../x holds a \"..\" component: refused, remove and "
       "update only touch paths below the prefix dir"},
      {head(1, 1) + record + std::string(100000, '[') + "\n",
       "its line 3 nests values deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_journal(c.text);
    // error() may be read only when there is no value, so a text accepted by mistake ends the test
    // here.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
  }
  // The same lines whole are a journal.
  EXPECT_TRUE(
      parse_journal(head(3, 2) + record + "[\"S\",\"a\",\"\",0]\n[\"M\",\"a\",\"\",0,5]\n"));
}

// The plans have no actions, so the text comes from the operation, names and versions alone. An
// install names the new side, a remove the old one and an update both, each as name, hyphen,
// version.
TEST(Journal, Describe) {
  EXPECT_EQ(describe(plan_of(Operation::kInstall, {})), "install of foo-2.0-1");
  EXPECT_EQ(describe(plan_of(Operation::kUpdate, {})), "update of foo-1.0-1 to foo-ng-2.0-1");
  EXPECT_EQ(describe(plan_of(Operation::kRemove, {})), "remove of foo-1.0-1");
}

}  // namespace
}  // namespace zelkor
