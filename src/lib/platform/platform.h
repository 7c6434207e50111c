#pragma once

// The facilities the standard library lacks. Each has a POSIX implementation (posix.cpp) and a
// Windows implementation (windows.cpp); CMake compiles the one for the target system.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zelkor::platform {

/// Whether "\" separates path components and a root is written "\" (Windows). Elsewhere "\"
/// is an ordinary character of a name.
#ifdef _WIN32
inline constexpr bool kBackslashPaths = true;
#else
inline constexpr bool kBackslashPaths = false;
#endif

/// The calling thread's stack, one frame per line, without the `skip` innermost frames.
std::string capture_stack_trace(int skip = 0);

/// `text` with the frame lines of a trace from capture_stack_trace rewritten as demangled
/// function names with source file and line, where the executable's debug information has
/// them; every other line, and a frame that cannot be resolved, stays as it is. Reads the
/// executable's debug information on first use; meant for fatal-error records only.
std::string symbolize_stack_trace(const std::string& text);

/// `text` line by line, each line replaced by what `describe` gives for it (a text that ends in
/// a newline) or kept as it is where that is empty. Both platforms' symbolize_stack_trace walk
/// a trace so; the text keeps whether it ended in a newline.
template <class Describe>
std::string rewrite_lines(const std::string& text, Describe describe) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::string described = describe(line);
    if (described.empty()) {
      out += line;
      if (end < text.size()) out += '\n';
    } else {
      out += described;
      if (end >= text.size()) out.pop_back();
    }
  }
  return out;
}

/// The system's text for `ec`, as UTF-8 (e.g. "Permission denied").
std::string error_message(const std::error_code& ec);

/// Whether `ec` says the file system does not support the operation (Windows error 120,
/// ENOTSUP/EOPNOTSUPP/ENOSYS on POSIX); the executor's move then falls back to copying.
bool is_not_supported_error(const std::error_code& ec);

/// Whether standard error is an interactive console.
bool stderr_is_console();

/// Width in columns of the console behind standard error; 80 when it cannot be told.
int console_width();

/// Whether standard error is a console that shows ANSI colour sequences. On Windows this also
/// switches the console to VT processing.
bool stderr_supports_colour();

/// Prepares the console for UTF-8 text and VT sequences (Windows); nothing elsewhere.
void init_console();

/// Whether the console behind standard error carries out VT sequences (cursor movement,
/// erasing). Always true on POSIX terminals; on Windows true once VT processing is on.
bool stderr_has_vt();

/// Writes `text` (UTF-8) to standard error in one call to the system, so that a frame of the bars
/// reaches the console whole and at once.
void write_stderr(std::string_view text);

/// The console-API forms of the VT sequences the bars use, for a Windows console without VT
/// processing (elsewhere they write the sequences): cursor to the start of its line, cursor up
/// `lines` lines, erase from the cursor to the end of its line, erase from the cursor to the end
/// of the screen.
void console_carriage_return();
void console_cursor_up(int lines);
void console_erase_line();
void console_erase_below();

/// The command line as UTF-8 strings (on Windows rebuilt from the UTF-16 command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);

/// The offset of local time from UTC in seconds at the current moment, if it can be told.
std::optional<long> current_utc_offset();

/// Sets the last-access and last-modification time of `path` (file or directory) to
/// `unix_seconds` (seconds since 1970-01-01 00:00 UTC).
std::error_code set_file_times(const std::filesystem::path& path, std::int64_t unix_seconds);

/// What a path holds as far as replacing a file by a new one would change it: its kind, size,
/// links, attributes, owner and times. Read without following a symbolic link.
struct FileFacts {
  enum class Kind : char { kRegular, kDirectory, kOther } kind = Kind::kOther;
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  /// The permission bits (POSIX) or the file attributes (Windows).
  std::uint32_t attributes = 0;
  /// The owning user and group (POSIX); 0 on Windows.
  std::uint64_t owner = 0;
  /// Whether the entry's name on disk is spelled exactly as the path's last component (always on
  /// POSIX; Windows finds a name whatever its case).
  bool exact_name = true;
  /// Last access and last modification, in nanoseconds since 1970-01-01 00:00 UTC.
  std::int64_t access_ns = 0;
  std::int64_t modify_ns = 0;
};

/// The facts of `path`, or nullopt when nothing is there or it cannot be read.
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

/// Sets the last-access and last-modification time of `path` (file or directory) to the given
/// nanoseconds since 1970-01-01 00:00 UTC, as precisely as the file system keeps them.
std::error_code set_file_times_ns(const std::filesystem::path& path, std::int64_t access_ns,
                                  std::int64_t modify_ns);

/// The proxy texts of the Windows Internet Settings for the current user, as WinHTTP reads
/// them: the proxy list and the bypass list (empty when there is none).
struct InternetProxySettings {
  std::string proxy;
  std::string bypass;
};

/// The Internet Settings' proxy texts; nullopt on POSIX and when no proxy is configured.
std::optional<InternetProxySettings> internet_proxy_settings();

/// A numeric id of the calling thread, as shown in debug log records.
std::uint64_t current_thread_id();

/// A file open for reading through the system's handle, without the C library's stream (whose
/// opening and closing take a lock shared by every thread). Closed by the destructor.
class InputFile {
 public:
  InputFile() = default;
  /// Takes over `handle`, an open descriptor, which the destructor closes.
  explicit InputFile(int handle) : handle_(handle) {}
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// Opens `path` for reading, as fopen's "rb" does.
  static std::unique_ptr<InputFile> open(const std::filesystem::path& path, std::error_code& ec);

  /// Opens `path` for reading only when it is a regular file (not reached through a symbolic
  /// link at its last component), filling `facts` as file_facts would; nullptr otherwise.
  static std::unique_ptr<InputFile> open_regular(const std::filesystem::path& path,
                                                 FileFacts& facts);

  /// Reads up to `size` bytes at the current position; `got` is 0 at the end of the file.
  std::error_code read(void* buffer, std::size_t size, std::size_t& got);

 private:
  int handle_ = -1;  // a descriptor (POSIX) or C runtime descriptor (Windows)
};

/// An incremental MD5 digest (OpenSSL EVP on POSIX, CNG on Windows).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t size);
  /// The digest of everything fed so far; the object must not be fed afterwards.
  std::array<unsigned char, 16> finish();
  /// Starts a new digest on the same state (also after finish), cheaper than a new object.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// An incremental SHA-256 digest (OpenSSL EVP on POSIX, CNG on Windows).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  /// The digest of everything fed so far; the object must not be fed afterwards.
  std::array<unsigned char, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Opens `path` with the C library's `mode` ("rb", "wb"; on Windows through the UTF-16 name).
/// On failure returns nullptr and sets `ec`.
std::FILE* open_file(const std::filesystem::path& path, const char* mode, std::error_code& ec);

/// Closes a C stream that is still open; the deleter of FilePtr.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};

/// A C stream owned by its holder and closed when the holder goes (release() it to close it
/// by hand and see the result).
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

/// Reads `file` from its position to its end and appends what it read to `text`. Returns false
/// when a read failed (the C library's errno says why).
inline bool read_rest(std::FILE* file, std::string& text) {
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, got);
    if (got < sizeof buffer) return std::ferror(file) == 0;
  }
}

/// Moves `file`'s position to `offset` bytes from its start, with 64-bit offsets on every system.
std::error_code seek_file(std::FILE* file, std::int64_t offset);

/// Writes `file`'s data through to the storage device (fsync; FlushFileBuffers on Windows). The
/// C library's buffer must have been flushed first.
std::error_code sync_file(std::FILE* file);

/// Writes the data of the file at `path` through to the storage device: it is opened, synced
/// (fdatasync; FlushFileBuffers on Windows) and closed. Cheap for a file whose writeback was
/// started as it was written (OutputFile::start_writeback).
std::error_code sync_path_data(const std::filesystem::path& path);

/// Writes the entries of the directory `dir` (the names made, renamed into it or removed from it)
/// through to the storage device (fsync of the directory). On Windows it does nothing and
/// succeeds: a directory cannot be opened for flushing there without administrator rights, and
/// NTFS logs its directory changes itself; the renames that matter are made with
/// MOVEFILE_WRITE_THROUGH (replace_file), which returns only once the rename is on disk.
std::error_code sync_dir(const std::filesystem::path& dir);

/// Renames `from` to `to`, replacing an existing file `to` in one step (rename on POSIX,
/// MoveFileEx with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows).
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// Renames `from` (a file or a directory) to `to` where nothing is at `to`, in one step; when
/// something is there, fails with std::errc::file_exists and changes nothing (renameat2 with
/// RENAME_NOREPLACE; MoveFileEx without MOVEFILE_REPLACE_EXISTING on Windows).
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

/// Sets the last-access time of `path` (file or directory) to `access_seconds` (seconds since
/// 1970-01-01 00:00 UTC) and its last-modification time to now.
std::error_code set_access_time_and_touch(const std::filesystem::path& path,
                                          std::int64_t access_seconds);

/// Deletes the file (or symbolic link) at `path` so that its name is free at once (unlink on
/// POSIX; on Windows a deletion with POSIX semantics, through a handle). A directory is not
/// removed and gives an error, and so does, on Windows, a file whose name would stay taken (a
/// running program, say) or a read-only file.
std::error_code remove_file(const std::filesystem::path& path);

/// Sets the last-access and last-modification time of the open `file` to `unix_seconds`
/// through its descriptor (futimens; SetFileTime on the handle on Windows), without looking its
/// path up again. The C library's buffer must have been flushed first; later writes through
/// `file` may change the modification time again.
std::error_code set_open_file_times(std::FILE* file, std::int64_t unix_seconds);

/// The id of the calling process.
std::uint64_t current_process_id();

/// How many processors the process may use, at least 1: those its affinity lets it run on (on
/// Linux the calling thread's, which new threads inherit; on Windows the process's, over every
/// processor group it may use), fewer where a share of the processors' time is all it may take
/// (the cgroup v2 cpu.max quota of its cgroup and of those above it on Linux, the CPU rate
/// limit of its job object on Windows), rounded up to whole processors.
unsigned usable_processors();

/// The whole processors, rounded up, that a cgroup v2 cpu.max text ("QUOTA PERIOD" in
/// microseconds, say "150000 100000") grants; nullopt for "max" (no quota) and for a text that
/// does not read.
inline std::optional<unsigned> cpu_max_processors(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const auto quota = number(text.substr(0, space));
  const auto period = number(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const std::uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(whole, 1u << 20));
}

#ifndef _WIN32
/// The least whole processors that the cgroup v2 cpu.max quotas of a process's cgroup and of
/// the cgroups above it grant; nullopt when none sets one. `cgroups` and `mountinfo` are the
/// texts of the process's /proc files of those names; the cpu.max files are read below the
/// mount point of the cgroup2 file system that `mountinfo` lists. usable_processors passes the
/// calling process's.
std::optional<unsigned> cgroup_processors(std::string_view cgroups, std::string_view mountinfo);
#endif

/// Narrows the processors the calling thread may run on to the first `count` of those it may
/// run on now (at least one), for tests of usable_processors. False where the system cannot
/// narrow them for one thread so that usable_processors sees it (Windows, where that figure is
/// the process's).
bool narrow_thread_affinity(unsigned count);

/// An exclusive lock on a file, held by this process until the object goes away or the process
/// ends (the system drops it then, so it can never be left behind). The file itself may hold a
/// short text, e.g. the owner's process id, which other processes can read while it is locked.
class FileLock {
 public:
  FileLock();
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Opens `path`, creating it when missing; no lock is taken yet.
  std::error_code open(const std::filesystem::path& path);
  /// Opens an existing `path` for reading only, for a shared lock; creates nothing.
  std::error_code open_existing(const std::filesystem::path& path);
  /// Takes the lock without waiting: true when taken, false when another process holds it.
  bool try_lock(std::error_code& ec);
  /// Takes the lock shared with other shared holders, without waiting: false while a process
  /// holds it exclusively (try_lock).
  bool try_lock_shared(std::error_code& ec);
  /// The text the file holds now (at most a few hundred bytes are read).
  std::string read_text();
  /// Replaces the file's text by `text`; the lock must be held.
  std::error_code write_text(std::string_view text);
  /// Whether the lock is held.
  bool locked() const { return locked_; }

 private:
  std::intptr_t handle_;
  bool locked_ = false;
};

/// Installs the handler of Ctrl-C (SIGINT and SIGTERM on POSIX; Ctrl-C, Ctrl-Break and the
/// closing of the console on Windows). The first one only sets the flag that
/// `interrupt_requested` reports, so the program can stop at its next safe point; a second one
/// ends the process at once with status 130.
void install_interrupt_handler();

/// Whether an interrupt has arrived since the handler was installed.
bool interrupt_requested();

/// Reads up to `size` bytes at `offset` of `file` into `buffer` without using or moving the C
/// library's position (pread; ReadFile at an offset on Windows), repeating short reads; `got`
/// is the number read, less than `size` only at the end of the file or on an error. The file
/// must be read this way only, or unbuffered.
std::error_code read_file_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size,
                             std::size_t& got);

/// A file open for writing through the system's handle, without the C library's buffering: one
/// open, as many writes as the data need, times set through the handle, one close. Closed by
/// the destructor when close was not called.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Creates the file at `path`, or truncates an existing one, for writing.
  static OutputFile create(const std::filesystem::path& path, std::error_code& ec);

  bool is_open() const { return handle_ != -1; }
  /// Writes all `size` bytes at the current position.
  std::error_code write(const void* data, std::size_t size);
  /// Sets the last-access and last-modification time to `unix_seconds`; later writes may change
  /// the modification time again.
  std::error_code set_times(std::int64_t unix_seconds);
  /// Starts writing the data written so far to the storage device without waiting for it
  /// (sync_file_range with SYNC_FILE_RANGE_WRITE on Linux; nothing elsewhere, where
  /// sync_path_data does all the work), so that the file's later sync_path_data finds little
  /// left to write. Errors are ignored: the later sync reports them.
  void start_writeback();
  /// Closes the file; its error (a delayed write error, say) is returned.
  std::error_code close();

 private:
  int handle_ = -1;  // a descriptor (POSIX) or C runtime descriptor (Windows)
};

/// `name` (UTF-8, "/" separators) in a form in which two names the file system takes for the
/// same entry are equal: unchanged on POSIX; on Windows upper-cased as the file system compares
/// names, with the dots and blanks Windows drops at the end of each component removed.
std::string comparable_name(std::string_view name);

}  // namespace zelkor::platform
