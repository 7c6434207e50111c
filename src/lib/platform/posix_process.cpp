// POSIX implementation of the process facilities of platform.h: the run lock, the interrupt
// handler and the processors the process may use.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// The processors the calling thread's affinity lets it run on; 0 when it cannot be read. The
// set grows until it holds every processor the system may have.
unsigned affinity_processors() {
  for (int processors = 1024; processors <= (1 << 22); processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    const bool got = sched_getaffinity(0, size, set) == 0;
    const int error = errno;
    const int count = got ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got) return static_cast<unsigned>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

// A field of /proc/self/mountinfo with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_field(const std::string& field) {
  auto octal = [&](std::size_t at) {
    return at < field.size() && field[at] >= '0' && field[at] <= '7';
  };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Where the cgroup v2 hierarchy is mounted and which of its cgroups the mount shows at its top,
// from the text of a mountinfo file; empty strings when it is not mounted.
std::pair<std::string, std::string> cgroup2_mount(std::string_view mountinfo) {
  std::istringstream mounts{std::string(mountinfo)};
  for (std::string line; std::getline(mounts, line);) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE OPTIONS"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point) {
      return {unescape_mount_field(mount_point), unescape_mount_field(root)};
    }
  }
  return {};
}

// The whole text of a small file; empty when it cannot be read.
std::string read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::optional<unsigned> cgroup_processors(std::string_view cgroups, std::string_view mountinfo) {
  std::string cgroup;
  bool found = false;
  std::istringstream lines{std::string(cgroups)};
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) {
      cgroup = line.substr(3);
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  const auto [mount_point, root] = cgroup2_mount(mountinfo);
  if (mount_point.empty()) return std::nullopt;
  // The cgroup's place below the mount's top; one the mount does not show (outside a cgroup
  // namespace's root, say) leaves only the top to read.
  std::string below;
  if (root == "/") {
    below = cgroup;
  } else if (cgroup.starts_with(root) &&
             (cgroup.size() == root.size() || cgroup[root.size()] == '/')) {
    below = cgroup.substr(root.size());
  }
  if (!below.starts_with('/') || below.find("/..") != std::string::npos) below.clear();
  while (!below.empty() && below.back() == '/') below.pop_back();
  std::string dir = mount_point;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::size_t top = dir.size();
  dir += below;
  // A parent's quota holds its children too: the least one along the way counts.
  std::optional<unsigned> least;
  for (;;) {
    const auto granted = cpu_max_processors(read_text_file(dir + "/cpu.max"));
    if (granted && (!least || *granted < *least)) least = granted;
    if (dir.size() <= top) break;
    dir.resize(std::max(dir.rfind('/'), top));
  }
  return least;
}

unsigned usable_processors() {
  unsigned count = affinity_processors();
  if (count == 0) count = std::thread::hardware_concurrency();
  const auto granted = cgroup_processors(read_text_file("/proc/self/cgroup"),
                                         read_text_file("/proc/self/mountinfo"));
  if (granted && *granted < count) count = *granted;
  return count == 0 ? 1 : count;
}

bool narrow_thread_affinity(unsigned count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  unsigned kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < std::max(count, 1u); ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &narrowed);
      ++kept;
    }
  }
  return kept > 0 && sched_setaffinity(0, sizeof narrowed, &narrowed) == 0;
}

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

std::error_code FileLock::open_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error();
  handle_ = fd;
  return {};
}

namespace {

// Takes a lock of `type` (F_RDLCK or F_WRLCK) on the whole file without waiting: a record lock,
// not flock, since it also works on network file systems, and the system drops it when the
// process ends in any way. False with `ec` clear when another process holds a lock in the way.
bool try_record_lock(int fd, short type, std::error_code& ec) {
  ec.clear();
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;
  if (fcntl(fd, F_SETLK, &request) == 0) return true;
  if (errno != EACCES && errno != EAGAIN) ec = errno_error();
  return false;
}

}  // namespace

bool FileLock::try_lock_shared(std::error_code& ec) {
  if (!try_record_lock(static_cast<int>(handle_), F_RDLCK, ec)) return false;
  locked_ = true;
  return true;
}

bool FileLock::try_lock(std::error_code& ec) {
  if (!try_record_lock(static_cast<int>(handle_), F_WRLCK, ec)) return false;
  locked_ = true;
  return true;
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

}  // namespace zelkor::platform
