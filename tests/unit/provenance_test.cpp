/*
 * Exercises the per-package record of where an installed package came from. Changes go through a
 * JSON file on disk: each call names the entry to drop, the entry to set and the facts to store,
 * and the map is loaded again to see the outcome. Further tests feed in damaged files, compare a
 * requested prefix with the remembered one, and send the facts through the journal's text form and
 * back.
 */
#include "provenance.h"

#include <gtest/gtest.h>

#include "change/journal.h"
#include "test_support.h"

namespace zelkor {
namespace {

// Just the version and the prefix vary; the URLs keep their 1.0-1 text even for sample("2", ...),
// so two samples with equal arguments compare equal.
Provenance sample(std::string version = "1.0-1", std::string prefix = "c:/") {
  return {std::move(version),   "http://h/repo/",  "http://h/repo/tool-1.0-1.zelkor.zip",
          std::string(64, 'a'), "3CABEF3B4628A1B", "timestamp:1\tfile:tool \"1\"",
          std::move(prefix)};
}

TEST(Provenance, ChangesFollowThePackage) {
  test::TempDir dir;
  const std::string path = dir.str() + "/provenance.json";
  ASSERT_TRUE(load_provenance(path)->empty());  // no file yet: nothing recorded
  ASSERT_TRUE(change_provenance(path, {}, "tool", sample()));
  ASSERT_TRUE(change_provenance(path, {}, "other", sample("2", "c:/p2")));
  EXPECT_EQ(load_provenance(path)->at("tool"), sample());
  // An update under a new name replaces the old entry.
  ASSERT_TRUE(change_provenance(path, "tool", "tool2", sample("1.1-1")));
  auto map = *load_provenance(path);
  EXPECT_FALSE(map.contains("tool"));
  EXPECT_EQ(map.at("tool2").version, "1.1-1");
  // An install without provenance drops a stale entry; a remove drops its own.
  ASSERT_TRUE(change_provenance(path, {}, "tool2", std::nullopt));
  ASSERT_TRUE(change_provenance(path, "other", {}, std::nullopt));
  EXPECT_TRUE(load_provenance(path)->empty());
}

TEST(Provenance, DamagedRecordsFailNamingTheFile) {
  test::TempDir dir;
  // In turn: cut-off JSON, a wrong top-level type, a foreign format name, an unknown version, and
  // a package entry with nothing but its version.
  for (const std::string text :
       {"{", "[]", R"({"format":"other","version":1,"packages":{}})",
        R"({"format":"zelkor-provenance","version":9,"packages":{}})",
        R"({"format":"zelkor-provenance","version":1,"packages":{"a":{"version":"1"}}})"}) {
    const std::string path = to_utf8(dir.write("p.json", text));
    const auto map = load_provenance(path);
    ASSERT_FALSE(map) << text;
    EXPECT_NE(map.error().message.find(path), std::string::npos);
  }
}

TEST(Provenance, PrefixChecks) {
  ProvenanceMap map{{"editor", sample("1.0-1", "c:/p2")}, {"old", sample("0.1", "")}};
  // A trailing "/" or "/." still names c:/p2, so spelling alone must not refuse a run.
  EXPECT_TRUE(check_prefix(map, "editor", "1.0-1", "c:/p2/"));
  EXPECT_TRUE(check_prefix(map, "editor", "1.0-1", "c:/p2/."));
  const auto refused = check_prefix(map, "editor", "1.0-1", "c:/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "package editor was installed under c:/p2; run with --prefix c:/p2");
  // Facts about another version, or no remembered prefix: as before, under any prefix.
  EXPECT_TRUE(check_prefix(map, "editor", "2.0-1", "c:/"));
  EXPECT_TRUE(check_prefix(map, "old", "0.1", "c:/anything"));
  EXPECT_TRUE(check_prefix(map, "unknown", "1", "c:/"));
  EXPECT_TRUE(same_prefix("c:/", "c:/"));
  EXPECT_FALSE(same_prefix("c:/", "c:/p2"));
}

TEST(Provenance, TheJournalCarriesIt) {
  Plan plan;
  plan.op = Operation::kInstall;
  plan.new_name = "tool";
  plan.new_version = "1.0-1";
  plan.record.version = "1.0-1";
  plan.provenance = sample();
  const std::string prefix = "c:/", dir = "c:/zelkor/tmp/.tmpabcdef";
  auto back = parse_journal(journal_text(JournalRef{plan, prefix, dir}));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->plan.provenance, sample());
  // Absent facts must come back as absent, not as a Provenance with empty fields.
  plan.provenance.reset();
  back = parse_journal(journal_text(JournalRef{plan, prefix, dir}));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->plan.provenance);
}

}  // namespace
}  // namespace zelkor
