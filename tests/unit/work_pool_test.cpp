#include "work_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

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

// A claim of 0 is a claim of one index; the claims done are counted once each, after an error
// only as far as they ran; an exception of on_claim_done is the error of its claim's last index,
// on the calling thread alone as on many.
TEST(ParallelFor, ClaimSizesCountsAndThrowingCallbacks) {
  WorkPool pool(4);
  std::vector<std::atomic<int>> runs(1000);
  ParallelOptions zero;
  zero.claim = 0;
  ASSERT_TRUE(parallel_for(pool, runs.size(), zero,
                           [&](std::size_t i, const ParallelControl&) { ++runs[i]; }));
  for (auto& r : runs) ASSERT_EQ(r.load(), 1);

  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> ran{0};
    std::atomic<std::size_t> counted{0};
    ParallelOptions options;
    options.claim = 10;
    options.max_threads = threads;
    options.on_claim_done = [&](std::size_t count) { counted += count; };
    auto failed = parallel_for(pool, 1000, options, [&](std::size_t i, const ParallelControl&) {
      ++ran;
      if (i == 503) throw std::runtime_error("at 503");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(counted.load(), ran.load());

    options.on_claim_done = [](std::size_t) { throw std::runtime_error("bar"); };
    std::atomic<std::size_t> highest{0};
    auto thrown = parallel_for(pool, 1000, options, [&](std::size_t i, const ParallelControl&) {
      std::size_t seen = highest.load();
      while (i > seen && !highest.compare_exchange_weak(seen, i)) {
      }
    });
    ASSERT_FALSE(thrown);
    EXPECT_NE(thrown.error().message.find("bar"), std::string::npos);
    EXPECT_GE(highest.load(), 9u);  // the first claim ran whole before its callback threw
  }
}

// beside_every_worker runs the calling thread and every worker, each with its own thread().
TEST(ParallelFor, BesideEveryWorkerRunsOneThreadMore) {
  WorkPool pool(3);
  ParallelOptions options;
  options.beside_every_worker = true;
  EXPECT_EQ(parallel_threads(pool, 4, options), 4u);
  EXPECT_EQ(parallel_threads(pool, 2, options), 2u);
  EXPECT_EQ(parallel_threads(pool, 4, {}), 3u);
  // Each index waits until all four have started: four threads at once, or the wait never ends.
  std::atomic<int> started{0};
  std::mutex mutex;
  std::set<unsigned> threads;
  ASSERT_TRUE(parallel_for(pool, 4, options, [&](std::size_t, const ParallelControl& c) {
    {
      std::lock_guard lock(mutex);
      threads.insert(c.thread());
    }
    ++started;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < 4 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  }));
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(threads, (std::set<unsigned>{0, 1, 2, 3}));
}

// The processors of a thread whose affinity was narrowed, and a quota below them, are what the
// figure is; a narrowed thread's figure is the least of its count and the unnarrowed figure,
// which holds the cgroup's quota where one is set.
TEST(UsableProcessors, FollowsANarrowedAffinity) {
  const unsigned all = platform::usable_processors();
  ASSERT_GE(all, 1u);
  for (const unsigned count : {1u, 2u, 3u}) {
    SCOPED_TRACE(count);
    std::optional<unsigned> seen;
    bool narrowed = false;
    std::thread([&] {
      narrowed = platform::narrow_thread_affinity(count);
      if (narrowed) seen = platform::usable_processors();
    }).join();
    if (!narrowed) GTEST_SKIP() << "a thread's processors cannot be narrowed here";
    EXPECT_EQ(seen, std::min(count, all));
  }
  EXPECT_EQ(platform::usable_processors(), all);  // the test's own thread is untouched
}

TEST(UsableProcessors, CpuMaxTexts) {
  const struct {
    const char* text;
    std::optional<unsigned> processors;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"max", std::nullopt},
      {"100000 100000\n", 1u},
      {"150000 100000\n", 2u},
      {"200000 100000", 2u},
      {"50000 100000", 1u},
      {"1000 100000", 1u},
      {"250001 50000", 6u},
      {"0 100000", std::nullopt},
      {"100000 0", std::nullopt},
      {"", std::nullopt},
      {"abc 100000", std::nullopt},
      {"100000x 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::cpu_max_processors(c.text), c.processors);
  }
}

#ifndef _WIN32
// The quotas of a process's cgroup and of those above it, read below the cgroup2 mount point
// that mountinfo names (its top among them); the least counts. Mounts of other kinds, and a
// mount showing a cgroup below the hierarchy's top, are read as the system writes them.
TEST(UsableProcessors, CgroupQuotasAlongThePath) {
  test::TempDir dir;
  const std::string top = dir.str() + "/cg mount";
  auto quota = [&](const std::string& rel, const std::string& text) {
    dir.write("cg mount" + rel + "/cpu.max", text);
  };
  quota("", "max 100000\n");
  quota("/a", "300000 100000\n");
  quota("/a/b", "max 100000\n");
  quota("/a/b/c", "max 100000\n");
  quota("/x", "50000 100000\n");
  std::string escaped = top;
  escaped.replace(escaped.find(' '), 1, "\\040");
  const std::string mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "30 25 0:26 / " +
      dir.str() +
      " rw shared:4 - cgroup cgroup rw,cpu\n"
      "31 25 0:27 / " +
      escaped + " rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
  const struct {
    const char* cgroups;
    const char* mountinfo_root;  // the ROOT field of the cgroup2 line instead of "/"
    std::optional<unsigned> processors;
  } cases[] = {
      {"0::/a/b/c\n", nullptr, 3u},
      {"12:cpu:/elsewhere\n0::/a/b\n", nullptr, 3u},
      {"0::/x\n", nullptr, 1u},
      {"0::/\n", nullptr, std::nullopt},
      {"0::/missing/deeper\n", nullptr, std::nullopt},
      {"12:cpu:/a\n", nullptr, std::nullopt},  // no cgroup v2 line
      {"0::/a/b/c\n", "/a", std::nullopt},     // /a is the mount's top: b, c have no quota
      {"0::/a/x\n", "/a", 1u},                 // the mount's x is the hierarchy's /a/x
      {"0::/../x\n", nullptr, std::nullopt},   // outside the mount: only the top is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cgroups);
    std::string info = mountinfo;
    if (c.mountinfo_root != nullptr) {
      info.replace(info.find("0:27 / "), 7, std::string("0:27 ") + c.mountinfo_root + " ");
    }
    EXPECT_EQ(platform::cgroup_processors(c.cgroups, info), c.processors);
  }
  EXPECT_EQ(platform::cgroup_processors("0::/a\n", "22 1 0:21 / /proc rw - proc proc rw\n"),
            std::nullopt);
}
#endif

}  // namespace
}  // namespace zelkor
