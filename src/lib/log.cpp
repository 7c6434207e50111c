#include "log.h"

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#ifdef _WIN32
// The compiled spdlog instantiates the ANSI sink only for POSIX; VT processing makes the Windows
// console understand the same sequences.
#include <spdlog/sinks/ansicolor_sink-inl.h>
#endif
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "paths.h"
#include "platform/platform.h"
#include "urls.h"

namespace zelkor {
namespace {

// The local offset is determined once per run and used for every record.
long g_utc_offset = 0;

const char* level_name(int level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::debug:
      return "DEBUG";
    default:
      return "TRACE";
  }
}

// "2026-12-21 09:30:49.123456" for microseconds since the epoch, shifted by the offset.
void append_time(long long unix_micros, long utc_offset, std::string& out) {
  using namespace std::chrono;
  const long long local = unix_micros + static_cast<long long>(utc_offset) * 1'000'000;
  long long secs = local / 1'000'000;
  long long micros = local % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --secs;
  }
  const sys_seconds tp{seconds{secs}};
  const sys_days day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{tp - day};
  char buf[48];
  const int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()), micros);
  out.append(buf, static_cast<std::size_t>(n));
}

long long to_micros(spdlog::log_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
}

// A pattern flag whose text is `Text(msg)`; spdlog copies formatters through clone().
template <std::string (*Text)(const spdlog::details::log_msg&)>
class TextFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string text = Text(msg);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TextFlag>();
  }
};

// %Q: the local time of the record.
std::string time_text(const spdlog::details::log_msg& msg) {
  std::string text;
  append_time(to_micros(msg.time), g_utc_offset, text);
  return text;
}

// %N: the level name.
std::string level_text(const spdlog::details::log_msg& msg) { return level_name(msg.level); }

// %W: "(thread) target: " for debug records, nothing for the others.
std::string debug_part_text(const spdlog::details::log_msg& msg) {
  if (msg.level != spdlog::level::debug) return {};
  std::string text = "(" + std::to_string(msg.thread_id) + ") ";
  text.append(msg.logger_name.data(), msg.logger_name.size());
  text += ": ";
  return text;
}

// %U: the record's text with the password of every web address in it replaced by "***", so
// that no record, whoever wrote it, puts a password in the log or on the terminal.
std::string redacted_text(const spdlog::details::log_msg& msg) {
  return redact_urls(std::string_view(msg.payload.data(), msg.payload.size()));
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour_level) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<TextFlag<time_text>>('Q').add_flag<TextFlag<level_text>>('N');
  f->add_flag<TextFlag<debug_part_text>>('W').add_flag<TextFlag<redacted_text>>('U');
  f->set_pattern(colour_level ? "%Q [%^%N%$] %W%U" : "%Q [%N] %W%U");
  return f;
}

namespace {

std::vector<spdlog::sink_ptr> g_sinks;

[[noreturn]] void on_terminate() {
  std::string message = "terminate called";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
      message = "unknown exception";
    }
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  log_panic(message, "unknown", platform::capture_stack_trace(1));
  std::_Exit(101);
}

}  // namespace

void log_silence() { spdlog::set_default_logger(std::make_shared<spdlog::logger>("zelkor")); }

namespace {

std::string g_log_path;  // the file the file sink writes, empty without one
bool g_debug = false;

// Makes the default logger write to `sinks`.
void use_sinks(std::vector<spdlog::sink_ptr> sinks) {
  g_sinks = std::move(sinks);
  auto logger = std::make_shared<spdlog::logger>("zelkor", g_sinks.begin(), g_sinks.end());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

// The sinks of a run: the terminal one with `debug`, the file one when `log_path` is not empty.
Result<std::vector<spdlog::sink_ptr>> make_sinks(bool debug, const std::string& log_path) {
  std::vector<spdlog::sink_ptr> sinks;
  try {
    if (debug) {
      auto term = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
          platform::stderr_supports_colour() ? spdlog::color_mode::always
                                             : spdlog::color_mode::never);
      // Colour only on the level name: error red, warning yellow, info blue, debug cyan.
      term->set_color(spdlog::level::err, "\033[31m");
      term->set_color(spdlog::level::critical, "\033[31m");
      term->set_color(spdlog::level::warn, "\033[33m");
      term->set_color(spdlog::level::info, "\033[34m");
      term->set_color(spdlog::level::debug, "\033[36m");
      term->set_formatter(make_log_formatter(true));
      term->set_level(spdlog::level::debug);
      sinks.push_back(term);
    }
    if (!log_path.empty()) {
      auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_path, false);
      file->set_formatter(make_log_formatter(false));
      file->set_level(spdlog::level::debug);
      sinks.push_back(file);
    }
  } catch (const spdlog::spdlog_ex& e) {
    return fail(e.what());
  }
  return sinks;
}

Result<void> init(bool debug, const std::string& log_path) {
  const std::optional<long> offset = platform::current_utc_offset();
  if (!offset) return fail("failed to set time offset to local");
  g_utc_offset = *offset;
  use_sinks(ZK_TRY(make_sinks(debug, log_path)));
  g_log_path = log_path;
  g_debug = debug;
  std::set_terminate(on_terminate);
  return {};
}

}  // namespace

Result<void> log_init(bool debug, const std::string& log_path) { return init(debug, log_path); }

Result<void> log_init_without_file(bool debug) { return init(debug, {}); }

std::uint64_t log_size(const std::string& log_path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(to_path(log_path), ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

Result<bool> log_rotate(const std::string& log_path, std::uint64_t limit) {
  if (log_size(log_path) <= limit) return false;
  const bool open_here = g_log_path == log_path;
  // The file is closed for the rename: Windows renames no file that is open for writing.
  if (open_here) {
    spdlog::default_logger()->flush();
    use_sinks(ZK_TRY(make_sinks(g_debug, {})));
  }
  std::error_code ec;
  std::filesystem::rename(to_path(log_path), to_path(log_path + ".1"), ec);
  if (open_here) use_sinks(ZK_TRY(make_sinks(g_debug, log_path)));
  if (ec) return fail_call("rename", {log_path, log_path + ".1"}, ec);
  spdlog::info("the log was above {} bytes: the older records are in {}.1", limit, log_path);
  return true;
}

void log_panic(const std::string& message, const std::string& location, const std::string& trace) {
  if (g_sinks.empty()) return;
  spdlog::logger panic("panic", g_sinks.begin(), g_sinks.end());
  panic.set_level(spdlog::level::debug);
  const std::string thread = std::to_string(platform::current_thread_id());
  std::string text = "thread '" + thread + "' failed at " + location + ":\n" + message;
  if (!trace.empty()) text += "\nstack backtrace:\n" + trace;
  // The traces hold bare addresses (cheap to take with every error); the one record that shows
  // them gets function names, files and lines.
  if (const std::size_t at = text.find("stack backtrace:\n"); at != std::string::npos) {
    text = text.substr(0, at) + platform::symbolize_stack_trace(text.substr(at));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  panic.error("{}", text);
  panic.flush();
}

}  // namespace zelkor
