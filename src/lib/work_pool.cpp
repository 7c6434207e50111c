#include "work_pool.h"

#include <spdlog/spdlog.h>

#include "platform/platform.h"

namespace zelkor {

namespace {

// One worker per processor the process may use, and never fewer than kMinWorkers: reading files
// that are not cached goes faster with more reads in flight than processors, however few those
// are. Verifying 20,000 files from a cold cache on one or two processors takes about three times
// as long with one worker per processor as with 16 (8 workers: 1.1 times), while the same from
// a warm cache takes no longer with 16 workers on two processors than with two.
constexpr unsigned kMinWorkers = 16;

unsigned shared_pool_workers() {
  const unsigned usable = platform::usable_processors();
  const unsigned workers = std::max(usable, kMinWorkers);
  spdlog::debug("work pool: {} threads for {} usable processor{}", workers, usable,
                usable == 1 ? "" : "s");
  return workers;
}

}  // namespace

WorkPool::WorkPool(unsigned workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

WorkPool& WorkPool::shared() {
  // The digest library (OpenSSL on POSIX) registers its clean-up at exit when first used. Used
  // once before the pool exists, that clean-up runs after the pool's destructor has ended the
  // workers, whose per-thread digest states it would otherwise leave behind.
  [[maybe_unused]] static const bool digests_ready = (platform::Md5(), true);
  static WorkPool pool(shared_pool_workers());
  return pool;
}

void WorkPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void WorkPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

unsigned parallel_threads(const WorkPool& pool, std::size_t n, const ParallelOptions& options) {
  if (n < std::max<std::size_t>(options.serial_below, 1)) return 1;
  const std::size_t claim = std::max<std::size_t>(options.claim, 1);
  const std::size_t claims =
      options.bounds.empty() ? (n + claim - 1) / claim : options.bounds.size() - 1;
  std::size_t threads =
      std::min<std::size_t>(pool.size() + (options.beside_every_worker ? 1 : 0), claims);
  if (options.max_threads != 0) threads = std::min<std::size_t>(threads, options.max_threads);
  return static_cast<unsigned>(std::max<std::size_t>(threads, 1));
}

}  // namespace zelkor
