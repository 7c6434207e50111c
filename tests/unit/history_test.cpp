#include "history.h"

#include <gtest/gtest.h>

#include "pins.h"
#include "test_support.h"

namespace zelkor {
namespace {

const char* kEntry =
    R"({"number":3,"t":1.5,"time":"2027-01-01 10:00:00","command":"zelkor install foo",)"
    R"("changes":[{"op":"install","name":"foo","to":"1.0-1","to_sha256":"aa"}]})";

TEST(HistoryTest, EntriesRoundTripThroughTheirLine) {
  HistoryEntry e;
  e.number = 7;
  e.t = 12.25;
  e.time = "2027-01-02 03:04:05";
  e.command = "zelkor update -y";
  e.changes.push_back({"update", "foo", "1.0-1", "2.0-1", "u1", "u2", "s1", "s2"});
  e.changes.push_back({"unpin", "bar", "1.0-1", {}, {}, {}, {}, {}});
  const History h = parse_history(history_entry_line(e) + "\n");
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_TRUE(h.damaged.empty());
  EXPECT_TRUE(h.unwritable.empty());
  EXPECT_EQ(h.entries[0].number, 7u);
  EXPECT_EQ(h.entries[0].command, e.command);
  EXPECT_EQ(h.entries[0].changes, e.changes);
  EXPECT_EQ(describe_change(e.changes[0]), "update foo 1.0-1 -> 2.0-1");
  EXPECT_EQ(describe_change(e.changes[1]), "unpin bar-1.0-1");
}

TEST(HistoryTest, DamagedLinesAreNamedAndTheRestIsRead) {
  struct Case {
    std::string line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"{oops", "not valid JSON at column 2"},
      {"[1]", "not a JSON object"},
      {R"({"changes":[]})", "no entry number"},
      {R"({"number":9,"changes":[{"op":"explode","name":"x","to":"1-1"}]})", "unknown kind"},
      {R"({"number":9,"changes":[{"op":"update","name":"x","to":"1-1"}]})", "without its versions"},
      {R"({"number":2,"changes":[]})", "does not follow 3"},
  };
  for (const Case& c : cases) {
    const History h = parse_history(std::string(kEntry) + "\n" + c.line + "\n");
    ASSERT_EQ(h.entries.size(), 1u) << c.line;
    ASSERT_EQ(h.damaged.size(), 1u) << c.line;
    EXPECT_EQ(h.damaged[0].line, 2u);
    EXPECT_NE(h.damaged[0].reason.find(c.reason), std::string::npos) << h.damaged[0].reason;
    EXPECT_TRUE(h.unwritable.empty()) << "a damaged line in a whole file may be followed";
  }
}

TEST(HistoryTest, OnlyAFileReadToItsEndMayBeAddedTo) {
  EXPECT_TRUE(parse_history("").unwritable.empty());
  EXPECT_EQ(parse_history(kEntry).unwritable, "its last line is not finished");
  EXPECT_EQ(parse_history(std::string(kEntry) + "\n\xff\n").unwritable,
            "it is not valid UTF-8 text");
}

TEST(HistoryTest, CommandLinesMaskPasswordsAndQuoteBlanks) {
  EXPECT_EQ(history_command_line({"install", "-y", "https://u:secret@host/a b", "x\"y"}),
            R"(zelkor install -y "https://u:***@host/a b" "x\"y")");
  EXPECT_EQ(history_command_line({"--prefix", "", "remove"}), R"(zelkor --prefix "" remove)");
}

TEST(HistoryTest, OriginIsTheNewestChangeThatInstalledThatVersion) {
  HistoryEntry a, b;
  a.changes = {{"install", "foo", {}, "1.0-1", {}, "old", {}, "s-old"}};
  b.changes = {{"update", "foo", "1.0-1", "2.0-1", "old", "new", "s-old", "s-new"},
               {"remove", "foo", "2.0-1", {}, "new", {}, "s-new", {}},
               {"install", "foo", {}, "1.0-1", {}, "again", {}, "s-again"}};
  const std::vector<HistoryEntry> entries = {a, b};
  const auto one = origin_of("foo", "1.0-1", entries, "no-such-cache");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->url, "again");
  EXPECT_EQ(one->sha256, "s-again");
  EXPECT_EQ(origin_of("foo", "2.0-1", entries, "no-such-cache")->sha256, "s-new");
  EXPECT_FALSE(origin_of("foo", "3.0-1", entries, "no-such-cache"));
}

TEST(HistoryTest, ARunWritesOneEntryAndARecoveryDoesNotRepeatIt) {
  const test::TempDir dir;
  const RootFiles files = RootFiles::in(dir.str());
  const HistoryChange foo{"install", "foo", {}, "1.0-1", {}, "u", {}, "s"};
  const HistoryChange bar{"remove", "bar", "1.0-1", {}, "b", {}, "t", {}};
  {
    HistoryRecorder run = HistoryRecorder::open(files, "zelkor install foo");
    run.add(foo);
    run.add(bar);
  }
  // The next run finishes the change its journal still describes: already in the entry.
  HistoryRecorder next = HistoryRecorder::open(files, "zelkor remove -n");
  next.add(bar, true);
  History h = read_history(files.history);
  ASSERT_EQ(h.entries.size(), 1u);
  EXPECT_EQ(h.entries[0].changes, (std::vector<HistoryChange>{foo, bar}));
  // A change it finishes that is not there yet is its own entry.
  next.add(foo, true);
  h = read_history(files.history);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[1].number, 2u);
  EXPECT_EQ(h.entries[1].command, "zelkor remove -n");
  EXPECT_EQ(h.entries[1].changes, std::vector<HistoryChange>{foo});
}

TEST(PinsTest, WhatMovesAPinnedPackageIsRefused) {
  const Pins pins = {{"foo", "1.0-1"}};
  struct Case {
    std::vector<std::string> specs;
    bool update, force, refused;
  };
  const std::vector<Case> cases = {
      {{"foo"}, true, false, true},        {{"foo-2.0-1"}, true, false, true},
      {{"foo-1.0-1"}, true, true, false},  {{"foo..bar"}, true, false, true},
      {{"bar..foo"}, true, false, false},  {{"foo"}, false, false, false},
      {{"foo"}, false, true, true},        {{"foo-2.0-1"}, false, false, true},
      {{"foo-1.0-1"}, false, true, false}, {{"bar", "foo-3-1"}, false, false, true},
  };
  for (const Case& c : cases) {
    const auto got = check_pins(c.specs, pins, c.update, c.force);
    EXPECT_EQ(!got, c.refused) << c.specs.back() << " update=" << c.update;
    if (!got) {
      EXPECT_EQ(got.error().message,
                "package foo is pinned at 1.0-1 (zelkor unpin foo to change it)");
    }
  }
}

TEST(PinsTest, StalePinsAreDropped) {
  Pins pins = {{"foo", "1.0-1"}, {"bar", "1.0-1"}, {"gone", "1.0-1"}};
  InstalledMap installed;
  installed["foo"].version = "1.0-1";
  installed["bar"].version = "2.0-1";
  const Pins dropped = drop_stale_pins(pins, installed);
  EXPECT_EQ(pins, (Pins{{"foo", "1.0-1"}}));
  EXPECT_EQ(dropped, (Pins{{"bar", "1.0-1"}, {"gone", "1.0-1"}}));
}

}  // namespace
}  // namespace zelkor
