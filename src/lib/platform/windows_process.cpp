// Windows implementation of the process facilities of platform.h: the run lock and the console
// control handler.

#include <windows.h>

#include <atomic>
#include <utility>

#include "platform/platform.h"

namespace zelkor::platform {

namespace {

std::error_code last_error() {
  return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// The lock covers one byte far beyond the file's text, so that other processes can still read
// the text (a locked range cannot be read on Windows).
constexpr DWORD kLockOffsetHigh = 1;

std::atomic<int> g_interrupts{0};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_interrupts.fetch_add(1) >= 1) TerminateProcess(GetCurrentProcess(), 130);
      if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        // The system ends the process when this handler returns from a close, logoff or
        // shutdown event; give the main thread time to reach its next safe point and stop.
        Sleep(4000);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

FileLock::FileLock() : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {}

FileLock::~FileLock() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(as_handle(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_,
                            reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))),
      locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (as_handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE));
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

std::error_code FileLock::open(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

bool FileLock::try_lock(std::error_code& ec) {
  ec.clear();
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                 0, &at)) {
    locked_ = true;
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  ec = std::error_code(static_cast<int>(error), std::system_category());
  return false;
}

std::string FileLock::read_text() {
  char buffer[256];
  OVERLAPPED at{};
  DWORD got = 0;
  if (!ReadFile(as_handle(handle_), buffer, sizeof buffer, &got, &at)) return {};
  return std::string(buffer, got);
}

std::error_code FileLock::write_text(std::string_view text) {
  const HANDLE h = as_handle(handle_);
  OVERLAPPED at{};
  DWORD written = 0;
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, &at)) {
    return last_error();
  }
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(text.size());
  if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return last_error();
  return {};
}

void install_interrupt_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupt_requested() { return g_interrupts.load() > 0; }

void request_interrupt() { g_interrupts.fetch_add(1); }

}  // namespace zelkor::platform
