#pragma once

// The work pool of the parallel stages: one worker thread per logical processor.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.h"

namespace zelkor {

/// A fixed set of worker threads taking tasks in the order they were posted.
class WorkPool {
 public:
  /// A pool with `workers` threads (at least one).
  explicit WorkPool(unsigned workers);
  /// Lets the workers finish the tasks already posted, then joins them.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  /// The pool shared by the listing pass and the download stage, made on first use with one
  /// worker per logical processor.
  static WorkPool& shared();

  /// The number of worker threads.
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  /// Queues `task` for the next free worker. The task must not throw.
  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

/// Runs `task(i)` for every i in [0, n) on `pool` and waits until all have ended. The result of
/// task i is in slot i, whatever order the tasks finish in. Once a task has returned an error,
/// tasks that have not started yet are skipped (their slot stays empty); tasks already running
/// end normally. An exception thrown by a task becomes its error. Must not be called from a task
/// of the same pool.
template <class T, class F>
std::vector<std::optional<Result<T>>> run_tasks(WorkPool& pool, std::size_t n, F task) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t remaining;
    std::atomic<bool> failed{false};
    std::vector<std::optional<Result<T>>> results;
  } shared;
  shared.remaining = n;
  shared.results.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    pool.post([&shared, &task, i] {
      if (!shared.failed.load()) {
        std::optional<Result<T>> result;
        try {
          result.emplace(task(i));
        } catch (const std::exception& e) {
          result.emplace(std::unexpected(make_error(std::string("unexpected error: ") + e.what())));
        } catch (...) {
          result.emplace(std::unexpected(make_error("unexpected error")));
        }
        if (!result->has_value()) shared.failed.store(true);
        shared.results[i] = std::move(result);
      }
      std::lock_guard lock(shared.mutex);
      if (--shared.remaining == 0) shared.done.notify_all();
    });
  }
  std::unique_lock lock(shared.mutex);
  shared.done.wait(lock, [&] { return shared.remaining == 0; });
  return std::move(shared.results);
}

/// The values of all slots in order, or the error of the first failed slot.
template <class T>
Result<std::vector<T>> join_results(std::vector<std::optional<Result<T>>> results) {
  for (auto& slot : results) {
    if (slot && !slot->has_value()) return std::unexpected(std::move(slot->error()));
  }
  std::vector<T> values;
  values.reserve(results.size());
  for (auto& slot : results) {
    // An empty slot without a failed one cannot happen: tasks are only skipped after a failure.
    if (!slot) return std::unexpected(make_error("a task of the work pool did not run"));
    values.push_back(std::move(**slot));
  }
  return values;
}

}  // namespace zelkor
