// Windows implementation of the process facilities of platform.h: the run lock, the console
// control handler and the processors the process may use.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>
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

// The flag of a CPU rate limit given as a least and a greatest rate, each a WORD of the union
// that otherwise holds CpuRate (MinRate low, MaxRate high); MinGW's headers lack the names.
constexpr DWORD kCpuRateMinMax = 0x10;

// The processors that the CPU rate limit of the job object holding the process leaves it, in
// cycles per 10,000 of all the system's processors, rounded up; 0 when there is no such limit
// (no job, no rate, or a rate that only weighs jobs against each other).
unsigned job_rate_processors(unsigned all) {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                 nullptr) ||
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0 ||
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED) != 0) {
    return 0;
  }
  const std::uint64_t per_10000 =
      (rate.ControlFlags & kCpuRateMinMax) != 0 ? rate.CpuRate >> 16 : rate.CpuRate;
  if (per_10000 == 0 || per_10000 >= 10000) return 0;
  return static_cast<unsigned>((per_10000 * all + 9999) / 10000);
}

}  // namespace

unsigned usable_processors() {
  // Every active processor of every group: a process that no affinity narrows may run on all of
  // them (Windows 11 spreads its threads over the groups).
  unsigned all = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (all == 0) all = std::thread::hardware_concurrency();
  unsigned count = all;
  // A mask narrower than the system's holds the process to those processors of its group. A
  // process with threads in several groups reads zero masks: then it is not narrowed to one.
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0 && process_mask != system_mask) {
    count = static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
  }
  if (const unsigned granted = job_rate_processors(all); granted != 0) {
    count = std::min(count, granted);
  }
  return std::max(count, 1u);
}

bool narrow_thread_affinity(unsigned) { return false; }

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

FileLock::FileLock() : handle_(reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {}

FileLock::~FileLock() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(as_handle(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))),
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

std::error_code FileLock::open_existing(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

bool FileLock::try_lock_shared(std::error_code& ec) {
  ec.clear();
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(as_handle(handle_), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    locked_ = true;
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  ec = std::error_code(static_cast<int>(error), std::system_category());
  return false;
}

bool FileLock::try_lock(std::error_code& ec) {
  ec.clear();
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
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

}  // namespace zelkor::platform
