#include "work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelkor {
namespace {

// Holds a pool's only worker until released.
class Blocker {
 public:
  explicit Blocker(WorkPool& pool) {
    pool.post([this] {
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return started_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

// The work is shared through a counter, so that every item is done exactly once whichever
// bodies run; all bodies a free pool offers do take part.
TEST(RunOnWorkers, EveryItemOnceAndEveryWorkerTakesPart) {
  WorkPool pool(4);
  std::vector<std::atomic<int>> done(2000);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<unsigned> workers;
  auto body = [&](unsigned worker) {
    {
      std::lock_guard lock(mutex);
      workers.push_back(worker);
    }
    for (std::size_t i; (i = next.fetch_add(1)) < done.size();) {
      ++done[i];
      if (i < 8) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  ASSERT_TRUE(run_on_workers(pool, 3, body));
  for (const auto& d : done) ASSERT_EQ(d.load(), 1);
  std::sort(workers.begin(), workers.end());
  EXPECT_EQ(workers, (std::vector<unsigned>{0, 1, 2, 3}));
}

// A pool whose workers are all busy cannot hold the call up: the calling thread does all the
// work, and the bodies the pool starts afterwards do nothing.
TEST(RunOnWorkers, BusyPoolLeavesTheWorkToTheCallingThread) {
  std::atomic<int> bodies{0};
  std::atomic<int> items{0};
  {
    WorkPool pool(1);
    Blocker blocker(pool);
    std::atomic<int> next{0};
    auto body = [&](unsigned) {
      ++bodies;
      while (next.fetch_add(1) < 100) ++items;
    };
    ASSERT_TRUE(run_on_workers(pool, 3, body));
    EXPECT_EQ(items.load(), 100);
    blocker.release();
  }  // the pool's destructor runs the three late tasks before joining
  EXPECT_EQ(bodies.load(), 1);
}

TEST(RunOnWorkers, AnExceptionBecomesTheError) {
  WorkPool pool(1);
  std::atomic<int> finished{0};
  std::atomic<bool> thrown{false};
  auto body = [&](unsigned worker) {
    if (worker == 1) {
      thrown = true;
      throw std::runtime_error("boom");
    }
    // The calling thread waits for the throwing body, which a free pool starts at once.
    while (worker == 0 && !thrown) std::this_thread::yield();
    ++finished;
  };
  auto r = run_on_workers(pool, 1, body);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unexpected error: boom"), std::string::npos);
  EXPECT_EQ(finished.load(), 1);
}

TEST(WorkPool, ResultsInInputOrderWhateverOrderTasksFinish) {
  WorkPool pool(4);
  std::atomic<int> finished{0};
  std::vector<int> finish_order(3);
  auto results = run_tasks<int>(pool, 3, [&](std::size_t i) -> Result<int> {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * (3 - static_cast<int>(i))));
    finish_order[i] = finished++;
    return static_cast<int>(i) * 10;
  });
  EXPECT_EQ(finish_order, (std::vector<int>{2, 1, 0}));
  auto joined = join_results(std::move(results));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (std::vector<int>{0, 10, 20}));
}

TEST(WorkPool, FailureSkipsTasksNotStartedAndThrowsBecomeErrors) {
  WorkPool pool(1);  // one worker: tasks run one after another
  std::atomic<int> ran{0};
  auto results = run_tasks<int>(pool, 4, [&](std::size_t i) -> Result<int> {
    ++ran;
    if (i == 1) return fail("task 1 failed");
    return 1;
  });
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(results[0] && results[0]->has_value());
  EXPECT_FALSE(results[2].has_value());
  auto joined = join_results(std::move(results));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message, "task 1 failed");

  auto thrown = join_results(run_tasks<int>(
      pool, 1, [](std::size_t) -> Result<int> { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
}

// Every index before the first failing one runs, whatever threads run them and in which order,
// and the error returned is that of the lowest failing index, for every claim size.
TEST(ParallelFor, EveryIndexBeforeTheFirstErrorRunsAndThatErrorIsReturned) {
  WorkPool pool(4);
  for (const std::size_t claim : {std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE(claim);
    constexpr std::size_t kN = 3000;
    std::vector<std::atomic<int>> runs(kN);
    ParallelOptions options;
    options.claim = claim;
    std::atomic<std::size_t> counted{0};
    options.on_claim_done = [&](std::size_t count) { counted += count; };
    auto done =
        parallel_for(pool, kN, options, [&](std::size_t i, const ParallelControl&) -> Result<void> {
          ++runs[i];
          // Later failures come first in time: the lower one still wins.
          if (i == 2500 || i == 2900) return fail("late " + std::to_string(i));
          if (i == 1234) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return fail("first " + std::to_string(i));
          }
          return {};
        });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "first 1234");
    for (std::size_t i = 0; i < 1234; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    for (std::size_t i = 1234; i < kN; ++i) ASSERT_LE(runs[i].load(), 1) << i;
    EXPECT_GE(counted.load(), 1235u);
  }
}

// A position given to fail_at orders errors instead of the index; an exception is its index's
// error; no error runs every index exactly once.
TEST(ParallelFor, PositionsExceptionsAndCompleteRuns) {
  WorkPool pool(3);
  auto at = parallel_for(pool, 100, [&](std::size_t i, const ParallelControl& c) {
    if (i == 10) c.fail_at(90, make_error("at 90"));
    if (i == 50) c.fail_at(20, make_error("at 20"));
  });
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().message, "at 20");
  auto thrown = parallel_for(pool, 10, [&](std::size_t i, const ParallelControl&) {
    if (i == 3) throw std::runtime_error("boom");
  });
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
  std::vector<std::atomic<int>> runs(5000);
  ParallelOptions options;
  options.claim = 16;
  ASSERT_TRUE(
      parallel_for(pool, runs.size(), options, [&](std::size_t i, const ParallelControl& c) {
        ++runs[i];
        EXPECT_LT(c.thread(), 3u);
      }));
  for (auto& r : runs) ASSERT_EQ(r.load(), 1);
  EXPECT_EQ(parallel_threads(pool, 1, {}), 1u);
  EXPECT_EQ(parallel_threads(pool, 5000, options), 3u);
}

}  // namespace
}  // namespace zelkor
