// Windows implementation of platform.h. Every text crossing the Windows API is UTF-16 there and
// UTF-8 here; file names go through the wide-character calls only.

#include <windows.h>
// The headers below need the declarations of <windows.h>.
#include <bcrypt.h>
#include <cxxabi.h>
#include <dbghelp.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shellapi.h>
#include <sys/stat.h>
#include <winhttp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_internal.h"

namespace zelkor::platform {

namespace {

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

std::error_code errno_error() { return std::error_code(errno, std::generic_category()); }

bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

// Turns on VT sequences for the console behind `which`; false when it is no console or too old.
bool enable_vt(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetConsoleMode(h, &mode) == 0) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

UINT saved_output_cp = 0;
UINT saved_input_cp = 0;

// The console keeps its code page after the program ends; give the user's shell its own back.
void restore_code_pages() {
  if (saved_output_cp != 0) SetConsoleOutputCP(saved_output_cp);
  if (saved_input_cp != 0) SetConsoleCP(saved_input_cp);
}

BCRYPT_ALG_HANDLE open_algorithm(LPCWSTR name) {
  BCRYPT_ALG_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, name, nullptr, 0))) h = nullptr;
  return h;
}

BCRYPT_ALG_HANDLE md5_algorithm() {
  static const BCRYPT_ALG_HANDLE algorithm = open_algorithm(BCRYPT_MD5_ALGORITHM);
  return algorithm;
}

BCRYPT_ALG_HANDLE sha256_algorithm() {
  static const BCRYPT_ALG_HANDLE algorithm = open_algorithm(BCRYPT_SHA256_ALGORITHM);
  return algorithm;
}

// Feeds `size` bytes to a CNG hash in pieces a ULONG can count.
void hash_data(BCRYPT_HASH_HANDLE hash, const void* data, std::size_t size) {
  if (hash == nullptr) return;
  auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
    BCryptHashData(hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

}  // namespace

namespace {

// The functions of the executable's COFF symbol table (which a mingw build keeps unless it is
// stripped) by address relative to the image base, for traces of a build without debug
// information for the debug helper.
struct CoffSymbols {
  std::vector<std::pair<std::uint32_t, std::string>> functions;  // sorted by address

  static CoffSymbols load(HMODULE module) {
    CoffSymbols out;
    wchar_t name[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
    if (n == 0 || n == MAX_PATH) return out;
    std::FILE* file = _wfopen(name, L"rb");
    if (file == nullptr) return out;
    auto read_at = [&](std::uint64_t offset, void* to, std::size_t size) {
      return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0 &&
             std::fread(to, 1, size, file) == size;
    };
    IMAGE_DOS_HEADER dos{};
    IMAGE_FILE_HEADER header{};
    DWORD signature = 0;
    if (read_at(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE &&
        read_at(static_cast<std::uint64_t>(dos.e_lfanew), &signature, sizeof signature) &&
        signature == IMAGE_NT_SIGNATURE &&
        read_at(static_cast<std::uint64_t>(dos.e_lfanew) + 4, &header, sizeof header) &&
        header.PointerToSymbolTable != 0 && header.NumberOfSymbols != 0) {
      std::vector<IMAGE_SECTION_HEADER> sections(header.NumberOfSections);
      const std::uint64_t sections_at = static_cast<std::uint64_t>(dos.e_lfanew) + 4 +
                                        sizeof header + header.SizeOfOptionalHeader;
      std::vector<unsigned char> symbols(std::size_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL);
      std::uint32_t strings_size = 0;
      const std::uint64_t strings_at = header.PointerToSymbolTable + symbols.size();
      if (read_at(sections_at, sections.data(), sections.size() * sizeof(IMAGE_SECTION_HEADER)) &&
          read_at(header.PointerToSymbolTable, symbols.data(), symbols.size()) &&
          read_at(strings_at, &strings_size, sizeof strings_size) && strings_size >= 4) {
        std::string strings(strings_size, '\0');
        if (read_at(strings_at, strings.data(), strings.size())) {
          for (std::size_t i = 0; i < header.NumberOfSymbols; ++i) {
            IMAGE_SYMBOL sym;
            std::memcpy(&sym, symbols.data() + i * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL);
            const int section = sym.SectionNumber;
            const bool code = section > 0 && section <= static_cast<int>(sections.size()) &&
                              (sections[section - 1].Characteristics & IMAGE_SCN_CNT_CODE) != 0;
            if (code && ISFCN(sym.Type)) {
              std::string text;
              if (sym.N.Name.Short != 0) {
                const char* short_name = reinterpret_cast<const char*>(sym.N.ShortName);
                text.assign(short_name, strnlen(short_name, 8));
              } else if (sym.N.Name.Long < strings.size()) {
                text = strings.c_str() + sym.N.Name.Long;
              }
              out.functions.emplace_back(sections[section - 1].VirtualAddress + sym.Value,
                                         std::move(text));
            }
            i += sym.NumberOfAuxSymbols;
          }
        }
      }
    }
    std::fclose(file);
    std::sort(out.functions.begin(), out.functions.end());
    return out;
  }

  // The function holding `rva`, or empty.
  std::string find(std::uint32_t rva) const {
    auto it = std::upper_bound(functions.begin(), functions.end(), rva,
                               [](std::uint32_t v, const std::pair<std::uint32_t, std::string>& f) {
                                 return v < f.first;
                               });
    if (it == functions.begin()) return {};
    return std::prev(it)->second;
  }
};

std::string demangled(std::string name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && plain != nullptr) name = plain;
  std::free(plain);
  return name;
}

}  // namespace

std::string symbolize_stack_trace(const std::string& text) {
  // The debug helper reads the symbols and lines it can find for the modules of the process
  // (Wine's also reads the DWARF information a mingw build carries); one session per process.
  static const bool ready = [] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS |
                  SYMOPT_FAIL_CRITICAL_ERRORS);
    return SymInitializeW(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  if (!ready) return text;
  // Frame lines read "  N: 0x0000... module+0x..."; the address follows the number.
  return rewrite_lines(text, [](const std::string& line) {
    const std::size_t colon = line.find(": 0x");
    std::string described;
    if (line.starts_with("  ") && colon != std::string::npos &&
        line.find_first_not_of("0123456789", 2) == colon) {
      // A return address points after its call: the call's line is that of the byte before it.
      const DWORD64 pc = std::strtoull(line.c_str() + colon + 2, nullptr, 16) - 1;
      alignas(SYMBOL_INFOW) unsigned char buffer[sizeof(SYMBOL_INFOW) + 512 * sizeof(wchar_t)];
      auto* symbol = reinterpret_cast<SYMBOL_INFOW*>(buffer);
      symbol->SizeOfStruct = sizeof(SYMBOL_INFOW);
      symbol->MaxNameLen = 511;
      DWORD64 displacement = 0;
      if (SymFromAddrW(GetCurrentProcess(), pc, &displacement, symbol) != FALSE) {
        const std::string name =
            demangled(narrow(std::wstring_view(symbol->Name, symbol->NameLen)));
        described = line.substr(0, colon + 2) + name + "\n";
        IMAGEHLP_LINEW64 where{};
        where.SizeOfStruct = sizeof where;
        DWORD column = 0;
        if (SymGetLineFromAddrW64(GetCurrentProcess(), pc, &column, &where) != FALSE &&
            where.FileName != nullptr) {
          described += "        at " + narrow(where.FileName) + ":" +
                       std::to_string(where.LineNumber) + "\n";
        }
      }
    }
    if (described.empty() && line.starts_with("  ") && colon != std::string::npos &&
        line.find_first_not_of("0123456789", 2) == colon) {
      // The executable's own functions by its symbol table, when it has no debug information.
      const auto address =
          static_cast<std::uintptr_t>(std::strtoull(line.c_str() + colon + 2, nullptr, 16));
      HMODULE module = GetModuleHandleW(nullptr);
      static const CoffSymbols own = CoffSymbols::load(module);
      const auto base = reinterpret_cast<std::uintptr_t>(module);
      if (address > base && address - base < 0xFFFFFFFFu) {
        const std::string name = own.find(static_cast<std::uint32_t>(address - base - 1));
        if (!name.empty()) described = line + " " + demangled(name) + "\n";
      }
    }
    return described;
  });
}

// The name to hand to the wide-character calls. A name at or beyond MAX_PATH takes the "\\?\"
// form, which lifts the length limit even where the long-path setting of the system is off.
std::wstring api_path(const std::filesystem::path& path) {
  std::wstring name = path.native();
  if (name.size() < MAX_PATH || name.starts_with(LR"(\\?\)")) return name;
  const DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return name;
  std::wstring full(n, L'\0');
  const DWORD written = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
  if (written == 0 || written >= n) return name;
  full.resize(written);
  if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
  return LR"(\\?\)" + full;
}

std::string capture_stack_trace(int skip) {
  void* frames[62];
  // Our own frame is always the first one.
  const USHORT count =
      CaptureStackBackTrace(static_cast<DWORD>(std::max(skip, 0) + 1), 62, frames, nullptr);
  std::string out;
  char line[96];
  // Past the thread's first frame some systems report null or stray addresses; stop there.
  for (USHORT i = 0; i < count && frames[i] != nullptr; ++i) {
    std::snprintf(line, sizeof line, "  %u: 0x%016llx", static_cast<unsigned>(i),
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i])));
    out += line;
    // Module and offset, which stay the same from run to run and can be looked up in the
    // unstripped executable (address = image base + offset). Appended piece by piece: g++ 12
    // warns falsely (-Wrestrict) on assignments and sums of short strings here.
    HMODULE module = nullptr;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module) != 0) {
      wchar_t name[MAX_PATH];
      const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
      std::wstring_view file(name, n);
      file = file.substr(file.find_last_of(L"\\/") + 1);
      std::snprintf(line, sizeof line, "+0x%llx",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i]) -
                                                    reinterpret_cast<std::uintptr_t>(module)));
      out += ' ';
      out += narrow(file);
      out += line;
    }
    out += '\n';
  }
  return out;
}

std::string error_message(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return ec.message();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(ec.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  // The system's texts end in ".\r\n"; messages here are one line without a full stop.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(ec.value());
  return text;
}

bool is_not_supported_error(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return ec.value() == ERROR_CALL_NOT_IMPLEMENTED || ec.value() == ERROR_NOT_SUPPORTED;
  }
  if (ec.category() == std::generic_category()) {
    const int v = ec.value();
    return v == ENOTSUP || v == EOPNOTSUPP || v == ENOSYS;
  }
  return false;
}

bool stderr_is_console() { return is_console(STD_ERROR_HANDLE); }

int console_width() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  return 80;
}

bool stderr_supports_colour() {
  if (!stderr_is_console()) return false;
  if (GetEnvironmentVariableW(L"NO_COLOR", nullptr, 0) > 0) return false;
  return enable_vt(STD_ERROR_HANDLE);
}

void init_console() {
  // Both fail when there is no console (output to a pipe or file), which is fine: the bytes
  // written are UTF-8 either way.
  const UINT output_cp = GetConsoleOutputCP();
  const UINT input_cp = GetConsoleCP();
  if (output_cp != 0 && output_cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) {
    saved_output_cp = output_cp;
  }
  if (input_cp != 0 && input_cp != CP_UTF8 && SetConsoleCP(CP_UTF8) != 0) {
    saved_input_cp = input_cp;
  }
  if (saved_output_cp != 0 || saved_input_cp != 0) std::atexit(restore_code_pages);
  enable_vt(STD_ERROR_HANDLE);
  enable_vt(STD_OUTPUT_HANDLE);
}

namespace {

// Whether the console really carries out VT sequences: some accept the mode and then print the
// sequences as text (Wine 8's console does). Moves the cursor one cell with a sequence and looks
// where it went; whatever the try wrote is blanked and the cursor put back.
bool vt_moves_cursor(HANDLE h) {
  CONSOLE_SCREEN_BUFFER_INFO before{};
  CONSOLE_SCREEN_BUFFER_INFO after{};
  if (GetConsoleScreenBufferInfo(h, &before) == 0) return false;
  const COORD at = before.dwCursorPosition;
  const bool back = at.X > 0;  // a step that is possible from where the cursor stands
  DWORD written = 0;
  if (WriteConsoleW(h, back ? L"\x1b[1D" : L"\x1b[1C", 4, &written, nullptr) == 0) return false;
  if (GetConsoleScreenBufferInfo(h, &after) == 0) return false;
  const COORD now = after.dwCursorPosition;
  const bool moved = now.Y == at.Y && now.X == at.X + (back ? -1 : 1);
  if (!moved) {
    const long cells = (static_cast<long>(now.Y) - at.Y) * before.dwSize.X + (now.X - at.X);
    if (cells > 0) {
      DWORD done = 0;
      FillConsoleOutputCharacterW(h, L' ', static_cast<DWORD>(cells), at, &done);
      FillConsoleOutputAttribute(h, before.wAttributes, static_cast<DWORD>(cells), at, &done);
    }
  }
  SetConsoleCursorPosition(h, at);
  return moved;
}

}  // namespace

bool stderr_has_vt() {
  static const bool vt = [] {
    if (!enable_vt(STD_ERROR_HANDLE)) return false;
    return vt_moves_cursor(GetStdHandle(STD_ERROR_HANDLE));
  }();
  return vt;
}

namespace {

// Hands `count` units at `p` to `write` (WriteConsoleW or WriteFile) in pieces of at most 1 Mi
// units until all are written or a call fails or writes nothing.
template <class Unit, class Write>
void write_all(const Unit* p, std::size_t count, Write&& write) {
  while (count > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 20));
    if (!write(p, chunk, &written) || written == 0) return;
    p += written;
    count -= written;
  }
}

}  // namespace

void write_stderr(std::string_view text) {
  if (text.empty()) return;
  std::fflush(stderr);  // whatever the C library holds comes first
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) != 0) {
    // The console takes UTF-16 whatever its code page.
    const std::wstring wide = widen(text);
    write_all(wide.data(), wide.size(), [h](const wchar_t* p, DWORD n, DWORD* written) {
      return WriteConsoleW(h, p, n, written, nullptr) != 0;
    });
    return;
  }
  write_all(text.data(), text.size(), [h](const char* p, DWORD n, DWORD* written) {
    return WriteFile(h, p, n, written, nullptr) != 0;
  });
}

namespace {

// The console behind standard error and its state; false when there is none.
bool stderr_console(HANDLE& h, CONSOLE_SCREEN_BUFFER_INFO& info) {
  h = GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info) != 0;
}

// Blanks `count` cells from `from` on, with the current colours.
void blank_cells(HANDLE h, const CONSOLE_SCREEN_BUFFER_INFO& info, COORD from, DWORD count) {
  DWORD done = 0;
  FillConsoleOutputCharacterW(h, L' ', count, from, &done);
  FillConsoleOutputAttribute(h, info.wAttributes, count, from, &done);
}

}  // namespace

void console_carriage_return() {
  HANDLE h;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!stderr_console(h, info)) return;
  SetConsoleCursorPosition(h, COORD{0, info.dwCursorPosition.Y});
}

void console_cursor_up(int lines) {
  HANDLE h;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (lines <= 0 || !stderr_console(h, info)) return;
  const int y = std::max(0, static_cast<int>(info.dwCursorPosition.Y) - lines);
  SetConsoleCursorPosition(h, COORD{info.dwCursorPosition.X, static_cast<SHORT>(y)});
}

void console_erase_line() {
  HANDLE h;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!stderr_console(h, info)) return;
  const int left = info.dwSize.X - info.dwCursorPosition.X;
  if (left > 0) blank_cells(h, info, info.dwCursorPosition, static_cast<DWORD>(left));
}

void console_erase_below() {
  HANDLE h;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!stderr_console(h, info)) return;
  const COORD at = info.dwCursorPosition;
  const long cells = static_cast<long>(info.dwSize.X - at.X) +
                     static_cast<long>(info.dwSize.Y - at.Y - 1) * info.dwSize.X;
  if (cells > 0) blank_cells(h, info, at, static_cast<DWORD>(cells));
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

std::optional<long> current_utc_offset() {
  TIME_ZONE_INFORMATION tz{};
  const DWORD which = GetTimeZoneInformation(&tz);
  if (which == TIME_ZONE_ID_INVALID) return std::nullopt;
  // Local time = UTC - bias, in minutes.
  long bias = tz.Bias;
  if (which == TIME_ZONE_ID_DAYLIGHT) {
    bias += tz.DaylightBias;
  } else if (which == TIME_ZONE_ID_STANDARD) {
    bias += tz.StandardBias;
  }
  return -bias * 60L;
}

namespace {

// FILETIME counts 100 ns steps since 1601-01-01 UTC.
FILETIME to_filetime(std::int64_t unix_seconds) {
  constexpr std::int64_t kEpochDifference = 11644473600;
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(unix_seconds + kEpochDifference) * 10000000;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

}  // namespace

std::error_code set_file_times(const std::filesystem::path& path, std::int64_t unix_seconds) {
  const FILETIME time = to_filetime(unix_seconds);
  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened; writing attributes is allowed on a
  // read-only file.
  const HANDLE h = CreateFileW(api_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  if (SetFileTime(h, nullptr, &time, &time) == 0) ec = last_error();
  CloseHandle(h);
  return ec;
}

namespace {

constexpr std::int64_t kFiletimeEpochTicks = 116444736000000000;  // 1601 to 1970 in 100 ns

std::int64_t filetime_ns(const FILETIME& t) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                t.dwLowDateTime);
  return (ticks - kFiletimeEpochTicks) * 100;
}

FILETIME ns_filetime(std::int64_t ns) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100 + kFiletimeEpochTicks);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

}  // namespace

std::optional<FileFacts> file_facts(const std::filesystem::path& path) {
  const std::wstring name = api_path(path);
  // The link itself, not what it points to; a directory opens with backup semantics.
  const HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL got = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (got == 0) return std::nullopt;
  FileFacts facts;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    facts.kind = FileFacts::Kind::kOther;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts.kind = FileFacts::Kind::kDirectory;
  } else {
    facts.kind = FileFacts::Kind::kRegular;
  }
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.links = info.nNumberOfLinks;
  facts.attributes = info.dwFileAttributes;
  facts.access_ns = filetime_ns(info.ftLastAccessTime);
  facts.modify_ns = filetime_ns(info.ftLastWriteTime);
  // The name as the directory spells it.
  WIN32_FIND_DATAW found{};
  const HANDLE find = FindFirstFileW(name.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  FindClose(find);
  const std::wstring last = path.filename().wstring();
  facts.exact_name = last == found.cFileName;
  return facts;
}

std::error_code set_file_times_ns(const std::filesystem::path& path, std::int64_t access_ns,
                                  std::int64_t modify_ns) {
  const FILETIME access = ns_filetime(access_ns);
  const FILETIME modify = ns_filetime(modify_ns);
  const HANDLE h = CreateFileW(api_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  if (SetFileTime(h, nullptr, &access, &modify) == 0) ec = last_error();
  CloseHandle(h);
  return ec;
}

std::optional<InternetProxySettings> internet_proxy_settings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (WinHttpGetIEProxyConfigForCurrentUser(&config) == 0) return std::nullopt;
  std::optional<InternetProxySettings> result;
  if (config.lpszProxy != nullptr) {
    result.emplace();
    result->proxy = narrow(config.lpszProxy);
    if (config.lpszProxyBypass != nullptr) result->bypass = narrow(config.lpszProxyBypass);
  }
  if (config.lpszAutoConfigUrl != nullptr) GlobalFree(config.lpszAutoConfigUrl);
  if (config.lpszProxy != nullptr) GlobalFree(config.lpszProxy);
  if (config.lpszProxyBypass != nullptr) GlobalFree(config.lpszProxyBypass);
  return result;
}

std::uint64_t current_thread_id() { return GetCurrentThreadId(); }

struct Md5::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Md5::Md5() : impl_(std::make_unique<Impl>()) {
  if (BCRYPT_ALG_HANDLE algorithm = md5_algorithm()) {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
      impl_->hash = nullptr;
    }
  }
}

Md5::~Md5() {
  if (impl_->hash != nullptr) BCryptDestroyHash(impl_->hash);
}

void Md5::update(const void* data, std::size_t size) { hash_data(impl_->hash, data, size); }

std::array<unsigned char, 16> Md5::finish() {
  std::array<unsigned char, 16> digest{};
  if (impl_->hash != nullptr) BCryptFinishHash(impl_->hash, digest.data(), 16, 0);
  return digest;
}

void Md5::reset() {
  if (impl_->hash != nullptr) BCryptDestroyHash(impl_->hash);
  impl_->hash = nullptr;
  if (BCRYPT_ALG_HANDLE algorithm = md5_algorithm()) {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
      impl_->hash = nullptr;
    }
  }
}

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCRYPT_ALG_HANDLE algorithm = sha256_algorithm()) {
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
      impl_->hash = nullptr;
    }
  }
}

Sha256::~Sha256() {
  if (impl_->hash != nullptr) BCryptDestroyHash(impl_->hash);
}

void Sha256::update(const void* data, std::size_t size) { hash_data(impl_->hash, data, size); }

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  if (impl_->hash != nullptr) BCryptFinishHash(impl_->hash, digest.data(), 32, 0);
  return digest;
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode, std::error_code& ec) {
  std::FILE* file = _wfopen(api_path(path).c_str(), widen(mode).c_str());
  if (file == nullptr) {
    ec = errno_error();
  } else {
    ec.clear();
  }
  return file;
}

std::error_code seek_file(std::FILE* file, std::int64_t offset) {
  if (_fseeki64(file, offset, SEEK_SET) != 0) return errno_error();
  return {};
}

std::error_code sync_file(std::FILE* file) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE) return errno_error();
  if (FlushFileBuffers(h) == 0) return last_error();
  return {};
}

std::error_code sync_path_data(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access.
  const HANDLE h = CreateFileW(api_path(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  if (FlushFileBuffers(h) == 0) ec = last_error();
  CloseHandle(h);
  return ec;
}

std::error_code sync_dir(const std::filesystem::path&) { return {}; }

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(api_path(from).c_str(), api_path(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return last_error();
  }
  return {};
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(api_path(from).c_str(), api_path(to).c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
      return std::make_error_code(std::errc::file_exists);
    }
    return std::error_code(static_cast<int>(error), std::system_category());
  }
  return {};
}

std::error_code set_access_time_and_touch(const std::filesystem::path& path,
                                          std::int64_t access_seconds) {
  const FILETIME access = to_filetime(access_seconds);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const HANDLE h = CreateFileW(api_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  std::error_code ec;
  if (SetFileTime(h, nullptr, &access, &now) == 0) ec = last_error();
  CloseHandle(h);
  return ec;
}

std::error_code remove_file(const std::filesystem::path& path) {
  // DeleteFileW only schedules the deletion of a file another program holds open, and its name
  // stays taken until that program lets go. Deleting with POSIX semantics frees the name at once;
  // where that cannot be done (a running program, a read-only file, a file system or system
  // without it) the error says so and the caller takes the way through a side name.
  const HANDLE h = CreateFileW(api_path(path).c_str(), DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // FileDispositionInfoEx, which the headers declare only for newer target versions.
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  FILE_DISPOSITION_INFO_EX info{};
  info.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS;
  std::error_code ec;
  if (SetFileInformationByHandle(h, kDispositionInfoEx, &info, sizeof info) == 0) {
    ec = last_error();
  }
  CloseHandle(h);
  return ec;
}

std::error_code set_open_file_times(std::FILE* file, std::int64_t unix_seconds) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE) return errno_error();
  const FILETIME time = to_filetime(unix_seconds);
  if (SetFileTime(h, nullptr, &time, &time) == 0) return last_error();
  return {};
}

std::error_code read_file_at(std::FILE* file, std::uint64_t offset, void* buffer, std::size_t size,
                             std::size_t& got) {
  got = 0;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE) return errno_error();
  auto* to = static_cast<unsigned char*>(buffer);
  while (got < size) {
    const std::uint64_t at = offset + got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    DWORD n = 0;
    if (ReadFile(h, to + got, want, &n, &where) == 0) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return last_error();
    }
    if (n == 0) break;
    got += n;
  }
  return {};
}

OutputFile::~OutputFile() {
  if (handle_ != -1) _close(handle_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) _close(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

OutputFile OutputFile::create(const std::filesystem::path& path, std::error_code& ec) {
  // The C runtime's open with the flags and sharing of fopen's "wb", so that errors read as
  // they did through fopen.
  OutputFile file;
  int fd = -1;
  if (_wsopen_s(&fd, api_path(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
    ec = errno_error();
    return file;
  }
  ec.clear();
  file.handle_ = fd;
  return file;
}

std::error_code OutputFile::write(const void* data, std::size_t size) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle_));
  if (h == INVALID_HANDLE_VALUE) return errno_error();
  const auto* from = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD n = 0;
    if (WriteFile(h, from, chunk, &n, nullptr) == 0) return last_error();
    from += n;
    size -= n;
  }
  return {};
}

std::error_code OutputFile::set_times(std::int64_t unix_seconds) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle_));
  if (h == INVALID_HANDLE_VALUE) return errno_error();
  const FILETIME time = to_filetime(unix_seconds);
  if (SetFileTime(h, nullptr, &time, &time) == 0) return last_error();
  return {};
}

void OutputFile::start_writeback() {}

std::error_code OutputFile::close() {
  const int fd = handle_;
  handle_ = -1;
  if (_close(fd) != 0) return errno_error();
  return {};
}

InputFile::~InputFile() {
  if (handle_ != -1) _close(handle_);
}

std::unique_ptr<InputFile> InputFile::open(const std::filesystem::path& path, std::error_code& ec) {
  // The C runtime's open with the flags and sharing of fopen's "rb", so that errors read as
  // they did through fopen.
  int fd = -1;
  if (_wsopen_s(&fd, api_path(path).c_str(), _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) {
    ec = errno_error();
    return nullptr;
  }
  ec.clear();
  return std::make_unique<InputFile>(fd);
}

std::unique_ptr<InputFile> InputFile::open_regular(const std::filesystem::path& path,
                                                   FileFacts& facts) {
  const auto found = file_facts(path);
  if (!found || found->kind != FileFacts::Kind::kRegular) return nullptr;
  std::error_code ec;
  auto file = open(path, ec);
  if (file) facts = *found;
  return file;
}

std::error_code InputFile::read(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(handle_));
  if (h == INVALID_HANDLE_VALUE) return errno_error();
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (ReadFile(h, buffer, want, &n, nullptr) == 0) {
    if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return {};
    return last_error();
  }
  got = n;
  return {};
}

std::string comparable_name(std::string_view name) {
  std::wstring wide = widen(name);
  if (!wide.empty()) CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  // "a. " and "a" open the same file: Windows drops trailing dots and blanks of a component.
  std::wstring out;
  out.reserve(wide.size());
  std::size_t start = 0;
  while (start <= wide.size()) {
    std::size_t end = wide.find(L'/', start);
    if (end == std::wstring::npos) end = wide.size();
    std::size_t keep = end;
    while (keep > start && (wide[keep - 1] == L'.' || wide[keep - 1] == L' ')) --keep;
    // "." and ".." stay as they are.
    if (keep == start) keep = end;
    out.append(wide, start, keep - start);
    if (end < wide.size()) out += L'/';
    start = end + 1;
  }
  return narrow(out);
}

}  // namespace zelkor::platform
