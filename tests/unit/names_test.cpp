#include "names.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "pcre_regex.h"

namespace zelkor {
namespace {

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
    EXPECT_EQ(get_package_name(c.text), c.name);
    EXPECT_EQ(get_package_version(c.text), c.version);
  }
}

TEST(SplitPackageNameVersion, LongInputs) {
  // Many "-1" pieces before a letter make the lazy name retry at every "-", which costs the
  // engine time quadratic in the length. A file name or argument of a few thousand characters
  // still splits; beyond the engine's match limit the text counts as not matching.
  for (int pieces : {1000, 50000}) {
    SCOPED_TRACE(pieces);
    std::string text;
    for (int i = 0; i < pieces; ++i) text += "-1";
    text += "x-2.0";
    const auto [name, version] = split_package_name_version(text);
    if (pieces == 1000 || !name.empty()) {
      EXPECT_EQ(name, text.substr(0, text.size() - 4));
      EXPECT_EQ(version, "2.0");
    } else {
      EXPECT_EQ(version, "");
    }
  }
}

TEST(IsValidPackageFn, Table) {
  struct Case {
    std::string fn;
    bool valid;
  };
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
  };
  for (const auto& [url, fn] : cases) {
    SCOPED_TRACE("url: \"" + url + "\"");
    EXPECT_EQ(get_package_fn(url), fn);
  }
}

TEST(SplitVer, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const VersionPiece none;
  struct Case {
    std::string version;
    std::vector<VersionPiece> key;
  };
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
  for (const Entry& e : order) rank.push_back(rank.empty() ? 0 : rank.back() + (e.same ? 0 : 1));
  // Every pair, not just neighbours, so that the order is also seen to be transitive.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      SCOPED_TRACE(std::string("\"") + order[i].version + "\" vs \"" + order[j].version + "\"");
      EXPECT_EQ(compare_versions(order[i].version, order[j].version), rank[i] <=> rank[j]);
    }
  }
}

TEST(Regex, ForEachMatchFindsEveryLink) {
  const Regex href(R"(href\s*=\s*["']?([^"'\s>]+)["']?)");
  ASSERT_TRUE(href.valid()) << href.error();
  const std::string page =
      "<a href=\"foo-1.0-1.zelkor.zip\">x</a>\n<A HREF=no>"
      "<a href = 'b\xC3\xA4r-2-1.zelkor.zip'><a href=plain/x.zip>";
  std::vector<std::string> links;
  href.for_each_match(page, [&](std::string_view link) { links.emplace_back(link); });
  EXPECT_EQ(links, (std::vector<std::string>{"foo-1.0-1.zelkor.zip", "b\xC3\xA4r-2-1.zelkor.zip",
                                             "plain/x.zip"}));

  links.clear();
  href.for_each_match("href=a \xFF href=b",
                      [&](std::string_view link) { links.emplace_back(link); });
  EXPECT_TRUE(links.empty()) << "invalid UTF-8 gives no matches";
}

TEST(Regex, ForEachMatchAdvancesOverEmptyMatches) {
  const Regex re("(\\d*)");
  std::vector<std::string> groups;
  re.for_each_match(
      "a12\xC3\xA4"
      "3",
      [&](std::string_view g) { groups.emplace_back(g); });
  // Empty at "a", "12", empty at "ä", "3", empty at the end.
  EXPECT_EQ(groups, (std::vector<std::string>{"", "12", "", "3", ""}));
}

TEST(Regex, BadPatternMatchesNothing) {
  const Regex re("(unclosed");
  EXPECT_FALSE(re.valid());
  EXPECT_FALSE(re.error().empty());
  EXPECT_FALSE(re.search("(unclosed"));
  EXPECT_FALSE(re.match("(unclosed"));
}

}  // namespace
}  // namespace zelkor
