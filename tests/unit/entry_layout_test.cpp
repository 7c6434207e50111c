// The layout of an archive's entries, as a table: names in; the listing, the chains of entries
// that name one file and the choice of the walk in order out. No file system is touched.

#include "entry_layout.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor {
namespace {

constexpr std::size_t kNone = EntryLayout::kNone;

// A file system that compares names with ASCII letters in upper case, as one that folds case
// does: the same components, other bytes.
std::string upper_case(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return folded;
}

std::vector<ZipEntry> entries_named(const std::vector<std::string>& names) {
  std::vector<ZipEntry> entries;
  for (const auto& name : names) entries.push_back({.name = name});
  return entries;
}

// The entries of every task's chain, in order.
std::vector<std::vector<std::size_t>> chains_of(const EntryLayout& layout) {
  std::vector<std::vector<std::size_t>> chains;
  for (const std::size_t task : layout.tasks) {
    std::vector<std::size_t>& chain = chains.emplace_back();
    for (std::size_t i = task; i != kNone; i = layout.next_same[i]) chain.push_back(i);
  }
  return chains;
}

TEST(EntryLayout, Table) {
  using Chains = std::vector<std::vector<std::size_t>>;
  const struct {
    const char* label;
    std::vector<std::string> names;
    NameFold fold;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    Chains chains;  // left unchecked for archives taken in order
    bool in_order = false;
    std::size_t named = kNone;  // kNone: every entry
    NameRefusal refusal = NameRefusal::kNone;
  } cases[] = {
      {"directories above entries, each before what is below it",
       {"a/b/c.txt", "a/d.txt", "e/", "a/b/"},
       nullptr,
       {"a", "a/b", "e"},
       {"a/b/c.txt", "a/d.txt"},
       {{0}, {1}, {2}, {3}}},
      {"entries of one name form a chain; the file keeps its first place",
       {"x.txt", "d/", "x.txt", "d/y", "x.txt", "d/"},
       nullptr,
       {"d"},
       {"x.txt", "d/y"},
       {{0, 2, 4}, {1}, {3}, {5}}},
      {"names that fold alike are one path, spelled as the first entry spelled each component",
       {"Dir/A.txt", "dir/Sub/b.txt", "DIR/a.TXT", "dIR/sub/"},
       upper_case,
       {"Dir", "Dir/Sub"},
       {"Dir/A.txt", "Dir/Sub/b.txt"},
       {{0, 2}, {1}, {3}}},
      {"without folding they are separate paths",
       {"Dir/A.txt", "dir/a.txt"},
       nullptr,
       {"Dir", "dir"},
       {"Dir/A.txt", "dir/a.txt"},
       {{0}, {1}}},
      {"control files are extracted but not listed; directories named so are",
       {".zelkor_backup", "a/.zelkor_x", ".zelkor_dir/f", "b"},
       nullptr,
       {"a", ".zelkor_dir"},
       {"a/.zelkor_x", "b"},
       {{0}, {1}, {2}, {3}}},
      {"a refused name ends the layout; it is still a task, to be opened",
       {"ok.txt", "d/x", "../escape", "later.txt"},
       nullptr,
       {"d"},
       {"ok.txt", "d/x"},
       {{0}, {1}, {2}},
       false,
       2,
       NameRefusal::kOutside},
      {"a name that is not UTF-8 too",
       {"ok.txt", "\xff.txt", "later.txt"},
       nullptr,
       {},
       {"ok.txt"},
       {{0}, {1}},
       false,
       1,
       NameRefusal::kNotUtf8},
      {"a file where another entry needs a directory",
       {"a", "a/b.txt"},
       nullptr,
       {},
       {"a", "a/b.txt"},
       {},
       true},
      {"a directory where another entry puts a file",
       {"a/b.txt", "a"},
       nullptr,
       {"a"},
       {"a/b.txt"},
       {},
       true},
      {"the same, only once names fold",
       {"A/b.txt", "a"},
       upper_case,
       {"A"},
       {"A/b.txt"},
       {},
       true},
      {"names not in the form of their paths are listed cleaned",
       {"./x/a.txt", "x//b.txt", "x/a.txt", "./"},
       nullptr,
       {"x"},
       {"x/a.txt", "x/b.txt"},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<ZipEntry> entries = entries_named(c.names);
    const EntryLayout layout = lay_out_entries(entries, c.fold);
    EXPECT_EQ(layout.in_order, c.in_order);
    EXPECT_EQ(layout.named, c.named == kNone ? entries.size() : c.named);
    EXPECT_EQ(layout.refusal, c.refusal);
    if (!c.in_order) {
      EXPECT_EQ(chains_of(layout), c.chains);
    }
    const ExtractedFiles listed = listed_paths(layout);
    EXPECT_EQ(listed.dirs, c.dirs);
    EXPECT_EQ(listed.files, c.files);
    EXPECT_TRUE(listed.sums.empty());
  }
}

// Every entry's path is the one the listing spells, and each path comes after the directory it
// is in.
TEST(EntryLayout, EveryEntryHasItsListedPath) {
  const std::vector<ZipEntry> entries =
      entries_named({"Top/", "top/Mid/f.txt", "TOP/mid/F.TXT", "top/other/", "g.txt"});
  const EntryLayout layout = lay_out_entries(entries, upper_case);
  const std::vector<std::string> listed = {"Top", "Top/Mid/f.txt", "Top/Mid/f.txt", "Top/other",
                                           "g.txt"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(layout.listed(i), listed[i]);
  }
  for (std::size_t p = 0; p < layout.paths.size(); ++p) {
    const EntryLayout::Path& path = layout.paths[p];
    if (path.parent == kNone) {
      EXPECT_EQ(path.spelled.find('/'), std::string::npos) << path.spelled;
    } else {
      EXPECT_LT(path.parent, p);
      EXPECT_EQ(path.spelled.rfind('/'), layout.paths[path.parent].spelled.size());
      EXPECT_TRUE(path.spelled.starts_with(layout.paths[path.parent].spelled)) << path.spelled;
    }
  }
}

// An entry named like the directory the update writes flat files into keeps them from going
// there; as the file system compares it.
TEST(EntryLayout, NamesOfTheFlatDirectory) {
  const struct {
    std::vector<std::string> names;
    NameFold fold;
    bool names_flat_dir;
  } cases[] = {
      {{".zelkor_flat/x"}, nullptr, true},
      {{".zelkor_flat/"}, nullptr, true},
      {{".ZELKOR_FLAT/x"}, upper_case, true},
      {{".ZELKOR_FLAT/x"}, nullptr, false},
      {{"a/.zelkor_flat/x", ".zelkor_flatter"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[0]);
    const std::vector<ZipEntry> entries = entries_named(c.names);
    EXPECT_EQ(lay_out_entries(entries, c.fold).names_flat_dir, c.names_flat_dir);
  }
}

}  // namespace
}  // namespace zelkor
