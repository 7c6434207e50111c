#pragma once

// The streams of the installed.json reader and writer: the general reader's input, a file read
// through a fixed buffer that also turns offsets into lines and columns, and the writer's
// output, a fixed buffer in front of an unbuffered file with the JSON string escapes.

#include <rapidjson/rapidjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "error.h"
#include "installed_db.h"

namespace zelkor::installed_json {

/// The bytes read and written at a time.
constexpr std::size_t kBufferSize = 8 * 1024;

/// The bytes that are special inside a JSON string: `"`, `\` and control characters. They end
/// a run of plain characters when reading and are escaped when writing.
constexpr auto kJsonSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// The reader's input: the file through a fixed buffer, with a NUL after the last byte as the
// reader expects. Tells a NUL byte in the file from the end of the file, and turns a byte offset
// into a line and a column (columns count bytes from 1). Lines are counted a buffer at a time,
// which keeps the per-byte path short.
class FileStream {
 public:
  using Ch = char;

  FileStream(std::FILE* f, char* buffer, std::size_t size)
      : f_(f), buffer_(buffer), size_(size - 1), cur_(buffer), last_(buffer) {
    refill();
  }

  RAPIDJSON_FORCEINLINE Ch Peek() const { return *cur_; }
  RAPIDJSON_FORCEINLINE Ch Take() {
    const Ch c = *cur_;
    if (cur_ != last_ && ++cur_ == last_) refill();
    return c;
  }
  std::size_t Tell() const { return consumed_ + static_cast<std::size_t>(cur_ - buffer_); }

  // Only used for in-situ parsing, which is not done here.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

  /// Whether every byte of the file has been taken.
  bool at_end() const { return eof_ && cur_ == last_; }

  /// The line and column of `offset`, which lies in the bytes taken from the current buffer
  /// (an offset further back is placed at the start of the buffer).
  std::pair<std::size_t, std::size_t> position(std::size_t offset) const {
    const std::size_t in_buffer = offset > consumed_ ? offset - consumed_ : 0;
    const char* end = buffer_ + std::min(in_buffer, static_cast<std::size_t>(cur_ - buffer_));
    std::size_t line = line_;
    std::size_t line_start = line_start_;
    count_lines(end, line, line_start);
    const std::size_t at = consumed_ + static_cast<std::size_t>(end - buffer_);
    return {line, at - line_start + 1};
  }

 private:
  // Adds the line feeds in the buffer before `end` to `line`, and sets `line_start` to the
  // offset after the last of them.
  // Runs once per buffer. The line feeds are counted in blocks of up to 255 bytes into a byte
  // counter, a loop the compiler turns into vector compares; the last one is found by a
  // backward search.
  void count_lines(const char* end, std::size_t& line, std::size_t& line_start) const {
    std::size_t n = 0;
    for (const char* p = buffer_; p != end;) {
      const auto block = std::min<std::size_t>(255, static_cast<std::size_t>(end - p));
      unsigned char in_block = 0;
      for (std::size_t i = 0; i < block; ++i) in_block += p[i] == '\n' ? 1 : 0;
      n += in_block;
      p += block;
    }
    if (n == 0) return;
    line += n;
    const std::string_view seen(buffer_, static_cast<std::size_t>(end - buffer_));
    line_start = consumed_ + seen.rfind('\n') + 1;
  }

  __attribute__((noinline)) void refill() {
    if (eof_) return;
    // Everything in the buffer has been taken: count its lines before it is overwritten.
    count_lines(last_, line_, line_start_);
    consumed_ += static_cast<std::size_t>(last_ - buffer_);
    const std::size_t n = std::fread(buffer_, 1, size_, f_);
    cur_ = buffer_;
    last_ = buffer_ + n;
    *last_ = '\0';
    if (n == 0) eof_ = true;  // end of file or a read error; the caller checks ferror
  }

  std::FILE* f_;
  char* buffer_;
  std::size_t size_;          // bytes read at a time; one more holds the NUL
  char* cur_;                 // the next byte
  char* last_;                // one past the bytes read, where the NUL is
  std::size_t consumed_ = 0;  // bytes of the file before the buffer
  bool eof_ = false;
  std::size_t line_ = 1;        // the line at the start of the buffer
  std::size_t line_start_ = 0;  // the offset where that line begins
};

// Writes through a fixed buffer straight to an unbuffered FILE; remembers the first error.
class BufferedWriter {
 public:
  explicit BufferedWriter(std::FILE* f) : f_(f) {}

  void put(char c) {
    if (used_ == kBufferSize) flush_buffer();
    buffer_[used_++] = c;
  }

  void write(std::string_view s) {
    if (s.size() <= kBufferSize - used_) {
      std::memcpy(buffer_ + used_, s.data(), s.size());
      used_ += s.size();
      return;
    }
    while (!s.empty()) {
      if (used_ == kBufferSize) flush_buffer();
      const std::size_t n = std::min(s.size(), kBufferSize - used_);
      std::memcpy(buffer_ + used_, s.data(), n);
      used_ += n;
      s.remove_prefix(n);
    }
  }

  // A JSON string: only `"`, `\` and control characters are escaped; other bytes, UTF-8
  // included, pass through unchanged.
  void write_string(std::string_view s) {
    std::size_t clean = 0;
    while (clean < s.size() && !kJsonSpecial[static_cast<unsigned char>(s[clean])]) ++clean;
    if (clean == s.size() && s.size() + 2 <= kBufferSize - used_) {
      // The common case: nothing to escape and room in the buffer.
      buffer_[used_] = '"';
      std::memcpy(buffer_ + used_ + 1, s.data(), s.size());
      buffer_[used_ + 1 + s.size()] = '"';
      used_ += s.size() + 2;
      return;
    }
    put('"');
    write(s.substr(0, clean));
    std::size_t run = clean;
    for (std::size_t i = clean; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!kJsonSpecial[c]) continue;
      write(s.substr(run, i - run));
      run = i + 1;
      write_escape(c);
    }
    write(s.substr(run));
    put('"');
  }

  // An MD5 as its 32 lowercase hex digits, quoted.
  void write_md5(const RecordedSum::Md5& md5) {
    static constexpr char kHex[] = "0123456789abcdef";
    char text[34];
    text[0] = text[33] = '"';
    for (std::size_t i = 0; i < md5.size(); ++i) {
      text[1 + 2 * i] = kHex[md5[i] >> 4];
      text[2 + 2 * i] = kHex[md5[i] & 0xF];
    }
    write(std::string_view(text, sizeof text));
  }

  void write_time(const std::optional<double>& t) {
    if (!t || !std::isfinite(*t)) {
      write("null");
      return;
    }
    write(format_time(*t));
  }

  // Writes out what the buffer holds; returns the first error of any write so far.
  std::error_code flush_buffer() {
    if (used_ > 0 && !error_) {
      if (std::fwrite(buffer_, 1, used_, f_) != used_) error_ = last_stdio_error();
    }
    used_ = 0;
    return error_;
  }

 private:
  void write_escape(unsigned char c) {
    put('\\');
    switch (c) {
      case '"':
        put('"');
        break;
      case '\\':
        put('\\');
        break;
      case '\b':
        put('b');
        break;
      case '\f':
        put('f');
        break;
      case '\n':
        put('n');
        break;
      case '\r':
        put('r');
        break;
      case '\t':
        put('t');
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        write(std::string_view(escape, sizeof escape));
      }
    }
  }

  std::FILE* f_;
  char buffer_[kBufferSize];
  std::size_t used_ = 0;
  std::error_code error_;

  static std::string format_time(double t);
};


// The shortest text that reads back as `t`: plain decimals for everyday magnitudes, exponent
// form for very large and very small ones; whole numbers keep a ".0" (5.0, 1700000000.0).
inline std::string BufferedWriter::format_time(double t) {
  const double a = std::fabs(t);
  const bool plain = a == 0 || (a >= 1e-5 && a < 1e16);
  char text[64];
  const auto result =
      std::to_chars(text, text + sizeof text, t,
                    plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(text, result.ptr);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace zelkor::installed_json
