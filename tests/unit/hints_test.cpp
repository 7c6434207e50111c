// The names offered for a mistyped word.

#include "hints.h"

#include <gtest/gtest.h>

namespace zelkor {
namespace {

TEST(Hints, NearestNames) {
  const std::vector<std::string> names = {"tool", "tools", "toot", "editor", "Big", "ab", "ac"};
  const struct {
    const char* word;
    std::vector<std::string> expected;
  } cases[] = {
      {"tol", {"tool"}},           // one edit
      {"TOOL", {"tool"}},          // letter case only: nearer than "toot" or "tools"
      {"tooo", {"tool", "toot"}},  // equally near, in byte order
      {"editro", {"editor"}},      // a swap of neighbours is one edit
      {"edxtxx", {}},              // three edits
      {"big", {"Big"}},
      {"tool", {"tools", "toot"}},  // the word itself is never offered
      {"a", {"ab", "ac"}},          // a short word gets one edit, not two
      {"xy", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearest_names(c.word, names), c.expected);
  }
  EXPECT_EQ(nearest_names("tooo", names, 1), (std::vector<std::string>{"tool"}));
}

TEST(Hints, Sentence) {
  EXPECT_EQ(did_you_mean("tol", {"tool"}), "did you mean tool?");
  EXPECT_EQ(did_you_mean("tooo", {"toot", "tool"}), "did you mean tool or toot?");
  EXPECT_EQ(did_you_mean("abc", {"abd", "abe", "abf", "abg"}), "did you mean abd, abe or abf?");
  EXPECT_EQ(did_you_mean("zzz", {"tool"}), std::nullopt);
}

}  // namespace
}  // namespace zelkor
