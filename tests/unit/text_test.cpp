#include "text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor {
namespace {

TEST(DecodeUtf8, DecodesShortestFormsAndLeavesTheOffsetOnBadBytes) {
  const struct {
    std::string text;
    std::optional<char32_t> code_point;
    std::size_t length;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", std::nullopt, 0},              // lone continuation byte
      {"\xC1\xBF", std::nullopt, 0},          // overlong two-byte form
      {"\xE0\x9F\xBF", std::nullopt, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", std::nullopt, 0},  // overlong four-byte form
      {"\xED\xBF\xBF", std::nullopt, 0},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 0},
      {"\xE2\x82", std::nullopt, 0},  // cut short
      {"\xE2\x41\x41", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8(c.text, i), c.code_point);
    EXPECT_EQ(i, c.length);
    EXPECT_EQ(utf8_sequence_length(c.text), c.length);
    EXPECT_EQ(is_valid_utf8(c.text), c.code_point.has_value());
  }
}

TEST(AppendUtf8, EncodesWhatDecodeReadsBack) {
  for (const char32_t c : {U'\0', U'~', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                           char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    append_utf8(text, c);
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8(text, i), c);
    EXPECT_EQ(i, text.size());
  }
}

TEST(TrimUnicode, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\v\f", ""},
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83\xC2\x85", "x y"},
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // U+200B is no white space
      {"a\xE2\x80\xA8\xE2\x80\xA9", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_unicode(c.text), c.trimmed);
  }
}

TEST(SplitText, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_text("", ","), Pieces{""});
  EXPECT_EQ(split_text("a,,b,", ","), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(split_text("a-1..b-2", ".."), (Pieces{"a-1", "b-2"}));
  EXPECT_EQ(split_text("a...b", ".."), (Pieces{"a", ".b"}));
}

}  // namespace
}  // namespace zelkor
