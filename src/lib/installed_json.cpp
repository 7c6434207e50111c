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

#include "files.h"
#include "installed_json_streams.h"
#include "paths.h"
#include "platform/platform.h"

namespace zelkor {
namespace {

using installed_json::BufferedWriter;
using installed_json::FileStream;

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
  static constexpr int kMaxSkipDepth = installed_json::kMaxDepth;
};

// ---------------------------------------------------------------------------------------------
// Writing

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
  if (std::ferror(file)) return fail_call("read", {path}, last_stdio_error());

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
  // The general reader reads the file from its start. The fast reader's reads at offsets keep
  // the C library's position but may move the system's (they do on Windows): both are set.
  if (auto err = platform::seek_file(file, 0)) return fail_call("seek", {path}, err);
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

bool installed_json::nested_too_deeply(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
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
  while (p != end && !installed_json::kJsonSpecial[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

Result<InstalledMap> get_installed_packages(const std::string& path) {
  spdlog::debug("getting installed packages from {}", path);
  const std::filesystem::path p = to_path(path);
  std::error_code ec;
  // Only a path that is truly absent means "nothing installed"; any other failure to look
  // (permissions, I/O) must not pass for an empty database that the next save would write.
  const bool exists = std::filesystem::exists(p, ec);
  if (ec) return fail_call("stat", {path}, ec);
  if (!exists) return InstalledMap{};

  platform::FilePtr file(platform::open_file(p, "rb", ec));
  if (!file) return fail_call("open", {path}, ec);
  return read_installed_json(file.get(), path);
}

Result<void> save_installed_packages(const InstalledMap& packages, const std::string& path) {
  spdlog::debug("saving {} installed packages to {}", packages.size(), path);
  // A failure at any point leaves the previous database as it was.
  return replace_file_durably(
      path, [&](std::FILE* file) { return write_installed_json(file, packages); });
}

}  // namespace zelkor
