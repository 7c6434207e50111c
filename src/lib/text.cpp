// UTF-8 text: decoding and validating code points, encoding them, Unicode white space, and
// splitting at a separator.

#include "text.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace zelkor {

// The first byte gives the length and, for some values, a narrower range for the second byte. C0
// and C1 could only start overlong forms and F5 and up only values above U+10FFFF, so they fall
// through to 0.
std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Checked before b(1) is read, so that a sequence cut off by the end of the text is not read
  // past it.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
  const std::size_t len = utf8_sequence_length(text.substr(i));
  if (len == 0) return std::nullopt;
  // Indexed by the sequence length; keeps the payload bits of the first byte. E2 82 AC gives 2,
  // then 0x82, then 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(text[i]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return c;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Eight ASCII bytes at a time: the common case of an HTML page or a list file.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy because the offset need not be aligned for a 64-bit load. The mask tests the top
      // bit of each byte, so byte order does not matter.
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The fast loop may have reached the end; an empty rest would have length 0 and be reported as
    // invalid at offset n.
    if (i >= n) break;
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !find_invalid_utf8(text); }

// The ranges follow the payload bits: 7, 11, 16 and 21. U+00E9 becomes C3 A9. `c` is not checked
// here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    const auto c = decode_utf8(text, next);
    if (!c || !is_unicode_space(*c)) break;
    begin = next;
  }
  // `end` moves past each character that is not white space, so inner spaces stay: " a b " gives
  // begin 1 and end 4. Text of white space alone leaves both equal, and the result is empty.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const auto c = decode_utf8(text, i);
    if (!c) break;
    if (!is_unicode_space(*c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_text(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    // Without a further separator the count is npos, which takes the rest: "a,,b" gives "a", ""
    // and "b". An empty separator would never advance `start`, hence the precondition.
    pieces.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
  return pieces;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Trimming also takes the carriage return of "\r\n", and coming before the "#" test it drops
    // indented comment lines too. A "#" later in a line stays.
    const std::string_view line = trim_unicode(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text.substr(i));
    if (len == 0) {
      out += '?';
      ++i;
      continue;
    }
    const auto c0 = static_cast<unsigned char>(text[i]);
    const bool c0_or_del = len == 1 && (c0 < 0x20 || c0 == 0x7F);
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. C2 A0, the no-break space, is above that
    // range and stays.
    const bool c1 = len == 2 && c0 == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (!c0_or_del && !c1) out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text.substr(i));
    const auto c0 = static_cast<unsigned char>(text[i]);
    if (len == 0 || (len == 1 && (c0 < 0x20 || c0 == 0x7F))) {
      out += fmt::format("\\x{:02x}", c0);
      ++i;
      continue;
    }
    if (len == 2 && c0 == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // After C2 the second byte equals the code point, so U+009B is written as "\x9b". A stray
      // byte 9B gives the same text, and backslashes are not escaped, so the result cannot be
      // turned back reliably.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace zelkor
