#include "pcre_regex.h"

#include <gtest/gtest.h>

#include <string>

namespace zelkor {
namespace {

TEST(Regex, GroupsOfTheMatchAndNoMatchInInvalidUtf8) {
  const Regex re(R"((\w+)(?:-(\d+))?)");
  ASSERT_TRUE(re.valid()) << re.error();
  // Unicode classes: "ä" is a word character. An unset group is nullopt, not empty.
  auto groups = re.match("b\xC3\xA4r");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[1], "b\xC3\xA4r");
  EXPECT_FALSE((*groups)[2]);
  groups = re.match("  x-12 y");
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[0], "x-12");
  EXPECT_EQ((*groups)[2], "12");
  // A subject that is not valid UTF-8 never matches, not even in its valid part.
  EXPECT_FALSE(re.match("abc \xFF"));
  EXPECT_FALSE(re.search("abc \xFF"));
  EXPECT_TRUE(re.search("abc"));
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
