#pragma once

// The work pool of the parallel stages: one worker thread per processor the process may use, and
// enough for many reads in flight where those are few.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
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
  /// installed files, made on first use with one worker per processor the process may use (at
  /// least 16, for reads in flight).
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

/// How parallel_for shares its indices out.
struct ParallelOptions {
  /// Consecutive indices a worker takes at a time (0 counts as 1): neighbours often share a
  /// directory, and one claim per index would have every worker contend for the counter (and
  /// the bar's lock).
  std::size_t claim = 1;
  /// Instead of `claim`: claim k is [bounds[k], bounds[k + 1]); the first is 0, the last n.
  std::span<const std::size_t> bounds;
  /// Fewer indices than this run on the calling thread alone.
  std::size_t serial_below = 2;
  /// At most this many threads, the calling one included (0: one per worker of the pool).
  unsigned max_threads = 0;
  /// Whether the calling thread works beside every worker of the pool, one thread more than the
  /// pool has, rather than in place of one of them: for a few long claims that never wait, each
  /// on a thread of its own.
  bool beside_every_worker = false;
  /// Called (from any thread) with the number of indices of a claim once it is done: all of
  /// them, or after an error those the claim ran. An exception it throws is the error of the
  /// claim's last index.
  std::function<void(std::size_t)> on_claim_done;
};

/// What a body of parallel_for is told and may tell.
class ParallelControl {
 public:
  /// The thread running the body: 0 for the calling thread, up to parallel_threads() - 1.
  unsigned thread() const { return thread_; }
  /// Whether an error was recorded at a position before `position`: work there is not needed.
  bool stopped_before(std::size_t position) const { return position > stop_->load(); }
  /// Records `error` at `position` (by default an error is at the index that returned it). The
  /// error at the lowest position is the one parallel_for returns.
  void fail_at(std::size_t position, Error error) const;

 private:
  template <class Body>
  friend Result<void> parallel_for(WorkPool&, std::size_t, const ParallelOptions&, Body&&);
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stop{static_cast<std::size_t>(-1)};
    std::mutex mutex;
    std::size_t error_at = static_cast<std::size_t>(-1);
    std::optional<Error> error;
  };
  ParallelControl(Shared* shared, unsigned thread)
      : stop_(&shared->stop), shared_(shared), thread_(thread) {}
  const std::atomic<std::size_t>* stop_;
  Shared* shared_;
  unsigned thread_;
};

inline void ParallelControl::fail_at(std::size_t position, Error error) const {
  std::lock_guard lock(shared_->mutex);
  if (position < shared_->error_at) {
    shared_->error_at = position;
    shared_->error = std::move(error);
  }
  std::size_t s = shared_->stop.load();
  while (position < s && !shared_->stop.compare_exchange_weak(s, position)) {
  }
}

/// The number of threads parallel_for runs `n` indices on with `options`.
unsigned parallel_threads(const WorkPool& pool, std::size_t n, const ParallelOptions& options = {});

/// Runs `body(i, control)` for every i in [0, n) on the calling thread and `pool`'s workers,
/// each taking claims of consecutive indices in increasing order, and returns once every thread
/// of the call has ended. `body` returns Result<void> (or void). After an error the threads
/// finish the claims they hold up to the error's position and claim nothing more, so every index
/// before the first failing one has run, and the error returned is the first in index order
/// (or the lowest position given to ParallelControl::fail_at). An exception thrown by a body is
/// the error of its index. Safe to call from a task of the same pool.
template <class Body>
Result<void> parallel_for(WorkPool& pool, std::size_t n, const ParallelOptions& options,
                          Body&& body) {
  using Shared = ParallelControl::Shared;
  Shared shared;
  const bool bounded = !options.bounds.empty();
  const std::size_t claim = std::max<std::size_t>(options.claim, 1);
  const std::size_t claims = bounded ? options.bounds.size() - 1 : (n + claim - 1) / claim;
  auto guarded = [](std::size_t i, const ParallelControl& control, auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      control.fail_at(i, make_error(std::string("unexpected error: ") + e.what()));
    } catch (...) {
      control.fail_at(i, make_error("unexpected error"));
    }
  };
  auto run = [&](unsigned thread) {
    const ParallelControl control(&shared, thread);
    for (;;) {
      const std::size_t k = shared.next.fetch_add(1);
      if (k >= claims) return;
      const std::size_t begin = bounded ? options.bounds[k] : k * claim;
      const std::size_t end = bounded ? options.bounds[k + 1] : std::min(n, begin + claim);
      if (begin > shared.stop.load()) return;  // every later claim starts later still
      std::size_t i = begin;
      for (; i < end && i <= shared.stop.load(); ++i) {
        guarded(i, control, [&] {
          if constexpr (std::is_void_v<
                            std::invoke_result_t<Body&, std::size_t, const ParallelControl&>>) {
            body(i, control);
          } else {
            auto result = body(i, control);
            if (!result) control.fail_at(i, std::move(result.error()));
          }
        });
      }
      if (options.on_claim_done && i > begin) {
        guarded(i - 1, control, [&] { options.on_claim_done(i - begin); });
      }
    }
  };
  const unsigned threads = parallel_threads(pool, n, options);
  if (threads <= 1) {
    run(0);
  } else {
    auto each = [&](unsigned thread) { run(thread); };
    // The bodies catch what they throw: the call itself cannot fail.
    (void)run_on_workers(pool, threads - 1, each);
  }
  if (shared.error) return std::unexpected(std::move(*shared.error));
  return {};
}

/// parallel_for with the default options.
template <class Body>
Result<void> parallel_for(WorkPool& pool, std::size_t n, Body&& body) {
  return parallel_for(pool, n, ParallelOptions{}, std::forward<Body>(body));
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
