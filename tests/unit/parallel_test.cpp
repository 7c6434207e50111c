// The calling-thread-plus-pool runner and the parallel probing of paths built on it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs_helpers.h"
#include "paths.h"
#include "platform/platform.h"
#include "work_pool.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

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

class ProbePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            (std::string("zelkor_probe_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string path(const std::string& name) const { return to_utf8(root_ / name); }
  fs::path root_;
};

TEST_F(ProbePathsTest, KindsOfPaths) {
  std::ofstream(root_ / "file", std::ios::binary) << "hello\n";
  fs::create_directories(root_ / "dir");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const struct {
    const char* name;
    bool want_md5;
    Links links;
    bool exists;
    const char* md5;  // nullptr: no sum asked; "": the sum fails
  } cases[] = {
      {"file", true, Links::kFollowed, true, "b1946ac92492d2347c6235b4d2611184"},
      {"file", false, Links::kFollowed, true, nullptr},
      {"missing", true, Links::kFollowed, false, ""},
      {"missing", false, Links::kAsEntries, false, nullptr},
      {"dir", false, Links::kFollowed, true, nullptr},
      {"dangling", false, Links::kFollowed, false, nullptr},
      {"dangling", false, Links::kAsEntries, true, nullptr},
      {"dangling", true, Links::kAsEntries, true, ""},
  };
  std::vector<PathProbe> probes;
  for (const auto& c : cases) probes.push_back({path(c.name), c.want_md5, c.links});
  WorkPool pool(3);
  std::atomic<int> done{0};
  const auto found = probe_paths(probes, pool, [&] { ++done; });
  ASSERT_EQ(found.size(), std::size(cases));
  EXPECT_EQ(done.load(), static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.name) + (c.want_md5 ? " with sum" : ""));
    EXPECT_EQ(found[i].exists, c.exists);
    if (c.md5 == nullptr) {
      EXPECT_FALSE(found[i].md5.has_value());
    } else if (*c.md5 == '\0') {
      ASSERT_TRUE(found[i].md5.has_value());
      EXPECT_FALSE(found[i].md5->has_value());
    } else {
      ASSERT_TRUE(found[i].md5.has_value() && found[i].md5->has_value());
      EXPECT_EQ(**found[i].md5, c.md5);
    }
  }
}

// Results stay in the order of the probes however the workers share them.
TEST_F(ProbePathsTest, ManyFilesInOrder) {
  std::vector<PathProbe> probes;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    const std::string content(static_cast<std::size_t>(i) * 97, static_cast<char>('a' + i % 26));
    std::ofstream(root_ / std::to_string(i), std::ios::binary) << content;
    platform::Md5 md5;
    md5.update(content.data(), content.size());
    expected.push_back(md5_hex(md5.finish()));
    probes.push_back({path(std::to_string(i)), true, Links::kAsEntries});
  }
  WorkPool pool(4);
  const auto found = probe_paths(probes, pool);
  ASSERT_EQ(found.size(), probes.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    ASSERT_TRUE(found[i].md5 && found[i].md5->has_value()) << i;
    EXPECT_EQ(**found[i].md5, expected[i]) << i;
  }
}

}  // namespace
}  // namespace zelkor
