// POSIX implementation of the process facilities of platform.h: the run lock and the interrupt
// handler.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/platform.h"

namespace zelkor::platform {

namespace {

std::error_code errno_error() { return std::error_code(errno, std::generic_category()); }

std::atomic<int> g_interrupts{0};

void on_signal(int) {
  // Only async-signal-safe work here: count, and end at once on the second signal.
  if (g_interrupts.fetch_add(1) >= 1) _exit(130);
}

}  // namespace

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(getpid()); }

FileLock::FileLock() : handle_(-1) {}

FileLock::~FileLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), locked_(std::exchange(other.locked_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

std::error_code FileLock::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error();
  handle_ = fd;
  return {};
}

bool FileLock::try_lock(std::error_code& ec) {
  ec.clear();
  // A record lock, not flock: it also works on network file systems, and the system drops it
  // when the process ends in any way.
  struct flock request {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  if (fcntl(static_cast<int>(handle_), F_SETLK, &request) == 0) {
    locked_ = true;
    return true;
  }
  if (errno == EACCES || errno == EAGAIN) return false;
  ec = errno_error();
  return false;
}

std::string FileLock::read_text() {
  char buffer[256];
  const ssize_t got = pread(static_cast<int>(handle_), buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

std::error_code FileLock::write_text(std::string_view text) {
  const int fd = static_cast<int>(handle_);
  if (ftruncate(fd, 0) != 0) return errno_error();
  if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return errno_error();
  }
  return {};
}

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read that waits for an answer on standard input returns, so a question
  // can be interrupted too.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupt_requested() { return g_interrupts.load() > 0; }

void request_interrupt() { g_interrupts.fetch_add(1); }

}  // namespace zelkor::platform
