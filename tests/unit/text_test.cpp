/*
 * Checks the text helpers at the byte level: decoding, encoding and validating UTF-8, trimming,
 * splitting, removing or escaping control characters, and folding ASCII case. Nearly all tests are
 * tables that give an input and the exact bytes expected. Inputs are written as hex escapes so
 * that the encoding of the source file cannot change them, and malformed sequences appear beside
 * valid ones because the helpers must cope with both.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelkor {
namespace {

// `length` is how far the offset moves: the size of the sequence, or 0 when nothing could be
// decoded, so a caller has to step over a bad byte itself. The valid cases include U+FFFF and
// U+10FFFF, the last code points of three and four bytes.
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
    // Works as a cross-check because each text holds a single sequence: the whole is valid exactly
    // when that one decodes.
    EXPECT_EQ(is_valid_utf8(c.text), c.code_point.has_value());
  }
}

TEST(AppendUtf8, EncodesWhatDecodeReadsBack) {
  // Chosen around the points where the length changes: 0x80 and 0x7FF are the first and last of
  // two bytes, 0x800 the first of three, 0x10000 the first of four and 0x10FFFF the last of all.
  // NUL must be written as a byte and not end the text.
  for (const char32_t c : {U'\0', U'~', char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                           char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string text;
    append_utf8(text, c);
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8(text, i), c);
    EXPECT_EQ(i, text.size());
  }
}

// The third case has a no-break space and an ideographic space in front, an em space and U+0085
// behind; the plain space between `x` and `y` stays.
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

// There is one piece more than there are separators, so empty text gives one empty piece. Matching
// runs from the left: in `a...b` the first two dots are the separator and the third belongs to
// `.b`.
TEST(SplitText, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_text("", ","), Pieces{""});
  EXPECT_EQ(split_text("a,,b,", ","), (Pieces{"a", "", "b", ""}));
  EXPECT_EQ(split_text("a-1..b-2", ".."), (Pieces{"a-1", "b-2"}));
  EXPECT_EQ(split_text("a...b", ".."), (Pieces{"a", ".b"}));
}

// Only the control character goes: without its escape byte, `[31m` remains as plain text. U+009B
// takes two bytes and both are removed, leaving the spaces on either side. A byte that is not
// UTF-8 becomes `?`.
TEST(StripControlChars, KeepsPrintableText) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\x1b[31mred\x1b[0m", "a[31mred[0m"},
      {"line\r\nbreak\ttab\x7f", "linebreaktab"},
      {"c1 \xC2\x9B here", "c1  here"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"bad \xFF byte", "bad ? byte"},
      {std::string("nul\0x", 5), "nulx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_control_chars(c.in), c.out);
  }
}

// A control character is shown by its code point, so the two bytes of U+009B give one `\x9b`,
// while invalid bytes are shown one by one. Backslashes are not doubled, which keeps Windows paths
// readable but means the output cannot be turned back unambiguously.
TEST(EscapeControlChars, ShowsEveryControlCharacter) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text, caf\xC3\xA9 \xE2\x82\xAC", "plain text, caf\xC3\xA9 \xE2\x82\xAC"},
      {"a\x1b[31mred\x1b[0m", "a\\x1b[31mred\\x1b[0m"},
      {"line\r\nbreak\ttab\x7f", "line\\x0d\\x0abreak\\x09tab\\x7f"},
      {"c1 \xC2\x9B here", "c1 \\x9b here"},
      {"bad \xFF byte \xE2\x82", "bad \\xff byte \\xe2\\x82"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"c:\\zelkor\\x", "c:\\zelkor\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_control_chars(c.in), c.out);
  }
}

// The result is the offset where the broken sequence starts, not where it breaks off: `x` followed
// by a cut sequence gives 1. Some texts run past eight bytes of ASCII before the fault, at offsets
// 8 and 10.
TEST(FindInvalidUtf8, FindsTheFirstBadByte) {
  const struct {
    std::string text;
    std::optional<std::size_t> bad;
  } cases[] = {
      {"", std::nullopt},
      {"ascii only, longer than eight bytes", std::nullopt},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"abcdefghij\xFF", 10},
      {"\xC0\xAF", 0},          // overlong "/"
      {"ab\xED\xA0\x80", 2},    // surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"x\xE2\x82", 1},         // cut short
      {"12345678\x80", 8},      // lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_invalid_utf8(c.text), c.bad);
  }
}

TEST(AsciiCase, FoldsOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_folded("ReadMe.TXT"), "readme.txt");
  EXPECT_EQ(ascii_folded("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // É stays
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"README.txt", "readme.TXT", true}, {"", "", true},    {"a", "", false},
      {"\xC3\x89", "\xC3\xA9", false},    {"[", "{", false}, {"Z", "z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace zelkor
