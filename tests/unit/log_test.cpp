#include "log.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "paths.h"
#include "platform/platform.h"
#include "test_support.h"

namespace zelkor {
namespace {

// 2026-12-21 09:30:49.000123 UTC as microseconds since the epoch.
constexpr long long kMoment = 1'797'845'449'000'123LL;

// The time zone ctest runs this test in (see CMakeLists.txt): ten hours behind UTC.
constexpr long kTestZoneOffset = -36000;

spdlog::log_clock::time_point at_micros(long long micros) {
  return spdlog::log_clock::time_point(
      std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::microseconds(micros)));
}

// One record at `micros` as the log's formatter writes it.
std::string formatted(long long micros, spdlog::level::level_enum level,
                      const std::string& message, std::size_t thread_id = 4242) {
  spdlog::details::log_msg msg(at_micros(micros), {}, "zelkor", level, message);
  msg.thread_id = thread_id;
  spdlog::memory_buf_t out;
  make_log_formatter(false)->format(msg, out);
  return std::string(out.data(), out.size());
}

// Before log_init has run the local offset is 0: the records show UTC.
TEST(LogRecord, Layout) {
  const struct {
    spdlog::level::level_enum level;
    const char* expected;
  } cases[] = {
      {spdlog::level::info, "2026-12-21 09:30:49.000123 [INFO] hello\n"},
      {spdlog::level::warn, "2026-12-21 09:30:49.000123 [WARN] hello\n"},
      {spdlog::level::err, "2026-12-21 09:30:49.000123 [ERROR] hello\n"},
      {spdlog::level::critical, "2026-12-21 09:30:49.000123 [ERROR] hello\n"},
      // Only debug records carry the thread id and the target.
      {spdlog::level::debug, "2026-12-21 09:30:49.000123 [DEBUG] (4242) zelkor: hello\n"},
      {spdlog::level::trace, "2026-12-21 09:30:49.000123 [TRACE] hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatted(kMoment, c.level, "hello"), c.expected);
  }
  // Every field is zero-padded: 1970-01-02 03:04:05.000006.
  EXPECT_EQ(formatted(97'445'000'006LL, spdlog::level::info, "x"),
            "1970-01-02 03:04:05.000006 [INFO] x\n");
}

// What the sinks really write: the same layout, the debug part only on debug records.
TEST(LogRecord, ThroughTheSinkFormatter) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_formatter(make_log_formatter(false));
  spdlog::logger logger("zelkor", sink);
  logger.set_level(spdlog::level::trace);
  logger.info("starting");
  logger.debug("args: {}", 1);
  logger.warn("careful");
  logger.trace("dropped by the level the program sets, not by the formatter");
  std::istringstream lines(out.str());
  std::string line;
  const std::regex time(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} )");
  std::vector<std::string> rest;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_search(line, time)) << line;
    rest.push_back(line.substr(27));
  }
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest[0], "[INFO] starting");
  EXPECT_TRUE(std::regex_match(rest[1], std::regex(R"(\[DEBUG\] \(\d+\) zelkor: args: 1)")))
      << rest[1];
  EXPECT_EQ(rest[2], "[WARN] careful");
}

// The log file log_init sets up, with the local offset it determines: the wall-clock time
// moves back across midnight, the end of a year and before 1970.
TEST(LogFile, RecordsShowLocalTime) {
  if (platform::current_utc_offset() != kTestZoneOffset) {
    ZK_NEED_MISSING("the time zone is not TZ=<-10>10, which ctest sets for this test");
  }
  const test::TempDir dir("zelkor_log");
  const std::string path = to_utf8(dir.path() / "zelkor.log");
  ASSERT_TRUE(log_init(false, path));
  const struct {
    long long micros;
    spdlog::level::level_enum level;
    const char* expected;
  } cases[] = {
      {kMoment, spdlog::level::info, "2026-12-20 23:30:49.000123 [INFO] hello"},
      // 2027-01-01 03:00:00 UTC.
      {1'798'772'400'000'000LL, spdlog::level::warn, "2026-12-31 17:00:00.000000 [WARN] hello"},
      // 1970-01-01 05:00:00.000006 UTC: the local time lies before the epoch.
      {18'000'000'006LL, spdlog::level::err, "1969-12-31 19:00:00.000006 [ERROR] hello"},
  };
  for (const auto& c : cases) spdlog::default_logger()->log(at_micros(c.micros), {}, c.level, "hello");
  spdlog::default_logger()->debug("with the thread");
  log_silence();

  std::ifstream in(dir.path() / "zelkor.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].expected);
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[DEBUG\] \(\d+\) zelkor: with the thread)")))
      << lines.back();
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Above the limit the open log becomes ".1" (one older file kept) and the records go on in a
// new file; at the limit, and for a file that is not there, nothing happens.
TEST(LogFile, RotatesAboveTheLimit) {
  const test::TempDir dir("zelkor_log");
  const std::string path = to_utf8(dir.path() / "zelkor.log");
  ASSERT_TRUE(log_init(false, path));
  spdlog::info("first");
  const std::uint64_t size = log_size(path);
  ASSERT_GT(size, 0u);
  EXPECT_EQ(log_rotate(path, size).value_or(true), false);
  EXPECT_EQ(log_rotate(to_utf8(dir.path() / "none.log"), 0).value_or(true), false);
  EXPECT_EQ(log_rotate(path, size - 1).value_or(false), true);
  spdlog::info("second");
  EXPECT_NE(read_all(dir.path() / "zelkor.log.1").find("[INFO] first\n"), std::string::npos);
  std::string now = read_all(dir.path() / "zelkor.log");
  EXPECT_EQ(now.find("first"), std::string::npos);
  EXPECT_NE(now.find("the older records are in"), std::string::npos);
  EXPECT_NE(now.find("[INFO] second\n"), std::string::npos);
  // Again: the older ".1" is replaced, and the file sink still writes to the new log.
  EXPECT_EQ(log_rotate(path, 0).value_or(false), true);
  spdlog::info("third");
  log_silence();
  const std::string old = read_all(dir.path() / "zelkor.log.1");
  EXPECT_EQ(old.find("first"), std::string::npos);
  EXPECT_NE(old.find("second"), std::string::npos);
  EXPECT_NE(read_all(dir.path() / "zelkor.log").find("[INFO] third\n"), std::string::npos);
}

}  // namespace
}  // namespace zelkor
