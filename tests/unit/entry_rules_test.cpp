// The entry rules: names that stay below the destination and that the system can create, no two
// entries on one file, the unpacked size against the free space, and no target in the root dir.

#include "entry_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "paths.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

// Each component is checked alone, and the text expected shows which rule answers when several
// could: "nul " is reported for its trailing blank, while "nul .txt" is the device nul, since the
// part before the first dot counts and the blank before that dot is ignored. Letter case doesn't
// matter to the match, but the message keeps the spelling given. The accepted rows mark the
// borders: com1 is a device, com0 and com10 are not.
TEST(EntryRules, WindowsNames) {
  const struct {
    const char* component;
    const char* problem;  // nullptr: Windows creates it
  } cases[] = {
      {"aux", "is the device name aux"},
      {"AUX.txt", "is the device name AUX"},
      {"Con.tar.gz", "is the device name Con"},
      {"nul ", "ends in a blank"},
      {"nul .txt", "is the device name nul"},
      {"prn", "is the device name prn"},
      {"com1", "is the device name com1"},
      {"LPT9.log", "is the device name LPT9"},
      {"com\xC2\xB9", "is the device name com\xC2\xB9"},
      {"conin$", "is the device name conin$"},
      {"name.", "ends in a dot"},
      {"name ", "ends in a blank"},
      {"a<b", "holds the character <"},
      {"a>b", "holds the character >"},
      {"c:d", "holds the character :"},
      {"a\"b", "holds the character \""},
      {"a|b", "holds the character |"},
      {"what?", "holds the character ?"},
      {"*.txt", "holds the character *"},
      {"tab\there", "holds the control character 0x09"},
      {"\x1f", "holds the control character 0x1f"},
      {"com0", nullptr},
      {"com10", nullptr},
      {"lpt", nullptr},
      {"auxiliary.txt", nullptr},
      {"console", nullptr},
      {"my aux.txt", nullptr},
      {".hidden", nullptr},
      {"a.b.c", nullptr},
      {"\xC3\xA9t\xC3\xA9", nullptr},
      {".", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component);
    const auto problem = windows_name_problem(c.component);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      // Stops the test here when no problem was found, as the next line dereferences the result.
      ASSERT_TRUE(problem);
      EXPECT_EQ(*problem, c.problem);
    }
  }
}

// Every row runs under both sets of rules, so a name that only Windows refuses also proves that
// POSIX accepts it. Names are compared after cleaning: "x", "x" and "./x" are one path and may
// repeat, whereas Read.me and READ.ME clash once case folds. A path needed both as a file and as a
// directory is refused under both rules; "A/b" with "a" becomes such a clash only with folding.
TEST(EntryRules, EntryNames) {
  const struct {
    const char* label;
    // The order matters, because the messages for a clash name the entries involved as they were
    // spelled here. In the last row the literal is split after \x07, since a hex escape would
    // otherwise take the b as another digit.
    std::vector<std::string> names;
    const char* posix;    // part of the error under POSIX rules; nullptr: accepted
    const char* windows;  // the same under Windows rules
  } cases[] = {
      {"plain names", {"a/", "a/b.txt", "c.txt", "a/b.txt"}, nullptr, nullptr},
      {"device name in a directory",
       {"d/aux.txt"},
       nullptr,
       "entry d/aux.txt: Windows cannot "
       "create a file named \"aux.txt\""},
      {"device name as a directory", {"nul/", "nul/x"}, nullptr, "named \"nul\": it is the device"},
      {"trailing dot", {"d./x.txt"}, nullptr, "it ends in a dot"},
      {"colon", {"ab:c/x"}, nullptr, "it holds the character :"},
      {"case twins",
       {"Read.me", "READ.ME"},
       nullptr,
       "entries Read.me and READ.ME differ only in letter case"},
      {"case twins below", {"D/x", "d/X"}, nullptr, "entries D/x and d/X differ only"},
      {"case twin directory and file", {"Data/", "data"}, nullptr, "entries Data/ and data"},
      {"same name twice", {"x", "x", "./x"}, nullptr, nullptr},
      {"file where a directory is needed",
       {"a", "a/b"},
       "entry a is a file, but entry a/b needs a directory",
       "entry a is a file"},
      {"file after its directory entry",
       {"a/", "a"},
       "entry a is a file, but entry a/ needs",
       "entry a is a file"},
      {"file where a folded directory is needed", {"A/b", "a"}, nullptr, "entry a is a file"},
      {"parent",
       {"../x"},
       "entry ../x would be written outside the prefix dir",
       "entry ../x would be written outside"},
      {"absolute", {"/etc/x"}, "entry /etc/x would be written outside", "would be written"},
      {"drive", {"c:x"}, "entry c:x would be written outside", "would be written"},
      {"empty name", {"a", ""}, "entry \"\" has an empty name", "entry \"\" has an empty name"},
      {"separators only", {"/\\/"}, "entry \"/\\/\" has an empty name", "has an empty name"},
      {"control characters",
       {"../\x1b[2J\n"},
       "entry ../\\x1b[2J\\x0a would be written",
       "entry ../\\x1b[2J\\x0a would"},
      {"control character on Windows",
       {"a\x07"
        "b"},
       nullptr,
       "entry a\\x07b: Windows cannot create a file named \"a\\x07b\": it holds the control "
       "character 0x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const NameRules rules : {NameRules::kPosix, NameRules::kWindows}) {
      const char* expected = rules == NameRules::kPosix ? c.posix : c.windows;
      auto r = check_entry_names(c.names, "pkg-1.0-1.zelkor.zip", rules);
      if (expected == nullptr) {
        EXPECT_TRUE(r) << r.error().message;
        // An accepted list has no error to look at, so the checks below are only for refusals.
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(expected), std::string::npos) << r.error().message;
      EXPECT_TRUE(r.error().message.starts_with("package pkg-1.0-1.zelkor.zip: "))
          << r.error().message;
    }
  }
}

// An entry counts as a link by its mode bits together with the host that wrote it, not by its
// name. The escape byte in the name must come out as the four visible characters \x1b in the
// message.
TEST(EntryRules, SymbolicLinksAreRefused) {
  std::vector<ZipEntry> entries(2);
  entries[0].name = "a.txt";
  entries[1].name = "bin/\x1blink";
  entries[1].made_by_host = 3;
  // The Unix mode sits in the upper 16 bits: octal 0120000 is the symbolic link type and 0777 the
  // permissions. The value is 0xA1FF0000, too large for a signed 32-bit int, hence the unsigned
  // literal.
  entries[1].external_attributes = 0120777u << 16;
  auto r = check_entry_kinds(entries, "pkg-1.0-1.zelkor.zip");
  ASSERT_FALSE(r);
  // Position 0 means that the message starts with this text; what follows it is left open.
  EXPECT_EQ(r.error().message.find(
                "package pkg-1.0-1.zelkor.zip: entry bin/\\x1blink is a symbolic link: refused"),
            0u)
      << r.error().message;
  // Written on MS-DOS, the same bits are no link.
  entries[1].made_by_host = 0;
  EXPECT_TRUE(check_entry_kinds(entries, "pkg-1.0-1.zelkor.zip"));
}

TEST(EntryRules, UnpackedSize) {
  // The limit is inclusive: a package that fills the free space exactly is accepted, and so is an
  // empty one on a full volume.
  EXPECT_TRUE(check_unpacked_size(100, 100, "p-1-1.zelkor.zip", "c:/zelkor/tmp"));
  EXPECT_TRUE(check_unpacked_size(0, 0, "p-1-1.zelkor.zip", "c:/zelkor/tmp"));
  // 3 * 1024 * 1024 is 3145728 bytes, shown as 3.0 MiB, and 1536 / 1024 gives 1.5 KiB, so the
  // message is checked in two units.
  auto r = check_unpacked_size(3 * 1024 * 1024, 1536, "p-1-1.zelkor.zip", "c:/zelkor/tmp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "package p-1-1.zelkor.zip: unpacked size 3145728 bytes (3.0 MiB) is more than the 1536 "
            "bytes (1.5 KiB) free on the volume of c:/zelkor/tmp: refused; free space there first");
}

// Makes the root dir c:/zelkor and a sibling c:/apps below a temporary directory and works from
// there, so that where a colon is an ordinary character in names, "c:/zelkor" is a relative path
// to real directories.
class RootDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "c:" / "zelkor" / "cache");
    fs::create_directories(base_ / "c:" / "apps");
    // Must be read before the change of directory below, or TearDown would return to the temporary
    // one.
    old_cwd_ = fs::current_path();
    fs::current_path(base_);
  }
  void TearDown() override {
    // Runs before the members are destroyed, so the process has left the temporary directory by
    // the time tmp_ goes.
    fs::current_path(old_cwd_);
  }
  test::TempDir tmp_{"zelkor_rules"};
  // Initialized from tmp_, which therefore has to be declared first.
  fs::path base_ = tmp_.path();
  fs::path old_cwd_;
};

TEST_F(RootDirTest, TargetsInTheRootDirAreRefused) {
  // A way into the root dir whose text doesn't show it: c:/apps/link/x has no zelkor in it, yet
  // lands in c:/zelkor, so comparing strings would miss it.
  fs::create_directory_symlink(base_ / "c:" / "zelkor", base_ / "c:" / "apps" / "link");
  // The target is prefix plus name, resolved before it is compared: "c:/apps/.." with "zelkor/x"
  // is inside, "c:/zelkor/../apps" with "x" is not. Whole components count, so zelkorx and
  // zelkor.txt pass. An entry that is the root dir itself is refused too. "../x" passes from
  // c:/apps because it ends at c:/x; leaving the prefix is the concern of check_entry_names.
  const struct {
    const char* prefix;
    std::vector<std::string> names;
    bool refused;
  } cases[] = {
      {"c:/", {"bin/", "bin/tool", "zelkorx/a", "zelkor.txt"}, false},
      {"c:/", {"zelkor/cache/victim-9.9-1.zelkor.zip"}, true},
      {"c:/", {"zelkor/"}, true},
      {"c:/", {"zelkor"}, true},
      {"c:/", {"./zelkor/repos.txt"}, true},
      {"c:/", {"zelkor//installed.json"}, true},
      {"c:", {"zelkor/zelkor.log"}, true},
      {"./c:/", {"zelkor/x"}, true},
      {"c://", {"zelkor/x"}, true},
      {"c:/apps/..", {"zelkor/x"}, true},
      {"c:/apps", {"zelkor/x", "../x"}, false},
      {"c:/apps", {"link/x"}, true},
      {"c:/apps", {"link/"}, true},
      {"c:/zelkor", {"anything"}, true},
      {"c:/zelkor/cache", {"x/"}, true},
      {"c:/zelkor/../apps", {"x"}, false},
      {"c:/", {"ZELKOR/x"}, kNativeNameRules == NameRules::kWindows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.names.front());
    auto r = check_root_dir(c.names, "evil-1.0-1.zelkor.zip", c.prefix, "c:/zelkor");
    // The result is false when refused, hence the negation. The last row expects a refusal only
    // where the native rules fold case.
    EXPECT_EQ(!r, c.refused);
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with("package evil-1.0-1.zelkor.zip: entry "))
          << r.error().message;
      EXPECT_NE(r.error().message.find("c:/zelkor: refused, also with -f"), std::string::npos)
          << r.error().message;
    }
  }
}

}  // namespace
}  // namespace zelkor
