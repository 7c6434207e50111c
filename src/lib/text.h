#pragma once

// UTF-8 text: decoding and validating code points, encoding them, Unicode white space, ASCII
// case folding, control characters, and splitting at a separator.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelkor {

/// The length (1 to 4) of the valid, shortest-form UTF-8 sequence at the start of `s`; 0 when
/// `s` is empty or does not start with one (a stray continuation byte, a truncated sequence, an
/// overlong form, a surrogate or a value above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s);

/// Decodes the code point at text[i] and advances `i` past it; nullopt, with `i` unchanged, when
/// no valid sequence starts there. `i` must be below text.size().
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

/// The offset of the first byte of `text` that is not part of valid UTF-8; nullopt when the
/// whole text is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

/// Whether the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

/// The lines of `text` split at line feeds, each trimmed of white space, without the empty ones
/// and those that begin with "#".
std::vector<std::string> text_lines(std::string_view text);

/// Appends code point `c` (at most U+10FFFF, no surrogate) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

/// Whether `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

/// `text` (valid UTF-8) without Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

/// `c` in lower case when it is an ASCII capital letter, otherwise `c` itself.
inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with every ASCII capital letter in lower case; other bytes stay.
std::string ascii_folded(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

/// The text with every control character (C0, DEL and C1) removed; for printing text that a
/// server or a page provided. Bytes that are not valid UTF-8 are replaced by "?".
std::string strip_control_chars(std::string_view text);

/// The text with every control character (C0 including NUL, line feed and carriage return, DEL
/// and C1) written visibly as "\x" and two hex digits of its code point ("\x1b"), and every
/// byte that is not part of valid UTF-8 as "\x" and that byte's hex digits; other text stays.
/// The one form in which text from outside (entry names, link names, URLs, server messages)
/// goes into a message, so that it can neither drive the terminal nor split a message or a log
/// record.
std::string escape_control_chars(std::string_view text);

/// The pieces of `text` between occurrences of `separator` (not empty), left to right; empty
/// pieces between adjacent separators and at the ends are kept, so there is always at least one.
std::vector<std::string> split_text(std::string_view text, std::string_view separator);

}  // namespace zelkor
