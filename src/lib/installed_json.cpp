#include "installed_json.h"

#include <rapidjson/reader.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "paths.h"
#include "platform/platform.h"

namespace zelkor {
namespace {

// Keeps the rare refill out of the inlined per-token paths.
#if defined(_MSC_VER)
#define ZELKOR_NOINLINE __declspec(noinline)
#else
#define ZELKOR_NOINLINE __attribute__((noinline))
#endif

constexpr std::size_t kBufferSize = 8 * 1024;

// The bytes that are special inside a JSON string: `"`, `\` and control characters. They end a
// run of plain characters when reading and are escaped when writing.
constexpr auto kJsonSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

constexpr auto kJsonSpace = [] {
  std::array<bool, 256> table{};
  table[' '] = table['\n'] = table['\r'] = table['\t'] = true;
  return table;
}();

// ---------------------------------------------------------------------------------------------
// Reading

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

  /// Copies the bytes before the next `"`, `\` or control character to `out` in bulk; the
  /// reader's own loop then handles that byte.
  template <class Out>
  void copy_plain(Out& out) {
    for (;;) {
      char* p = const_cast<char*>(installed_json::find_special(cur_, last_));
      const auto n = static_cast<rapidjson::SizeType>(p - cur_);
      if (n > 0) std::memcpy(out.Push(n), cur_, n);
      cur_ = p;
      if (cur_ != last_ || eof_) return;
      refill();
    }
  }

  /// The content of the string whose opening quote is the next byte, when it ends within the
  /// buffer and holds no escape or control character; otherwise a view with no data. Takes
  /// nothing: the view points into the buffer until take_plain_string.
  RAPIDJSON_FORCEINLINE std::string_view plain_string() const {
    char* start = cur_ + 1;
    char* end = const_cast<char*>(installed_json::find_special(start, last_));
    if (end == last_ || *end != '"') return {};
    return {start, static_cast<std::size_t>(end - start)};
  }

  /// Takes the string plain_string returned, `size` bytes, with its quotes.
  RAPIDJSON_FORCEINLINE void take_plain_string(std::size_t size) {
    cur_ += size + 2;
    if (cur_ == last_) refill();
  }

  /// Takes the white space before the next token.
  RAPIDJSON_FORCEINLINE void skip_space() {
    for (;;) {
      char* p = cur_;
      while (kJsonSpace[static_cast<unsigned char>(*p)]) ++p;  // the NUL at last_ stops it
      cur_ = p;
      if (cur_ != last_ || eof_) return;
      refill();
    }
  }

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

  ZELKOR_NOINLINE void refill() {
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

}  // namespace
}  // namespace zelkor

// The reader copies string content byte by byte through the stream, unless this hook, which it
// calls at the start of every run of plain characters, copies the run itself.
template <>
template <>
inline void rapidjson::Reader::ScanCopyUnescapedString<zelkor::FileStream,
                                                       rapidjson::Reader::StackStream<char>>(
    zelkor::FileStream& in, rapidjson::Reader::StackStream<char>& out) {
  in.copy_plain(out);
}

template <>
inline void rapidjson::SkipWhitespace<zelkor::FileStream>(zelkor::FileStream& in) {
  in.skip_space();
}

namespace zelkor {
namespace {

const char* describe(rapidjson::ParseErrorCode code) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
      return "expected a value, found the end of the file";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "trailing characters after the top-level value";
    case rapidjson::kParseErrorValueInvalid:
      return "expected a value";
    case rapidjson::kParseErrorObjectMissName:
      return "expected a member name";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected `:` after a member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected `,` or `}` after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected `,` or `]` after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid surrogate in a \\u escape";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape or control character in a string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "unterminated string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid encoding in a string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
      return "expected digits after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "expected digits in the exponent";
    default:
      return "syntax error";
  }
}

// Builds the map straight from the reader's events. Each event is checked against the state;
// a handler that returns false stops the reader, and `error` says why.
class DbHandler {
 public:
  explicit DbHandler(InstalledMap& out) : out_(out) {}

  std::string error;

  bool Null() {
    switch (state_) {
      case State::kT:
        pkg_.t.reset();
        state_ = State::kPackage;
        return true;
      case State::kMd5Value:
        state_ = State::kMd5;  // the entry was added with no sum
        return true;
      case State::kBackupStart:
        pkg_.backup.reset();
        state_ = State::kPackage;
        return true;
      default:
        return scalar("null");
    }
  }
  bool Bool(bool) { return scalar("a boolean"); }
  bool Int(int v) { return number(v); }
  bool Uint(unsigned v) { return number(v); }
  bool Int64(std::int64_t v) { return number(static_cast<double>(v)); }
  bool Uint64(std::uint64_t v) { return number(static_cast<double>(v)); }
  bool Double(double v) { return number(v); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("a number"); }

  bool String(const char* s, rapidjson::SizeType len, bool) {
    switch (state_) {
      case State::kVersion:
        pkg_.version.assign(s, len);
        state_ = State::kPackage;
        return true;
      case State::kMd5Value:
        md5s_.set_sum(std::string_view(s, len));
        state_ = State::kMd5;
        return true;
      case State::kBackup:
        pkg_.backup->emplace_back(s, len);
        return true;
      default:
        return scalar("a string");
    }
  }

  bool StartObject() {
    switch (state_) {
      case State::kRoot:
        state_ = State::kTop;
        return true;
      case State::kPackageStart:
        pkg_ = InstalledPackage{};
        seen_ = 0;
        state_ = State::kPackage;
        return true;
      case State::kMd5Start:
        state_ = State::kMd5;
        return true;
      case State::kSkip:
        return start_skipped();
      default:
        return unexpected("an object");
    }
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view key(s, len);
    switch (state_) {
      case State::kTop:
        name_.assign(key);
        state_ = State::kPackageStart;
        return true;
      case State::kPackage:
        return package_member(key);
      case State::kMd5:
        md5s_.add_path(key);
        state_ = State::kMd5Value;
        return true;
      case State::kSkip:
        return true;
      default:
        return unexpected("a member name");  // not reached: the reader pairs keys with objects
    }
  }

  bool EndObject(rapidjson::SizeType) {
    switch (state_) {
      case State::kTop:
        state_ = State::kDone;
        return true;
      case State::kPackage:
        if ((seen_ & kSeenVersion) == 0) return fail_with("missing field `version`");
        if ((seen_ & kSeenMd5sums) == 0) return fail_with("missing field `md5sums`");
        // A package named twice: the later object wins.
        out_.insert_or_assign(std::move(name_), std::move(pkg_));
        state_ = State::kTop;
        return true;
      case State::kMd5:
        // The paths are checked before the table is made; the table is made once the count
        // is known, so that its storage is sized exactly. Of two entries for one path the
        // later wins.
        for (std::size_t i = 0; i < md5s_.size(); ++i) {
          const std::string_view path = md5s_.path(i);
          if (const char* problem = installed_json::outside_prefix(path)) {
            return fail_with("package " + name_ + ": recorded path " + std::string(path) + " " +
                             problem +
                             ": refused, remove and update only touch paths below the prefix "
                             "dir");
          }
        }
        pkg_.md5sums = md5s_.build();
        state_ = State::kPackage;
        return true;
      case State::kSkip:
        return end_skipped();
      default:
        return unexpected("the end of an object");
    }
  }

  bool StartArray() {
    switch (state_) {
      case State::kBackupStart:
        pkg_.backup.emplace();
        state_ = State::kBackup;
        return true;
      case State::kSkip:
        return start_skipped();
      default:
        return unexpected("an array");
    }
  }

  bool EndArray(rapidjson::SizeType) {
    switch (state_) {
      case State::kBackup:
        state_ = State::kPackage;
        return true;
      case State::kSkip:
        return end_skipped();
      default:
        return unexpected("the end of an array");
    }
  }

 private:
  enum class State {
    kRoot,          // before the top-level value
    kTop,           // in the top-level object, before a package name or its end
    kPackageStart,  // after a package name
    kPackage,       // in a package object, before a member name or its end
    kT,             // after "t"
    kVersion,       // after "version"
    kMd5Start,      // after "md5sums"
    kMd5,           // in "md5sums", before a path or its end
    kMd5Value,      // after a path in "md5sums"
    kBackupStart,   // after "backup"
    kBackup,        // in the "backup" array
    kSkip,          // in the value of a member that is not read
    kDone,          // after the top-level object
  };
  static constexpr unsigned kSeenT = 1, kSeenVersion = 2, kSeenMd5sums = 4, kSeenBackup = 8;

  bool package_member(std::string_view key) {
    unsigned bit = 0;
    State next = State::kSkip;
    if (key == "t") {
      bit = kSeenT;
      next = State::kT;
    } else if (key == "version") {
      bit = kSeenVersion;
      next = State::kVersion;
    } else if (key == "md5sums") {
      bit = kSeenMd5sums;
      next = State::kMd5Start;
    } else if (key == "backup") {
      bit = kSeenBackup;
      next = State::kBackupStart;
    }
    if (bit != 0) {
      if ((seen_ & bit) != 0) return fail_with("duplicate field `" + std::string(key) + "`");
      seen_ |= bit;
    }
    skip_depth_ = 0;
    state_ = next;
    return true;
  }

  bool number(double v) {
    if (state_ != State::kT) return scalar("a number");
    pkg_.t = v;
    state_ = State::kPackage;
    return true;
  }

  // A string, number, boolean or null where the state does not take it.
  bool scalar(const char* what) {
    if (state_ == State::kSkip) {
      if (skip_depth_ == 0) state_ = State::kPackage;
      return true;
    }
    return unexpected(what);
  }

  // The reader descends one call per level: a value nested deeper than any use of this file
  // needs is refused before the stack runs out.
  bool start_skipped() {
    if (++skip_depth_ > kMaxSkipDepth) {
      return fail_with("values nested deeper than " + std::to_string(kMaxSkipDepth) + " levels");
    }
    return true;
  }

  bool end_skipped() {
    if (--skip_depth_ == 0) state_ = State::kPackage;
    return true;
  }

  bool unexpected(const char* found) {
    const char* wanted = "a value";
    switch (state_) {
      case State::kRoot:
        wanted = "an object of packages";
        break;
      case State::kPackageStart:
        wanted = "a package object";
        break;
      case State::kT:
        wanted = "a number or null for `t`";
        break;
      case State::kVersion:
        wanted = "a string for `version`";
        break;
      case State::kMd5Start:
        wanted = "an object for `md5sums`";
        break;
      case State::kMd5Value:
        wanted = "a string or null in `md5sums`";
        break;
      case State::kBackupStart:
        wanted = "an array or null for `backup`";
        break;
      case State::kBackup:
        wanted = "a string in `backup`";
        break;
      default:
        break;
    }
    return fail_with(std::string("expected ") + wanted + ", found " + found);
  }

  bool fail_with(std::string message) {
    error = std::move(message);
    return false;
  }

  InstalledMap& out_;
  State state_ = State::kRoot;
  InstalledPackage pkg_;
  std::string name_;  // the package being read
  // The entries of the "md5sums" being read, in file order.
  Md5SumsBuilder md5s_;
  unsigned seen_ = 0;
  int skip_depth_ = 0;
  static constexpr int kMaxSkipDepth = 64;
};

}  // namespace
}  // namespace zelkor

// Most strings have no escapes and lie whole in the buffer: those go to the handler straight from
// the buffer, sparing the reader's copy onto its stack. Any other string takes the reader's own
// path; the extra flag only selects that general instantiation (it does not touch strings).
template <>
template <>
inline void rapidjson::Reader::ParseString<rapidjson::kParseFullPrecisionFlag, zelkor::FileStream,
                                           zelkor::DbHandler>(zelkor::FileStream& in,
                                                              zelkor::DbHandler& handler,
                                                              bool is_key) {
  const std::string_view text = in.plain_string();
  if (text.data() == nullptr) {
    ParseString<kParseFullPrecisionFlag | kParseStopWhenDoneFlag>(in, handler, is_key);
    return;
  }
  const auto length = static_cast<SizeType>(text.size());
  const bool ok =
      is_key ? handler.Key(text.data(), length, false) : handler.String(text.data(), length, false);
  in.take_plain_string(text.size());
  if (RAPIDJSON_UNLIKELY(!ok)) RAPIDJSON_PARSE_ERROR(kParseErrorTermination, in.Tell());
}

namespace zelkor {
namespace {

// ---------------------------------------------------------------------------------------------
// Writing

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
std::string BufferedWriter::format_time(double t) {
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

void write_package(BufferedWriter& w, const std::string& name, const InstalledPackage& pkg) {
  w.write("  ");
  w.write_string(name);
  w.write(": {\n    \"t\": ");
  w.write_time(pkg.t);
  w.write(",\n    \"version\": ");
  w.write_string(pkg.version);
  w.write(",\n    \"md5sums\": ");
  if (pkg.md5sums.empty()) {
    w.write("{}");
  } else {
    w.write("{\n");
    bool first = true;
    for (const auto& [path, sum] : pkg.md5sums) {
      if (!first) w.write(",\n");
      first = false;
      w.write("      ");
      w.write_string(path);
      w.write(": ");
      if (sum.is_md5()) {
        w.write_md5(sum.md5());
      } else if (sum) {
        w.write_string(sum.hex());
      } else {
        w.write("null");
      }
    }
    w.write("\n    }");
  }
  w.write(",\n    \"backup\": ");
  if (!pkg.backup) {
    w.write("null");
  } else if (pkg.backup->empty()) {
    w.write("[]");
  } else {
    w.write("[\n");
    bool first = true;
    for (const auto& entry : *pkg.backup) {
      if (!first) w.write(",\n");
      first = false;
      w.write("      ");
      w.write_string(entry);
    }
    w.write("\n    ]");
  }
  w.write("\n  }");
}

}  // namespace

std::error_code write_installed_json(std::FILE* f, const InstalledMap& packages) {
  // Our own buffer does the buffering; the C library's would only copy once more.
  std::setvbuf(f, nullptr, _IONBF, 0);
  auto w = std::make_unique<BufferedWriter>(f);
  if (packages.empty()) {
    w->write("{}");
  } else {
    w->write("{\n");
    bool first = true;
    for (const auto& [name, pkg] : packages) {
      if (!first) w->write(",\n");
      first = false;
      write_package(*w, name, pkg);
    }
    w->write("\n}");
  }
  return w->flush_buffer();
}


Result<InstalledMap> installed_json::read_general(std::FILE* file, const std::string& path) {
  InstalledMap packages;
  auto buffer = std::make_unique<char[]>(kBufferSize);
  FileStream stream(file, buffer.get(), kBufferSize);
  DbHandler handler(packages);
  rapidjson::Reader reader;
  errno = 0;
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseFullPrecisionFlag>(stream, handler);
  if (std::ferror(file)) return fail_system("read(" + path + ")", last_stdio_error());

  std::string message;
  std::size_t offset = 0;
  if (result.IsError()) {
    message = result.Code() == rapidjson::kParseErrorTermination ? handler.error
                                                                 : describe(result.Code());
    offset = result.Offset();
  } else {
    // The reader takes a NUL byte for the end of the input; make sure it was the real end.
    if (!stream.at_end()) {
      message = describe(rapidjson::kParseErrorDocumentRootNotSingular);
      offset = stream.Tell();
    }
  }
  if (!message.empty()) {
    const auto [line, column] = stream.position(offset);
    return fail(path + ": " + message + " at line " + std::to_string(line) + " column " +
                std::to_string(column));
  }
  return packages;
}

Result<InstalledMap> read_installed_json(std::FILE* file, const std::string& path) {
  // The readers do their own buffering; the C library's would only copy once more.
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(to_path(path), ec);
  if (!ec) {
    if (auto map = installed_json::read_fast(file, size)) return std::move(*map);
  }
  // The general reader reads the file from its start (the fast one did not move the position).
  return installed_json::read_general(file, path);
}

const char* installed_json::outside_prefix(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return "is absolute";
  if (path.size() >= 2 && path[1] == ':') return "holds a drive letter";
  if (path.find("..") == std::string_view::npos) return nullptr;  // the common case, quickly
  // One pass: `start` is where the current component began.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/' && path[i] != '\\') continue;
    if (i - start == 2 && path[start] == '.' && path[start + 1] == '.') {
      return "holds a \"..\" component";
    }
    start = i + 1;
  }
  return nullptr;
}

// Looks at sixteen bytes at a time where the processor has SSE2 (every x86-64 one), else at
// eight: a byte below 0x20, or equal to `"` or `\`, sets the top bit of its lane in `hit`
// (lanes above the first hit may be set wrongly by a borrow, which is why only the lowest
// counts).
const char* installed_json::find_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Bytes below 0x20: the unsigned minimum of x and 0x1F equals x.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote),
                                                            _mm_cmpeq_epi8(x, backslash)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = kOnes * 0x80;
    while (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const std::uint64_t quote = x ^ (kOnes * '"');
      const std::uint64_t backslash = x ^ (kOnes * '\\');
      const std::uint64_t hit = (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) |
                                 ((backslash - kOnes) & ~backslash)) &
                                kHigh;
      if (hit != 0) return p + std::countr_zero(hit) / 8;
      p += 8;
    }
  }
  while (p != end && !kJsonSpecial[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace zelkor
