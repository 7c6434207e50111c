// The fast reader of installed.json: a reader for the layout this program writes, straight into
// the flat tables. It takes the common form only (strings without \u escapes, times as plain
// decimals, no members other than the four) and gives up on anything else, valid or not; the
// general reader then reads the file from its start and gives its result or its error. So both
// readers accept the same files, with the same maps and the same messages, and the fast one
// needs no error reporting of its own.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "installed_json.h"
#include "paths.h"
#include "platform/platform.h"
#include "work_pool.h"

namespace zelkor::installed_json {
namespace {

// Bytes read at a time. A token longer than what is left of the buffer moves to its start;
// one longer than the whole buffer makes it grow.
constexpr std::size_t kReadSize = 64 * 1024;

// The per-token helpers run a few times per entry: inlined, the common case is a compare.
#if defined(__GNUC__)
#define ZELKOR_INLINE inline __attribute__((always_inline))
#else
#define ZELKOR_INLINE inline
#endif

class FastReader {
 public:
  // Reads the bytes [begin, end) of `f`: the whole top-level object when `first` and `last`,
  // else one piece of it. A piece other than the first starts at a package name; one other than
  // the last ends after the comma (and white space) that follows a package.
  FastReader(std::FILE* f, std::uint64_t begin, std::uint64_t end, bool first, bool last)
      : f_(f), next_(begin), limit_(end), first_(first), last_(last) {}

  std::optional<InstalledMap> read() {
    InstalledMap map;
    if (!skip_space()) return std::nullopt;
    if (first_) {
      if (!take('{') || !skip_space()) return std::nullopt;
      if (peek_is('}')) {
        if (!last_) return std::nullopt;
        ++pos_;
        return at_end() ? std::optional(std::move(map)) : std::nullopt;
      }
    }
    for (;;) {
      std::string_view name;
      if (!string(name)) return std::nullopt;
      name_.assign(name);
      if (!skip_space() || !take(':') || !skip_space()) return std::nullopt;
      InstalledPackage pkg;
      if (!package(pkg)) return std::nullopt;
      map.insert_or_assign(name_, std::move(pkg));
      if (!skip_space()) return std::nullopt;
      if (last_ && peek_is('}')) {
        ++pos_;
        break;
      }
      if (!take(',')) return std::nullopt;
      if (!skip_space(true)) return std::nullopt;
      if (!last_ && pos_ == end_ && eof_) {
        return failed_ ? std::nullopt : std::optional(std::move(map));
      }
      if (pos_ == end_) return std::nullopt;
    }
    return at_end() ? std::optional(std::move(map)) : std::nullopt;
  }

 private:
  bool package(InstalledPackage& pkg) {
    if (!take('{') || !skip_space()) return false;
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      if (!string(key)) return false;
      unsigned bit;
      if (key == "t") {
        bit = 1;
      } else if (key == "version") {
        bit = 2;
      } else if (key == "md5sums") {
        bit = 4;
      } else if (key == "backup") {
        bit = 8;
      } else {
        return false;  // a member that is not read: left to the general reader
      }
      if ((seen & bit) != 0) return false;
      seen |= bit;
      if (!skip_space() || !take(':') || !skip_space()) return false;
      bool ok = false;
      switch (bit) {
        case 1:
          ok = time(pkg.t);
          break;
        case 2: {
          std::string_view version;
          ok = string(version);
          if (ok) pkg.version.assign(version);
          break;
        }
        case 4:
          ok = md5sums(pkg.md5sums);
          break;
        default:
          ok = backup(pkg.backup);
          break;
      }
      if (!ok || !skip_space()) return false;
      if (peek_is('}')) break;
      if (!take(',') || !skip_space()) return false;
    }
    ++pos_;
    return (seen & 6) == 6;
  }

  bool md5sums(Md5Sums& out) {
    if (!take('{') || !skip_space()) return false;
    if (!peek_is('}')) {
      for (;;) {
        std::string_view path;
        if (!string(path)) return false;
        sums_.add_path(path);
        if (!skip_space() || !take(':') || !skip_space()) return false;
        if (!null()) {
          std::string_view sum;
          if (!string(sum)) return false;
          sums_.set_sum(sum);
        }
        if (!skip_space()) return false;
        if (peek_is('}')) break;
        if (!take(',') || !skip_space()) return false;
      }
    }
    ++pos_;
    for (std::size_t i = 0; i < sums_.size(); ++i) {
      if (outside_prefix(sums_.path(i)) != nullptr) return false;
    }
    out = sums_.build();
    return true;
  }

  bool backup(std::optional<std::vector<std::string>>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    if (!take('[') || !skip_space()) return false;
    out.emplace();
    if (!peek_is(']')) {
      for (;;) {
        std::string_view entry;
        if (!string(entry)) return false;
        out->emplace_back(entry);
        if (!skip_space()) return false;
        if (peek_is(']')) break;
        if (!take(',') || !skip_space()) return false;
      }
    }
    ++pos_;
    return true;
  }

  // A number in the plain form: digits, optionally a fraction; the general reader takes signs,
  // exponents and very long numbers. Both give the nearest double.
  bool time(std::optional<double>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    constexpr std::size_t kMaxDigits = 400;
    if (!fill(kMaxDigits + 2)) return false;
    const char* p = buf_.get() + pos_;
    const char* end = buf_.get() + end_;
    const char* q = p;
    while (q != end && *q >= '0' && *q <= '9') ++q;
    const std::size_t whole = static_cast<std::size_t>(q - p);
    if (whole == 0 || (whole > 1 && *p == '0')) return false;
    if (q != end && *q == '.') {
      const char* frac = ++q;
      while (q != end && *q >= '0' && *q <= '9') ++q;
      if (q == frac) return false;
    }
    if (q == end && !eof_) return false;  // longer than any time needs
    if (q != end && (*q == 'e' || *q == 'E' || *q == '.')) return false;
    double v;
    const auto [ptr, ec] = std::from_chars(p, q, v);
    if (ec != std::errc() || ptr != q) return false;
    out = v;
    pos_ += static_cast<std::size_t>(q - p);
    return true;
  }

  ZELKOR_INLINE bool null() {
    if (!fill(4)) return false;
    if (end_ - pos_ >= 4 && std::memcmp(buf_.get() + pos_, "null", 4) == 0) {
      pos_ += 4;
      return true;
    }
    return false;
  }

  // A string: its content as a view of the buffer (or of the escape copy), valid until the
  // next read. Takes the short escapes; \u escapes and control characters are left to the
  // general reader.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    std::size_t scan = pos_;
    bool copied = false;
    for (;;) {
      const char* base = buf_.get();
      const char* p = find_special(base + scan, base + end_);
      scan = static_cast<std::size_t>(p - base);
      if (scan == end_) {
        if (eof_) return false;
        const std::size_t start = pos_;
        if (!more()) return false;
        scan -= start - pos_;
        continue;
      }
      const char c = *p;
      if (c == '"') {
        if (!copied) {
          out = std::string_view(base + pos_, scan - pos_);
        } else {
          escaped_.append(base + pos_, scan - pos_);
          out = escaped_;
        }
        pos_ = scan + 1;
        return true;
      }
      if (c != '\\') return false;
      if (scan + 1 == end_) {
        if (eof_) return false;
        const std::size_t start = pos_;
        if (!more()) return false;
        scan -= start - pos_;
        continue;
      }
      char unescaped;
      switch (base[scan + 1]) {
        case '"':
          unescaped = '"';
          break;
        case '\\':
          unescaped = '\\';
          break;
        case '/':
          unescaped = '/';
          break;
        case 'b':
          unescaped = '\b';
          break;
        case 'f':
          unescaped = '\f';
          break;
        case 'n':
          unescaped = '\n';
          break;
        case 'r':
          unescaped = '\r';
          break;
        case 't':
          unescaped = '\t';
          break;
        default:
          return false;
      }
      if (!copied) escaped_.clear();
      copied = true;
      escaped_.append(base + pos_, scan - pos_);
      escaped_.push_back(unescaped);
      pos_ = scan + 2;
      scan = pos_;
    }
  }

  ZELKOR_INLINE bool peek_is(char c) { return pos_ != end_ && buf_[pos_] == c; }

  ZELKOR_INLINE bool take(char c) {
    if (!fill(1) || pos_ == end_ || buf_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Takes white space; false when the file ends, unless `end_ok`.
  ZELKOR_INLINE bool skip_space(bool end_ok = false) {
    for (;;) {
      const char* base = buf_.get();
      while (pos_ != end_) {
        const char c = base[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return true;
        ++pos_;
      }
      if (eof_) return end_ok;
      if (!more()) return end_ok && eof_;
    }
  }

  // Makes at least `n` bytes available from pos_, or all that is left of the file.
  ZELKOR_INLINE bool fill(std::size_t n) {
    if (end_ - pos_ >= n) return true;
    while (end_ - pos_ < n && !eof_) {
      if (!more()) return eof_;
    }
    return true;
  }

  // Whether only white space is left, up to the true end of the file.
  bool at_end() { return skip_space(true) && pos_ == end_ && eof_ && !failed_; }

  // Moves the bytes from pos_ on to the start of the buffer and reads more after them;
  // false when nothing more came.
  __attribute__((noinline)) bool more() {
    if (eof_) return false;
    const std::size_t kept = end_ - pos_;
    if (kept + kReadSize > size_) {
      const std::size_t size = std::max(kReadSize * 2, 2 * (kept + kReadSize));
      auto bigger = std::make_unique<char[]>(size);
      if (kept > 0) std::memcpy(bigger.get(), buf_.get() + pos_, kept);
      buf_ = std::move(bigger);
      size_ = size;
    } else if (kept > 0 && pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, kept);
    }
    pos_ = 0;
    end_ = kept;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, limit_ - next_));
    std::size_t got = 0;
    if (platform::read_file_at(f_, next_, buf_.get() + end_, want, got)) failed_ = true;
    next_ += got;
    end_ += got;
    if (got < want || next_ >= limit_ || failed_) eof_ = true;
    return got > 0;
  }

  std::FILE* f_;
  std::uint64_t next_;   // the file offset of the next read
  std::uint64_t limit_;  // where this reader's bytes end
  bool first_, last_;
  bool failed_ = false;  // a read failed: the general reader will report it
  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string name_;
  std::string escaped_;
  Md5SumsBuilder sums_;
};

// Where the package that follows `offset` begins: the name after the first "},\n  \"" (the end
// of a package in the written layout, a comma and the next name); 0 when there is none within
// `window` bytes. In other layouts this may be another place: the pieces then fail to read,
// and the file is read whole.
std::uint64_t next_package_start(std::FILE* f, std::uint64_t offset, std::size_t window) {
  static constexpr std::string_view kMark = "},\n  \"";
  std::string text(window, '\0');
  std::size_t got = 0;
  if (platform::read_file_at(f, offset, text.data(), window, got)) return 0;
  text.resize(got);
  const std::size_t at = text.find(kMark);
  return at == std::string::npos ? 0 : offset + at + kMark.size() - 1;
}

}  // namespace

std::optional<InstalledMap> read_fast(std::FILE* f, std::uint64_t size) {
  // A large file is read in pieces at the same time, split where packages begin. Each piece
  // must read as whole packages, a comma after each but the last one of the file; so when every
  // piece reads, the pieces together read exactly as the file read whole would (each starts in
  // the state the one before it ended in), and their maps joined in order are its map.
  constexpr std::uint64_t kPiece = 4 << 20;
  WorkPool& pool = WorkPool::shared();
  const auto pieces = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(size / kPiece, 1, std::min<std::uint64_t>(pool.size() + 1, 16)));
  std::vector<std::uint64_t> starts{0};
  for (std::size_t i = 1; i < pieces; ++i) {
    const std::uint64_t at = next_package_start(f, size / pieces * i, 1 << 20);
    if (at > starts.back()) starts.push_back(at);
  }
  if (starts.size() == 1) {
    return FastReader(f, 0, std::numeric_limits<std::uint64_t>::max(), true, true).read();
  }
  starts.push_back(size);

  std::vector<std::optional<InstalledMap>> maps(starts.size() - 1);
  // A piece a thread: the calling one reads one beside the pool's workers.
  ParallelOptions options;
  options.beside_every_worker = true;
  auto read = parallel_for(
      pool, maps.size(), options, [&](std::size_t i, const ParallelControl&) -> Result<void> {
        const bool last = i + 1 == maps.size();
        // The last piece reads to the true end of the file, wherever that is now.
        const std::uint64_t end = last ? std::numeric_limits<std::uint64_t>::max() : starts[i + 1];
        maps[i] = FastReader(f, starts[i], end, i == 0, last).read();
        // The message is not shown: the file is then read whole, which tells what is wrong.
        if (!maps[i]) return fail("a piece did not read");
        return {};
      });
  if (!read) return std::nullopt;
  InstalledMap all = std::move(*maps[0]);
  for (std::size_t i = 1; i < maps.size(); ++i) {
    for (auto& [name, record] : *maps[i]) all.insert_or_assign(name, std::move(record));
    maps[i].reset();
  }
  return all;
}

}  // namespace zelkor::installed_json
