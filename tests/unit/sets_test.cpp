/*
 * Checks how sets of wanted packages are derived, either by undoing recorded history entries or by
 * reading an exported document. History changes carry an old and a new side for version, URL and
 * digest, and a rollback works from the old sides. The export tests write a document from
 * installed versions, pins, history and provenance, then parse it again and compare what survived.
 */
#include "change/sets.h"

#include <gtest/gtest.h>

namespace zelkor {
namespace {

// In the changes below, the fields after action and name come in pairs of old and new: versions,
// URLs, then digests. An empty old version fits an install, an empty new one a removal.
HistoryEntry entry(std::uint64_t n, std::vector<HistoryChange> changes) {
  HistoryEntry e;
  e.number = n;
  e.changes = std::move(changes);
  return e;
}

TEST(SetsTest, RollbackWantsEachPackageAsBeforeTheFirstEntryOfTheRange) {
  const std::vector<HistoryEntry> entries = {
      entry(1, {{"install", "foo", {}, "1.0-1", {}, "u1", {}, "s1"}}),
      entry(2, {{"update", "foo", "1.0-1", "2.0-1", "u1", "u2", "s1", "s2"},
                {"install", "bar", {}, "1.0-1", {}, "b", {}, "sb"}}),
      entry(3, {{"pin", "foo", {}, "2.0-1", {}, {}, {}, {}},
                {"remove", "bar", "1.0-1", {}, "b", {}, "sb", {}},
                {"remove", "foo", "2.0-1", {}, "u2", {}, "s2", {}},
                {"unpin", "foo", "2.0-1", {}, {}, {}, {}, {}}}),
  };
  // The first change of each package inside the range decides. For `foo` that is the update in
  // entry 2, whose old side gives 1.0-1, u1 and s1; for `bar` it is an install, so there was no
  // version before. Later changes to either package do not alter this.
  const auto from2 = rollback_wanted(entries, 2);
  ASSERT_TRUE(from2);
  ASSERT_EQ(from2->size(), 2u);
  const WantedPackage& foo = (*from2)[0];
  EXPECT_EQ(foo.name, "foo");
  EXPECT_EQ(foo.version, "1.0-1");
  EXPECT_EQ(foo.sha256, "s1");
  EXPECT_EQ(foo.url, "u1");
  EXPECT_EQ(foo.pinned, false);
  EXPECT_FALSE((*from2)[1].version) << "bar was not installed before entry 2";

  const auto from3 = rollback_wanted(entries, 3);
  ASSERT_TRUE(from3);
  // Here the first change of `foo` is the pin, which has no old version. The version it pinned,
  // 2.0-1, is therefore the one installed before entry 3, and the package was not pinned then.
  EXPECT_EQ((*from3)[0].version, "2.0-1");
  EXPECT_EQ((*from3)[0].pinned, false);
  EXPECT_EQ((*from3)[1].version, "1.0-1");

  const auto missing = rollback_wanted(entries, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "there is no history entry 4 to roll back (the entries are 1 to 3)");
}

TEST(SetsTest, RollbackFilesAreTheOldSidesOfTheLastEntries) {
  const std::vector<HistoryEntry> entries = {
      entry(1, {{"remove", "old", "1-1", {}, {}, {}, {}, {}}}),
      entry(2, {{"install", "foo", {}, "1.0-1", {}, {}, {}, {}}}),
      entry(3, {{"update", "foo", "1.0-1", "2.0-1", {}, {}, {}, {}},
                {"pin", "foo", {}, "2.0-1", {}, {}, {}, {}}}),
  };
  // The second argument counts entries from the end, unlike the entry number that
  // `rollback_wanted` takes. The last two are entries 2 and 3, of which only the update has an old
  // version; installs and pins name no file.
  EXPECT_EQ(rollback_files(entries, 2), std::vector<std::string>{"foo-1.0-1.zelkor.zip"});
  // A count beyond the history takes all entries. Files come out oldest entry first.
  EXPECT_EQ(rollback_files(entries, 10),
            (std::vector<std::string>{"old-1-1.zelkor.zip", "foo-1.0-1.zelkor.zip"}));
}

TEST(SetsTest, AnExportedDocumentReadsBack) {
  InstalledMap installed;
  installed["zed"].version = "1-1";
  installed["abc"].version = "2.0-3";
  const std::vector<HistoryEntry> history = {entry(1, {{"install",
                                                        "abc",
                                                        {},
                                                        "2.0-3",
                                                        {},
                                                        "https://u:pw@h/abc-2.0-3.zelkor.zip",
                                                        {},
                                                        std::string(64, 'a')}})};
  const std::string doc = export_document(installed, {{"abc", "2.0-3"}}, history, "no-cache");
  // The password must not reach the document. Only it is masked, as `***`, so the user name stays
  // and the URL still parses when read back.
  EXPECT_EQ(doc.find("pw@"), std::string::npos);
  const auto wanted = parse_export_document(doc, "doc.json");
  ASSERT_TRUE(wanted) << wanted.error().message;
  ASSERT_EQ(wanted->size(), 2u);
  // Packages are written by name, so `abc` precedes `zed` although it was added second.
  EXPECT_EQ((*wanted)[0].name, "abc");
  EXPECT_EQ((*wanted)[0].url, "https://u:***@h/abc-2.0-3.zelkor.zip");
  EXPECT_EQ((*wanted)[0].sha256, std::string(64, 'a'));
  EXPECT_EQ((*wanted)[0].pinned, true);
  EXPECT_EQ((*wanted)[1].name, "zed");
  EXPECT_EQ((*wanted)[1].sha256, "") << "no origin known";
  EXPECT_EQ((*wanted)[1].pinned, false);

  // The provenance of the installed version wins over the history; that of another version not.
  ProvenanceMap provenance;
  provenance["zed"] = {"1-1", "r",  "http://h/zed-1-1.zelkor.zip", std::string(64, 'b'), "",
                       "",    "c:/"};
  // Describes 1.0-1 while 2.0-3 is installed, so it must be ignored and the digest of `abc` must
  // still come from the history.
  provenance["abc"] = {"1.0-1", "r",  "http://h/abc-1.0-1.zelkor.zip", std::string(64, 'c'), "",
                       "",      "c:/"};
  const auto known = parse_export_document(
      export_document(installed, {}, history, "no-cache", provenance), "doc.json");
  ASSERT_TRUE(known) << known.error().message;
  EXPECT_EQ((*known)[0].sha256, std::string(64, 'a'));
  EXPECT_EQ((*known)[1].url, "http://h/zed-1-1.zelkor.zip");
  EXPECT_EQ((*known)[1].sha256, std::string(64, 'b'));
}

TEST(SetsTest, DriveLettersArePathsNotSchemes) {
  const std::string doc =
      R"({"format":"zelkor-export","version":1,"packages":[)"
      R"({"name":"a","version":"1-1","url":"c:/zelkor/cache/a-1-1.zelkor.zip"},)"
      R"({"name":"b","version":"1-1","url":"HTTPS://h/b-1-1.zelkor.zip"}]})";
  const auto wanted = parse_export_document(doc, "d");
  ASSERT_FALSE(wanted);
  // That the error names entry 2 proves entry 1 passed: `c:` was read as a drive and not as a
  // scheme. The scheme is compared by case, so `HTTPS` is refused.
  EXPECT_NE(wanted.error().message.find("entry 2 (b): the URL HTTPS://h/b-1-1.zelkor.zip has a "
                                        "scheme other than http or https"),
            std::string::npos);
}

}  // namespace
}  // namespace zelkor
