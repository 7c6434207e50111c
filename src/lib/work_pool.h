#pragma once

// The work pool of the parallel stages: one worker thread per logical processor.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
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

  /// The pool shared by the listing pass, the download stage, extraction and the hashing of
  /// installed files, made on first use with one worker per logical processor.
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

/// Runs `body(w)` for w in [0, 1 + extra) at the same time: w = 0 on the calling thread, the
/// others as tasks of `pool`, and returns once every body that has started has returned. The
/// bodies share their work among themselves (from an atomic counter, say), so that the calling
/// thread alone finishes it when the pool is busy: a body that the pool only starts after the
/// caller's has ended and the call has returned does nothing, which also makes the call safe
/// from a task of the same pool. An exception thrown by a body becomes the error of the call.
template <class F>
Result<void> run_on_workers(WorkPool& pool, unsigned extra, F& body) {
  struct Control {
    std::mutex mutex;
    std::condition_variable idle;
    unsigned running = 0;
    bool closed = false;
    std::optional<Error> error;

    void run(F& f, unsigned worker) {
      std::optional<Error> caught;
      try {
        f(worker);
      } catch (const std::exception& e) {
        caught = make_error(std::string("unexpected error: ") + e.what());
      } catch (...) {
        caught = make_error("unexpected error");
      }
      if (caught) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(caught);
      }
    }
  };
  auto control = std::make_shared<Control>();
  for (unsigned w = 1; w <= extra; ++w) {
    pool.post([control, &body, w] {
      {
        std::lock_guard lock(control->mutex);
        if (control->closed) return;
        ++control->running;
      }
      control->run(body, w);
      std::lock_guard lock(control->mutex);
      if (--control->running == 0) control->idle.notify_all();
    });
  }
  control->run(body, 0);
  std::unique_lock lock(control->mutex);
  control->closed = true;
  control->idle.wait(lock, [&] { return control->running == 0; });
  if (control->error) return std::unexpected(std::move(*control->error));
  return {};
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
