#include "names.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zelkor {
namespace {

// The split falls at the earliest dash whose whole remainder reads as a version: "foo-1.2-3" gives
// "foo" and "1.2-3", not "foo-1.2" and "3". In "foo-2-bar-1.0-1.zelkor.zip" the first dash fails
// because of "bar", so the name grows to "foo-2-bar". Text without such a dash comes back whole as
// the name, while text that doesn't match at all gives two empty strings.
TEST(SplitPackageNameVersion, Table) {
  struct Case {
    std::string text;
    std::string name;
    std::string version;
  };
  const Case cases[] = {
      {"foo", "foo", ""},
      {"foo-1.2", "foo", "1.2"},
      {"foo-1.2-3", "foo", "1.2-3"},
      {"foo-1.2.3-4.zelkor.zip", "foo", "1.2.3-4"},
      {"foo-bar-1.0-1.zelkor.zip", "foo-bar", "1.0-1"},
      {"foo-2-bar-1.0-1.zelkor.zip", "foo-2-bar", "1.0-1"},
      {"lib2-3", "lib2", "3"},
      {"tool-3", "tool", "3"},
      {"foo.zelkor.zip", "foo", ""},
      {"foo-", "foo-", ""},
      {"foo--1", "foo", "-1"},
      {"foo-1.0-rc1", "foo-1.0-rc1", ""},
      {"-1.0", "-1.0", ""},
      {"foo-1.0-1.zelkor.zip.bak", "foo-1.0-1.zelkor.zip.bak", ""},
      {"", "", ""},
      // A line feed anywhere, also a final one, means no match at all.
      {"foo\n", "", ""},
      {"foo-1.0\n", "", ""},
      {"a\nb-1", "", ""},
      // Carriage returns are ordinary characters.
      {"foo\r-1", "foo\r", "1"},
      // Unicode names, and \d taking digits of any script.
      {"f\xC3\xB6\xC3\xB6-1.0", "f\xC3\xB6\xC3\xB6", "1.0"},
      {"foo-\xD9\xA1.\xD9\xA2", "foo", "\xD9\xA1.\xD9\xA2"},
      // Invalid UTF-8 matches nothing.
      {"foo\xFF-1.0", "", ""},
      {"\xC3", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    const auto [name, version] = split_package_name_version(c.text);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(version, c.version);
    // The single-value functions have to agree with the pair on every row, including those that
    // don't match.
    EXPECT_EQ(get_package_name(c.text), c.name);
    EXPECT_EQ(get_package_version(c.text), c.version);
  }
}

TEST(SplitPackageNameVersion, LongInputs) {
  // Many "-1" pieces before a letter make the lazy name retry at every "-", which costs the
  // engine time quadratic in the length. A file name or argument of a few thousand characters
  // still splits; far beyond the engine's match limit (about 50000 * 50000 steps) the text
  // counts as not matching at all, quickly and without a crash.
  const auto text_of = [](int pieces) {
    std::string text;
    for (int i = 0; i < pieces; ++i) text += "-1";
    return text + "x-2.0";
  };
  // 1000 pieces make 2005 characters; cutting the 4 of "-2.0" leaves the expected name, which ends
  // in "x".
  const std::string short_text = text_of(1000);
  EXPECT_EQ(split_package_name_version(short_text),
            std::make_pair(short_text.substr(0, short_text.size() - 4), std::string("2.0")));
  EXPECT_EQ(split_package_name_version(text_of(50000)),
            std::make_pair(std::string(), std::string()));
}

TEST(IsValidPackageFn, Table) {
  struct Case {
    std::string fn;
    bool valid;
  };
  // Exactly a version and a release must follow the name, so "foo-1.0" has too few parts and
  // "foo-1.0-beta-1" too many. Text after the suffix is accepted here (".old"), whereas the split
  // above finds no version in a name ending in ".bak".
  const Case cases[] = {
      {"foo-1.0-1.zelkor.zip", true},
      {"foo_bar-1-1.zelkor.zip", true},
      {"foo-1..2-3.zelkor.zip", true},
      {"foo-1.-3.zelkor.zip", true},
      {"foo bar-1.0-1.zelkor.zip", true},
      {"foo-1.0-1.zelkor.zip.old", true},
      {"f\xC3\xB6\xC3\xB6-1.0-1.zelkor.zip", true},
      {"foo-\xD9\xA1-1.zelkor.zip", true},
      {"foo-1.0.zelkor.zip", false},
      {"foo-1.0-beta-1.zelkor.zip", false},
      {"FOO-1.0-1.ZELKOR.ZIP", false},
      {"foo-1.0-1xzelkor.zip", false},
      {"-1.0-1.zelkor.zip", false},
      {"", false},
      {"\xFF"
       "foo-1.0-1.zelkor.zip",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("fn: \"" + c.fn + "\"");
    EXPECT_EQ(is_valid_package_fn(c.fn), c.valid);
  }
}

TEST(GetPackageFn, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"foo-1.0-1.zelkor.zip", "foo-1.0-1.zelkor.zip"},
      {"https://example.org/repo/foo-1.0-1.zelkor.zip", "foo-1.0-1.zelkor.zip"},
      {"c:/zelkor/cache/foo-1.0-1.zelkor.zip", "foo-1.0-1.zelkor.zip"},
      {"https://example.org/repo/", ""},
      {"dir\\foo-1.0-1.zelkor.zip", "dir\\foo-1.0-1.zelkor.zip"},
      {"", ""},
      // A web address's escapes are decoded, a path's percent signs are its own.
      {"https://example.org/repo/r%26d-1.0-1.zelkor.zip", "r&d-1.0-1.zelkor.zip"},
      {"d:/packages/r%26d-1.0-1.zelkor.zip", "r%26d-1.0-1.zelkor.zip"},
  };
  for (const auto& [url, fn] : cases) {
    SCOPED_TRACE("url: \"" + url + "\"");
    EXPECT_EQ(get_package_fn(url), fn);
  }
}

TEST(IsUrl, OnlyLowerCaseHttpSchemes) {
  const struct {
    const char* text;
    bool url;
  } cases[] = {
      {"http://host/repo", true}, {"https://host", true},
      {"HTTP://host", false},     {"Https://host", false},
      {"ftp://host", false},      {"c:/zelkor/cache", false},
      {"http:/x", false},         {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_url(c.text), c.url);
  }
}

TEST(IsSafePackageFn, RejectsNamesThatLeaveTheCacheDir) {
  // Device names count up to the first dot, in either case and with trailing spaces ignored: "NUL
  // .x-1-1.zelkor.zip" is refused, but "console-1-1" and "com10.a" merely begin like one.
  const struct {
    // A std::string, because one row holds a NUL byte at index 3; its explicit length of 19 keeps
    // the text from ending there.
    std::string fn;
    bool safe;
  } cases[] = {
      {"foo-1.0-1.zelkor.zip", true},
      {"caf\xC3\xA9-1-1.zelkor.zip", true},
      {"console-1-1.zelkor.zip", true},
      {"", false},
      {".", false},
      {"..", false},
      {"..\\..\\evil-1-1.zelkor.zip", false},
      {"c:evil-1-1.zelkor.zip", false},
      {"evil-1-1.zelkor.zip:stream", false},
      {"a/b-1-1.zelkor.zip", false},
      {"esc\x1b[2J-1-1.zelkor.zip", false},
      {"tab\t-1-1.zelkor.zip", false},
      {"c1\xC2\x85-1-1.zelkor.zip", false},
      {std::string("nul\0-1-1.zelkor.zip", 19), false},
      {"bad\xFF-1-1.zelkor.zip", false},
      {"con.x-1-1.zelkor.zip", false},
      {"NUL .x-1-1.zelkor.zip", false},
      {"lpt1.pkg-1-1.zelkor.zip", false},
      {"com\xC2\xB9.a-1-1.zelkor.zip", false},
      {"com10.a-1-1.zelkor.zip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    EXPECT_EQ(is_safe_package_fn(c.fn), c.safe);
  }
}

TEST(SplitVer, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // A default-constructed piece stands for one without a usable number: empty, not plain ASCII
  // digits, or above the 64-bit maximum.
  const VersionPiece none;
  struct Case {
    std::string version;
    std::vector<VersionPiece> key;
  };
  // Dots and dashes separate alike, and empty pieces keep their place, so "1..2" has three pieces
  // and even "" has one.
  const Case cases[] = {
      {"1.2.3-4", {1, 2, 3, 4}},
      {"01.002", {1, 2}},
      {"1..2", {1, none, 2}},
      {"1.-2", {1, none, 2}},
      {".1", {none, 1}},
      {"1-", {1, none}},
      {"", {none}},
      {"18446744073709551615", {kMax}},
      {"18446744073709551616", {none}},
      {"99999999999999999999999", {none}},
      {"\xD9\xA1.2", {none, 2}},
      {"+1", {none}},
      {" 1", {none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version: \"" + c.version + "\"");
    EXPECT_EQ(split_ver(c.version), c.key);
  }
}

TEST(CompareVersions, AscendingOrder) {
  // Ascending; `same` marks a version equal in order to the one before it.
  struct Entry {
    const char* version;
    bool same;
  };
  // Keys compare piece by piece, and a key that is a prefix of another sorts first. The kind of
  // separator has no weight: "1.2.0-1" is {1, 2, 0, 1} and sorts below "1.2-1", {1, 2, 1}, because
  // 0 < 1 in the third place.
  const Entry order[] = {
      {"", false},  // pieces without a number sort below every number
      {"18446744073709551616", true},
      {"-", false},
      {"0", false},
      {"1", false},
      {"1.\xD9\xA1", false},
      {"1..2", false},
      {"1.0", false},
      {"1.1", false},
      {"1.01-1", false},
      {"1.1-1", true},
      {"1.2", false},
      {"1.2.0", false},
      {"1.2.0-1", false},
      {"1.2-1", false},
      {"1.2.1-1", false},
      {"1.2-3", false},
      {"1.2-9", false},
      {"1.2-10", false},
      {"1.9", false},
      {"1.10", false},
      {"2", false},
      {"10", false},
      {"18446744073709551615", false},
  };
  std::vector<int> rank;
  // Equal neighbours share a rank: "1.01-1" and "1.1-1" both get 8. The first entry is always 0,
  // whatever its flag says.
  for (const Entry& e : order) rank.push_back(rank.empty() ? 0 : rank.back() + (e.same ? 0 : 1));
  // Every pair, not just neighbours, so that the order is also seen to be transitive.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      SCOPED_TRACE(std::string("\"") + order[i].version + "\" vs \"" + order[j].version + "\"");
      // Comparing ranks gives the expected ordering for both directions of a pair, and equality
      // where i == j.
      EXPECT_EQ(compare_versions(order[i].version, order[j].version), rank[i] <=> rank[j]);
    }
  }
}

}  // namespace
}  // namespace zelkor
