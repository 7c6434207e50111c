// POSIX implementation of platform.h.

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace zelkor::platform {

namespace {

// "binary(_ZN6zelkor3fooEv+0x1c) [0x55...]" with the symbol demangled where possible.
std::string demangle_frame(const char* frame) {
  std::string text(frame);
  const std::size_t open = text.find('(');
  const std::size_t plus = text.find('+', open);
  // Three shapes are returned as they came: no bracket, no plus sign, and "binary(+0x1c)", where
  // the plus follows the bracket directly and there is no name to demangle.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  // Replacing just the name keeps the offset and the address behind it, which
  // symbolize_stack_trace reads later: "(_ZN6zelkor3fooEv+0x1c)" becomes "(zelkor::foo()+0x1c)". A
  // name that is not mangled, such as "main", gives a nonzero status and stays.
  if (status == 0 && plain != nullptr) text.replace(open + 1, mangled.size(), plain);
  // __cxa_demangle allocates its result with malloc, so it goes back through free; null after a
  // failure is fine there.
  std::free(plain);
  return text;
}

#ifdef ZELKOR_HAVE_LIBBACKTRACE
// GCC's libbacktrace, declared here: its header lies in GCC's private include directory.
extern "C" {
// Opaque here: the code handles it by pointer alone. The signatures below must match the
// library's, because C linkage carries no types and the linker would not notice a difference.
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename,
                                        int lineno, const char* function);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname,
                                            std::uintptr_t symval, std::uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded,
                                        backtrace_error_callback error_callback, void* data);
int backtrace_pcinfo(backtrace_state* state, std::uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr,
                      backtrace_syminfo_callback callback, backtrace_error_callback error_callback,
                      void* data);
}

// Falls back to the name as given when it is not a mangled one. The name must not be null, which
// both callbacks in describe_pc check first.
std::string demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);
  return out;
}

// Errors need no report of their own: describe_pc judges by whether any line was collected.
void ignore_error(void*, const char*, int) {}

// The lines for one frame: the function with its file and line, then the functions inlined
// into it; empty when nothing is known.
std::string describe_pc(std::uintptr_t pc, const std::string& number) {
  // The state caches the debug information; one per process, made on first use.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  // The static is initialised once, so a failure here lasts for the whole process and every later
  // call returns empty too.
  if (state == nullptr) return {};
  struct Found {
    std::string lines;
    const std::string* number;
  } found{{}, &number};
  // A return address points after its call: the call's line is that of the byte before it.
  backtrace_pcinfo(
      state, pc - 1,
      [](void* data, std::uintptr_t, const char* file, int line, const char* function) {
        // The callback captures nothing, since it must convert to a plain C function pointer; its
        // state arrives through `data` instead.
        auto* f = static_cast<Found*>(data);
        // Returning 0 tells the library to go on with the next function at this address; any other
        // value would end the walk.
        if (function == nullptr) return 0;
        // Appends, because an address inside inlined code calls back several times. All these
        // entries carry the same frame number.
        f->lines += "  " + *f->number + ": " + demangled(function) + "\n";
        if (file != nullptr)
          f->lines += "        at " + std::string(file) + ":" + std::to_string(line) + "\n";
        return 0;
      },
      ignore_error, &found);
  // Without debug information the symbol table may still name the function, though without file
  // and line. Here there is one symbol at most, so the callback assigns instead of appending.
  if (found.lines.empty()) {
    backtrace_syminfo(
        state, pc - 1,
        [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
          auto* f = static_cast<Found*>(data);
          if (symbol != nullptr) f->lines = "  " + *f->number + ": " + demangled(symbol) + "\n";
        },
        ignore_error, &found);
  }
  return found.lines;
}
#endif

}  // namespace

// Takes text in the format of capture_stack_trace, so a change to the line layout there must be
// made here as well. Without libbacktrace the text comes back unchanged.
std::string symbolize_stack_trace(const std::string& text) {
#ifdef ZELKOR_HAVE_LIBBACKTRACE
  // Frame lines read "  N: binary(symbol+0x1c) [0x55...]"; the address is in the brackets.
  return rewrite_lines(text, [](const std::string& line) {
    const std::size_t colon = line.find(": ");
    const std::size_t open = line.rfind("[0x");
    // The digit search must stop exactly at the colon, so "  12: " passes with colon at 4 and
    // other indented text is turned down. Testing the leading blanks first also keeps back() away
    // from an empty line.
    if (line.starts_with("  ") && colon != std::string::npos && open != std::string::npos &&
        line.back() == ']' && line.find_first_not_of("0123456789", 2) == colon) {
      // Skips the bracket itself; strtoull accepts the "0x" in base 16 and stops at the closing
      // bracket.
      const std::uintptr_t pc = std::strtoull(line.c_str() + open + 1, nullptr, 16);
      return describe_pc(pc, line.substr(2, colon - 2));
    }
    return std::string();
  });
#else
  return text;
#endif
}

// `skip` counts further frames to leave out beyond this function's own. With skip = 1, frames 0
// and 1 are dropped and frames[2] is printed as number 0. At most 64 frames are captured, so the
// outermost callers of a deeper stack are missing.
std::string capture_stack_trace(int skip) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  // Our own frame is always the first one.
  for (int i = skip + 1; i < count; ++i) {
    out += "  ";
    out += std::to_string(i - skip - 1);
    out += ": ";
    // backtrace_symbols returns null when it runs out of memory; the frames are then still
    // numbered, each with a "?".
    out += symbols ? demangle_frame(symbols[i]) : "?";
    out += '\n';
  }
  // The strings lie in the same block as the pointer array, so this one free releases them all.
  std::free(symbols);
  return out;
}

std::string error_message(const std::error_code& ec) { return ec.message(); }

bool is_not_supported_error(const std::error_code& ec) {
  // Only in these two categories is the value an errno number; the same number in another category
  // means something else.
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return false;
  }
  const int v = ec.value();
  return v == ENOTSUP || v == EOPNOTSUPP || v == ENOSYS;
}

bool stderr_is_console() { return isatty(STDERR_FILENO) == 1; }

int console_width() {
  winsize ws{};
  // A terminal may report zero columns when its size is unknown; that, like output to a file or
  // pipe, falls through to 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool stderr_has_vt() { return true; }

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    // A write may take just part of the text, so the loop drops what was written and goes on with
    // the rest. A result of 0 ends it below, which rules out spinning without progress.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible to do about a failing terminal
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void console_carriage_return() { write_stderr("\r"); }
void console_cursor_up(int lines) {
  // The guard matters for zero too: terminals read a count of 0 in this sequence as 1 and would
  // still move up.
  if (lines > 0) write_stderr("\x1b[" + std::to_string(lines) + "A");
}
void console_erase_line() { write_stderr("\x1b[K"); }
void console_erase_below() { write_stderr("\x1b[J"); }

bool stderr_supports_colour() {
  if (!stderr_is_console()) return false;
  const char* term = std::getenv("TERM");
  // NO_COLOR counts as soon as it is set, even to an empty value; a missing TERM is treated like a
  // dumb terminal.
  return term != nullptr && std::strcmp(term, "dumb") != 0 && std::getenv("NO_COLOR") == nullptr;
}

void init_console() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<long> current_utc_offset() {
  const time_t now = time(nullptr);
  tm local{};
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) return std::nullopt;
  // Seconds east of UTC with daylight saving included, for this moment: two hours ahead gives
  // 7200.
  return local.tm_gmtoff;
}

// Gives access and modification time the same whole second. A symbolic link is followed, unlike in
// set_file_times_ns.
std::error_code set_file_times(const std::filesystem::path& path, std::int64_t unix_seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

namespace {

// The facts that a stat call gave.
FileFacts facts_of(const struct stat& st) {
  FileFacts facts;
  // A symbolic link examined with lstat is neither of the first two and so becomes kOther, as do
  // devices, sockets and FIFOs.
  facts.kind = S_ISREG(st.st_mode)   ? FileFacts::Kind::kRegular
               : S_ISDIR(st.st_mode) ? FileFacts::Kind::kDirectory
                                     : FileFacts::Kind::kOther;
  facts.size = static_cast<std::uint64_t>(st.st_size);
  facts.links = static_cast<std::uint64_t>(st.st_nlink);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644.
  facts.attributes = static_cast<std::uint32_t>(st.st_mode & 07777);
  // User in the upper half, group in the lower, so two values are equal just when both ids are.
  facts.owner =
      (static_cast<std::uint64_t>(st.st_uid) << 32) | static_cast<std::uint32_t>(st.st_gid);
  facts.access_ns = static_cast<std::int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  facts.modify_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return facts;
}

}  // namespace

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a link itself, not its target. Any failure gives nullopt, so the caller cannot
  // tell a missing file from one it may not reach.
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return facts_of(st);
}

std::error_code set_file_times_ns(const std::filesystem::path& path, std::int64_t access_ns,
                                  std::int64_t modify_ns) {
  auto split = [](std::int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    // Division rounds toward zero, but utimensat wants nanoseconds from 0 to 999999999. For -1 ns
    // the split gives 0 s and -1 ns, corrected here to -1 s and 999999999 ns.
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      t.tv_sec -= 1;
    }
    return t;
  };
  const timespec times[2] = {split(access_ns), split(modify_ns)};
  // Not following links matches file_facts, so times read there can be put back on the same
  // object.
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

std::optional<InternetProxySettings> internet_proxy_settings() { return std::nullopt; }

std::uint64_t current_thread_id() {
#ifdef SYS_gettid
  return static_cast<std::uint64_t>(syscall(SYS_gettid));
#else
  return reinterpret_cast<std::uint64_t>(pthread_self());
#endif
}

struct Md5::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);
}

Md5::~Md5() { EVP_MD_CTX_free(impl_->ctx); }

void Md5::update(const void* data, std::size_t size) {
  // An empty update is skipped, so a null pointer with size 0 never reaches OpenSSL.
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::array<unsigned char, 16> Md5::finish() {
  std::array<unsigned char, 16> digest{};
  unsigned int len = 0;
  // The context accepts no more data after this until reset() starts it again; the _ex form keeps
  // it allocated for that.
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len);
  return digest;
}

void Md5::reset() {
  // The digest chosen at construction is kept: no algorithm lookup again.
  EVP_DigestInit_ex2(impl_->ctx, nullptr, nullptr);
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  // Fills all 32 bytes and ends the digest; no update may follow on this context.
  EVP_DigestFinal_ex(impl_->ctx, digest.data(), &len);
  return digest;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode, std::error_code& ec) {
  std::FILE* file = std::fopen(path.c_str(), mode);
  if (file == nullptr) {
    ec = std::error_code(errno, std::system_category());
  } else {
    ec.clear();
  }
  return file;
}

std::error_code seek_file(std::FILE* file, std::int64_t offset) {
  if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

std::error_code sync_file(std::FILE* file) {
  // Covers what has reached the kernel; data still in the stdio buffer is not included, so the
  // caller must flush the stream first.
  if (fsync(fileno(file)) != 0) return std::error_code(errno, std::system_category());
  return {};
}

std::error_code sync_path_data(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symbolic link at the path an error instead of syncing its target.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd == -1) return std::error_code(errno, std::system_category());
  std::error_code ec;
  if (fdatasync(fd) != 0) ec = std::error_code(errno, std::system_category());
  // The close runs in any case, but its error is reported only if the sync succeeded, so the first
  // failure is the one returned.
  if (::close(fd) != 0 && !ec) ec = std::error_code(errno, std::system_category());
  return ec;
}

std::error_code sync_dir(const std::filesystem::path& dir) {
  // An empty path is what parent_path() gives for a bare file name, and it means the current
  // directory.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return std::error_code(errno, std::system_category());
  std::error_code ec;
  // Some file systems cannot sync a directory and say so; there is nothing more to do then.
  if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    ec = std::error_code(errno, std::system_category());
  }
  ::close(fd);
  return ec;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replaces an existing target in one step. Both names must be on the same file system, or rename
  // fails with EXDEV.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean the flag or the call is not supported, and lead to the fallback.
  // Anything else is final, including EEXIST, which compares equal to std::errc::file_exists just
  // like the error made below.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::system_category());
#endif
  // No atomic form on this file system: look, then rename.
  struct stat st;
  // lstat, so that a link whose target is missing still counts as a taken name.
  if (lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

std::error_code set_access_time_and_touch(const std::filesystem::path& path,
                                          std::int64_t access_seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(access_seconds);
  times[0].tv_nsec = 0;
  times[1].tv_sec = 0;
  // The kernel fills in the current time and ignores tv_sec.
  times[1].tv_nsec = UTIME_NOW;
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (unlink(path.c_str()) != 0) return std::error_code(errno, std::system_category());
  return {};
}

std::error_code set_open_file_times(std::FILE* file, std::int64_t unix_seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // Buffered data written out later would change the modification time again, so flush the stream
  // before this call.
  if (futimens(fileno(file), times) != 0) return std::error_code(errno, std::system_category());
  return {};
}

std::error_code read_file_at(std::FILE* file, std::uint64_t offset, void* buffer,
                             std::size_t size, std::size_t& got) {
  got = 0;
  const int fd = fileno(file);
  auto* to = static_cast<unsigned char*>(buffer);
  while (got < size) {
    // pread neither uses nor moves the stream's position. Reading 20 bytes at offset 90 of a
    // 100-byte file gets 10, then 0, and ends with got = 10 and no error: a short count means end
    // of file.
    const ssize_t n = pread(fd, to + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

OutputFile::~OutputFile() {
  // An error from this close is lost; a caller that needs to know calls close() first.
  if (handle_ != -1) ::close(handle_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (handle_ != -1) ::close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OutputFile OutputFile::create(const std::filesystem::path& path, std::error_code& ec) {
  OutputFile file;
  // Empties an existing file; a new one gets mode 0666 less the umask. On failure the returned
  // object holds -1, which the destructor leaves alone.
  file.handle_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file.handle_ == -1) {
    ec = std::error_code(errno, std::system_category());
  } else {
    ec.clear();
  }
  return file;
}

std::error_code OutputFile::write(const void* data, std::size_t size) {
  const auto* from = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(handle_, from, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    from += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code OutputFile::set_times(std::int64_t unix_seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (futimens(handle_, times) != 0) return std::error_code(errno, std::system_category());
  return {};
}

// Asks the kernel to begin writing dirty pages, from offset 0 to the end of the file, without
// waiting. It is a hint for speed and does not make the data durable.
void OutputFile::start_writeback() {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

std::error_code OutputFile::close() {
  const int fd = handle_;
  // Cleared before the close, so that the destructor does not close the number again, even after
  // an error; by then it might belong to another file.
  handle_ = -1;
  if (::close(fd) != 0) return std::error_code(errno, std::system_category());
  return {};
}

// Names are compared byte for byte here, so upper and lower case stay distinct.
std::string comparable_name(std::string_view name) { return std::string(name); }

InputFile::~InputFile() {
  if (handle_ != -1) ::close(handle_);
}

std::unique_ptr<InputFile> InputFile::open(const std::filesystem::path& path,
                                           std::error_code& ec) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    ec = std::error_code(errno, std::system_category());
    return nullptr;
  }
  ec.clear();
  return std::make_unique<InputFile>(fd);
}

std::unique_ptr<InputFile> InputFile::open_regular(const std::filesystem::path& path,
                                                   FileFacts& facts) {
  // Not blocking: a FIFO at the path must not wait for a writer before it is turned down.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return nullptr;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the facts describe the very file that
  // will be read even if the name is given to another one meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // Written on success only; after a null result the caller's facts are unchanged.
  facts = facts_of(st);
  return std::make_unique<InputFile>(fd);
}

std::error_code InputFile::read(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  for (;;) {
    // A single read, repeated just when a signal interrupts it. It may return fewer bytes than
    // asked; for a nonzero size, got = 0 without an error means end of file.
    const ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno != EINTR) return std::error_code(errno, std::system_category());
  }
}

}  // namespace zelkor::platform
