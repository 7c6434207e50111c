#pragma once

// What several unit test files share: a fresh directory per test, a capture of the log, and the
// rule for a test whose outside need (a tool, a setting of the environment) is missing.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "files.h"
#include "paths.h"

namespace zelkor::test {

/// A new, empty directory below the system's temporary directory, removed with everything in
/// it when the object goes. Its name holds the running test's name and a random part: ctest
/// runs every test in a process of its own and in parallel, and other builds of the same tests
/// may run on the machine at the same time.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "zelkor_test") {
    std::string name(label);
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
      name = name + "_" + info->test_suite_name() + "_" + info->name();
    }
    std::random_device rd;
    name += "_" + std::to_string(rd()) + std::to_string(rd());
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// The path as UTF-8.
  std::string str() const { return to_utf8(path_); }

  /// Writes `content` to the file `rel` below the directory, making its parent directories;
  /// returns its path.
  std::filesystem::path write(const std::string& rel, std::string_view content = "x") const {
    const std::filesystem::path p = path_ / to_path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  /// Writes "x" to the file `rel` and returns its path as a directory listing renders it.
  std::string touch(const std::string& rel) const { return as_unix_path(write(rel)); }

 private:
  std::filesystem::path path_;
};

/// Records the log lines written while it lives, as "level text".
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    logger_ = std::make_shared<spdlog::logger>("zelkor", sink);
    logger_->set_level(spdlog::level::trace);
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger_);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_, previous_;
};

/// Whether the tests run in CI, which sets CI (to "true"). There a missing tool means a broken
/// machine, and the test that needs it must fail instead of passing quietly.
inline bool in_ci() {
  const char* value = std::getenv("CI");
  if (value == nullptr) return false;
  const std::string_view text(value);
  return !text.empty() && text != "0" && text != "false";
}

}  // namespace zelkor::test

/// Ends the running test because `reason` (something it needs from outside) is missing: a
/// failure in CI, a skip that prints the reason elsewhere.
#define ZK_NEED_MISSING(reason)                                              \
  do {                                                                       \
    if (::zelkor::test::in_ci()) {                                           \
      GTEST_FAIL() << (reason) << " (a missing tool fails the tests in CI)"; \
    } else {                                                                 \
      GTEST_SKIP() << (reason);                                              \
    }                                                                        \
  } while (false)
