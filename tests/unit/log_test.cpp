#include "log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>

namespace zelkor {
namespace {

// 2026-12-21 09:30:49.000123 UTC as microseconds since the epoch.
constexpr long long kMoment = 1'797'845'449'000'123LL;

TEST(LogRecord, Format) {
  const struct {
    long offset;
    int level;
    const char* expected;
  } cases[] = {
      {0, spdlog::level::info, "2026-12-21 09:30:49.000123 [INFO] hello\n"},
      {0, spdlog::level::warn, "2026-12-21 09:30:49.000123 [WARN] hello\n"},
      {0, spdlog::level::err, "2026-12-21 09:30:49.000123 [ERROR] hello\n"},
      // Only debug records carry the thread id and the target.
      {0, spdlog::level::debug, "2026-12-21 09:30:49.000123 [DEBUG] (4242) zelkor: hello\n"},
      // The local offset moves the wall-clock time, across midnight too.
      {3600, spdlog::level::info, "2026-12-21 10:30:49.000123 [INFO] hello\n"},
      {-36000, spdlog::level::info, "2026-12-20 23:30:49.000123 [INFO] hello\n"},
      {15 * 3600, spdlog::level::info, "2026-12-22 00:30:49.000123 [INFO] hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_log_record(kMoment, c.offset, c.level, 4242, "zelkor", "hello"), c.expected);
  }
}

TEST(LogRecord, FieldsAreZeroPadded) {
  // 1970-01-02 03:04:05.000006
  EXPECT_EQ(format_log_record(97'445'000'006LL, 0, spdlog::level::info, 1, "zelkor", "x"),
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

}  // namespace
}  // namespace zelkor
