#include "console.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zelkor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSpinnerChars = "|/-\\ ";
constexpr char kBarDone = '#';
constexpr char kBarHead = '#';
constexpr char kBarTodo = '-';
// At most 20 redraws a second; finishing and suspended prints draw regardless.
constexpr auto kMinRedrawInterval = std::chrono::milliseconds(50);
// The rate is measured over the last few seconds, from samples taken a quarter second apart.
constexpr auto kRateSampleInterval = std::chrono::milliseconds(250);
constexpr auto kRateWindow = std::chrono::seconds(5);
constexpr auto kRateMinSpan = std::chrono::milliseconds(100);

constexpr std::string_view kEraseToLineEnd = "\x1b[K";
constexpr std::string_view kEraseToScreenEnd = "\x1b[J";

// Where bars draw: the stream, whether to draw at all, and a fixed width (0: ask the console).
// `direct` frames go to standard error with one system call each, not through the stream.
// `plain`: no control sequences; a bar is written once, when it finishes.
struct Output {
  std::ostream* out = &std::cerr;
  bool draw = false;
  int fixed_width = 0;
  bool direct = false;
  bool plain = false;
};

struct Redirect {
  std::mutex m;
  std::ostream* out = nullptr;
  int width = 0;
  bool plain = false;
};

Redirect& redirect() {
  static Redirect r;
  return r;
}

Output current_output() {
  Redirect& r = redirect();
  std::lock_guard lock(r.m);
  if (r.out != nullptr) return Output{r.out, true, r.width, false, r.plain};
  return Output{&std::cerr, platform::stderr_is_console(), 0, true,
                is_plain_terminal(std::getenv("TERM"), std::getenv("NO_COLOR"))};
}

// Lines stay one column short of the width: writing into the last column makes some consoles
// wrap at once, which would break moving the cursor back over a group.
int line_width(const Output& o) {
  int width = o.fixed_width > 0 ? o.fixed_width : platform::console_width();
  return std::max(width - 1, 1);
}

// Writes one frame: with one system call where the console carries out VT sequences, step by
// step through the console API where it does not.
void write_frame(const Output& o, std::string_view frame) {
  if (!o.direct) {
    o.out->write(frame.data(), static_cast<std::streamsize>(frame.size()));
    o.out->flush();
    return;
  }
  if (platform::stderr_has_vt()) {
    platform::write_stderr(frame);
    return;
  }
  for (const ConsoleStep& step : split_frame(frame)) {
    switch (step.kind) {
      case ConsoleStep::write:
        platform::write_stderr(step.text);
        break;
      case ConsoleStep::carriage_return:
        platform::console_carriage_return();
        break;
      case ConsoleStep::line_feed:
        platform::write_stderr("\n");
        break;
      case ConsoleStep::cursor_up:
        platform::console_cursor_up(step.count);
        break;
      case ConsoleStep::erase_line:
        platform::console_erase_line();
        break;
      case ConsoleStep::erase_below:
        platform::console_erase_below();
        break;
    }
  }
}

bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t count_code_points(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), starts_code_point));
}

// Keeps the first `width` code points of `s`, never splitting a multi-byte sequence.
void cut_to_width(std::string& s, std::size_t width) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!starts_code_point(s[i])) continue;
    if (seen == width) {
      s.resize(i);
      return;
    }
    ++seen;
  }
}

std::string format_eta(double seconds) {
  if (!(seconds > 0)) return "0s";
  double s = std::min(std::round(seconds), 1e12);
  auto whole = static_cast<std::uint64_t>(s);
  if (whole < 60) return fmt::format("{}s", whole);
  if (whole < 3600) return fmt::format("{}m", whole / 60);
  if (whole < 86400) return fmt::format("{}h", whole / 3600);
  return fmt::format("{}d", whole / 86400);
}

std::string render_wide_bar(const BarView& v, std::size_t width) {
  double fraction = 0;
  if (v.finished && !v.stopped) {
    fraction = 1;
  } else if (v.len > 0) {
    fraction = std::min(1.0, static_cast<double>(v.pos) / static_cast<double>(v.len));
  }
  auto filled = std::min(width, static_cast<std::size_t>(fraction * static_cast<double>(width)));
  std::size_t head = (fraction > 0 && filled < width) ? 1 : 0;
  std::string bar(filled, kBarDone);
  bar.append(head, kBarHead);
  bar.append(width - filled - head, kBarTodo);
  return bar;
}

std::optional<std::string> placeholder(const BarView& v, std::string_view name) {
  if (name == "spinner") {
    return std::string(1, v.finished ? kSpinnerChars[4] : kSpinnerChars[v.spinner_step % 4]);
  }
  if (name == "prefix") return std::string(v.prefix);
  if (name == "pos") return std::to_string(v.pos);
  if (name == "len") return std::to_string(v.len);
  if (name == "bytes") return format_bytes(static_cast<double>(v.pos));
  if (name == "total_bytes") return format_bytes(static_cast<double>(v.len));
  if (name == "bytes_per_sec") return format_bytes(v.bytes_per_sec) + "/s";
  if (name == "eta") return format_eta(v.eta_seconds);
  return std::nullopt;
}

}  // namespace

bool is_plain_terminal(const char* term, const char* no_color) {
  return (term != nullptr && std::string_view(term) == "dumb") ||
         (no_color != nullptr && *no_color != '\0');
}

std::string format_bytes(double bytes) {
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB",
                                                "PiB", "EiB", "ZiB", "YiB"};
  if (!(bytes >= 0)) bytes = 0;
  if (bytes < 1024) return fmt::format("{} B", static_cast<unsigned>(bytes));
  double value = bytes / 1024;
  std::size_t unit = 0;
  // Move up a unit when two decimals would round the value to 1024.00.
  while (unit + 1 < std::size(kUnits) && std::round(value * 100) >= 1024 * 100) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::vector<ConsoleStep> split_frame(std::string_view frame) {
  std::vector<ConsoleStep> steps;
  std::size_t i = 0;
  while (i < frame.size()) {
    const char c = frame[i];
    if (c == '\r' || c == '\n') {
      steps.push_back({c == '\r' ? ConsoleStep::carriage_return : ConsoleStep::line_feed, {}, 0});
      ++i;
      continue;
    }
    if (c == '\x1b') {
      // ESC [ digits final-byte; anything else after ESC is dropped with it.
      std::size_t j = i + 1;
      int count = 0;
      bool digits = false;
      if (j < frame.size() && frame[j] == '[') {
        ++j;
        while (j < frame.size() && frame[j] >= '0' && frame[j] <= '9') {
          count = std::min(count * 10 + (frame[j] - '0'), 100000);
          digits = true;
          ++j;
        }
        if (j < frame.size()) {
          const char final_byte = frame[j];
          if (final_byte == 'A') {
            steps.push_back({ConsoleStep::cursor_up, {}, digits ? count : 1});
          } else if (final_byte == 'K') {
            steps.push_back({ConsoleStep::erase_line, {}, 0});
          } else if (final_byte == 'J') {
            steps.push_back({ConsoleStep::erase_below, {}, 0});
          }
          ++j;
        }
      } else if (j < frame.size()) {
        ++j;
      }
      i = j;
      continue;
    }
    const std::size_t end = frame.find_first_of("\r\n\x1b", i);
    const std::size_t stop = end == std::string_view::npos ? frame.size() : end;
    steps.push_back({ConsoleStep::write, frame.substr(i, stop - i), 0});
    i = stop;
  }
  return steps;
}

std::string render_bar(const BarView& view, std::string_view tmpl_in, int width) {
  // Without a length the line shows what arrived and the rate: there is no total to show, and no
  // time estimate without one.
  std::string unknown_tmpl;
  std::string_view tmpl = tmpl_in;
  if (view.length_unknown) {
    unknown_tmpl = std::string(tmpl_in);
    for (std::string_view cut : {std::string_view("/{total_bytes}"), std::string_view(", {eta}")}) {
      for (std::size_t at; (at = unknown_tmpl.find(cut)) != std::string::npos;) {
        unknown_tmpl.erase(at, cut.size());
      }
    }
    tmpl = unknown_tmpl;
  }
  std::string line;
  std::vector<std::size_t> bar_offsets;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      std::size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view name = tmpl.substr(i + 1, close - i - 1);
        if (name == "wide_bar") {
          bar_offsets.push_back(line.size());
          i = close + 1;
          continue;
        }
        if (auto value = placeholder(view, name)) {
          line += *value;
          i = close + 1;
          continue;
        }
      }
    }
    line += tmpl[i];
    ++i;
  }
  std::size_t columns = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (!bar_offsets.empty()) {
    std::size_t used = count_code_points(line);
    std::size_t bar_width = used < columns ? (columns - used) / bar_offsets.size() : 0;
    std::string bar = render_wide_bar(view, bar_width);
    for (auto it = bar_offsets.rbegin(); it != bar_offsets.rend(); ++it) line.insert(*it, bar);
  }
  cut_to_width(line, columns);
  return line;
}

struct BarGroup::State {
  std::mutex m;
  Output output;
  std::vector<std::shared_ptr<ProgressBar::State>> bars;
  std::size_t lines_on_screen = 0;  // the cursor stands at the start of the line below them
  Clock::time_point last_draw{};
};

struct ProgressBar::State {
  struct Sample {
    Clock::time_point time;
    std::uint64_t pos;
  };

  mutable std::mutex m;
  Output output;
  std::string prefix;  // never changed after creation
  std::string tmpl;
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
  bool length_unknown = false;
  bool finished = false;
  bool stopped = false;      // finished by an interrupt, where it was
  bool plain_shown = false;  // a plain terminal was sent the final line
  unsigned spinner_step = 0;

  // Rate and time estimate.
  Clock::time_point eta_start;
  std::uint64_t eta_start_pos = 0;
  std::deque<Sample> samples;
  double final_rate = 0;

  // Drawing. A grouped bar draws only through its group.
  bool in_group = false;
  std::weak_ptr<BarGroup::State> group;
  Clock::time_point last_draw{};
  bool line_open = false;    // a standalone bar's line is on screen and the cursor stands on it
  bool final_drawn = false;  // a standalone bar's finished line has been drawn

  // The steady ticker; `ticker_m` serialises starting and stopping it.
  std::mutex ticker_m;
  std::condition_variable tick_cv;
  std::thread ticker;
  bool stop_ticker = false;
  // While a ticker runs only it draws: advancing the bar never writes to the console.
  bool ticking = false;

  void restart_estimate(Clock::time_point now) {
    eta_start = now;
    eta_start_pos = pos;
    samples.assign(1, Sample{now, pos});
  }

  void sample(Clock::time_point now) {
    if (!samples.empty() && pos < samples.back().pos) {
      restart_estimate(now);
      return;
    }
    if (samples.empty() || now - samples.back().time >= kRateSampleInterval) {
      samples.push_back(Sample{now, pos});
    }
    while (samples.size() > 1 && now - samples[1].time >= kRateWindow) samples.pop_front();
  }

  double rate(Clock::time_point now) const {
    if (finished) return final_rate;
    if (samples.empty()) return 0;
    const Sample& first = samples.front();
    auto span = now - first.time;
    if (span < kRateMinSpan || pos < first.pos) return 0;
    return static_cast<double>(pos - first.pos) / std::chrono::duration<double>(span).count();
  }

  std::string render_line(Clock::time_point now, int width) const {
    BarView view;
    view.pos = pos;
    view.len = len;
    view.prefix = prefix;
    view.finished = finished;
    view.stopped = stopped;
    view.spinner_step = spinner_step;
    view.length_unknown = length_unknown && (!finished || stopped);
    view.bytes_per_sec = rate(now);
    if (!finished && view.bytes_per_sec > 0 && len > pos) {
      view.eta_seconds = static_cast<double>(len - pos) / view.bytes_per_sec;
    }
    return render_bar(view, tmpl, width);
  }
};

namespace {

using BarState = ProgressBar::State;
using GroupState = BarGroup::State;

// Draws a standalone bar; its lock is held. A finished bar ends its line so that whatever comes
// next starts below it, and is not drawn again.
void draw_single_locked(BarState& s, bool force, bool spin) {
  if (!s.output.draw || s.final_drawn) return;
  auto now = Clock::now();
  if (s.output.plain) {
    // Only the final line, as plain text.
    if (!s.finished) return;
    write_frame(s.output, s.render_line(now, line_width(s.output)) + "\n");
    s.final_drawn = true;
    return;
  }
  if (!force && !s.finished && s.line_open && now - s.last_draw < kMinRedrawInterval) return;
  if (spin && !s.finished) ++s.spinner_step;
  std::string frame = "\r";
  frame += s.render_line(now, line_width(s.output));
  frame += kEraseToLineEnd;
  if (s.finished) {
    frame += '\n';
    s.final_drawn = true;
  }
  write_frame(s.output, frame);
  s.line_open = !s.finished;
  s.last_draw = now;
}

// Draws every line of a group over its previous lines; the group's lock is held, no bar's lock
// is. `trigger` is the bar whose change asked for the redraw; its spinner moves on.
void draw_group_locked(GroupState& g, bool force, BarState* trigger) {
  if (!g.output.draw) return;
  auto now = Clock::now();
  if (!force && now - g.last_draw < kMinRedrawInterval) return;
  int width = line_width(g.output);
  std::string frame;
  if (g.output.plain) {
    // Each bar's final line once, in the order they finish.
    for (const auto& bar : g.bars) {
      std::lock_guard lock(bar->m);
      if (!bar->finished || bar->plain_shown) continue;
      frame += bar->render_line(now, width);
      frame += '\n';
      bar->plain_shown = true;
    }
    if (!frame.empty()) write_frame(g.output, frame);
    g.last_draw = now;
    return;
  }
  if (g.lines_on_screen > 0) frame += fmt::format("\x1b[{}A", g.lines_on_screen);
  for (const auto& bar : g.bars) {
    std::lock_guard lock(bar->m);
    if (bar.get() == trigger && !bar->finished) ++bar->spinner_step;
    frame += '\r';
    frame += bar->render_line(now, width);
    frame += kEraseToLineEnd;
    frame += '\n';
  }
  write_frame(g.output, frame);
  g.lines_on_screen = g.bars.size();
  g.last_draw = now;
}

// Redraws the bar, or its group, unless the last redraw was too recent and `force` is off. The
// bar's lock must not be held: the group's lock comes first.
void redraw(BarState& s, bool force, bool spin);

// The redraw asked for by a change of the bar (advance, position, length): left to the ticker
// when one runs, so that the thread changing the bar never waits for the console.
void redraw_after_change(BarState& s, bool spin) {
  {
    std::lock_guard lock(s.m);
    if (!s.output.draw || s.ticking) return;
  }
  redraw(s, false, spin);
}

void redraw(BarState& s, bool force, bool spin) {
  std::shared_ptr<GroupState> group;
  {
    std::lock_guard lock(s.m);
    if (!s.output.draw) return;
    if (!s.in_group) {
      draw_single_locked(s, force, spin);
      return;
    }
    group = s.group.lock();
  }
  if (!group) return;
  std::lock_guard lock(group->m);
  draw_group_locked(*group, force, spin ? &s : nullptr);
}

void tick_loop(BarState& s, std::chrono::milliseconds interval) {
  std::unique_lock lock(s.m);
  while (!s.tick_cv.wait_for(lock, interval, [&] { return s.stop_ticker; })) {
    lock.unlock();
    redraw(s, false, true);
    lock.lock();
  }
}

// Stops and joins the ticker; `ticker_m` is held, the bar's lock is not.
void stop_ticker_locked(BarState& s) {
  std::thread ticker;
  {
    std::lock_guard lock(s.m);
    s.stop_ticker = true;
    s.ticking = false;
    ticker = std::move(s.ticker);
  }
  s.tick_cv.notify_all();
  if (ticker.joinable()) ticker.join();
}

void stop_ticker(BarState& s) {
  std::lock_guard lock(s.ticker_m);
  stop_ticker_locked(s);
}

}  // namespace

void redirect_bar_output(std::ostream* out, int width, bool plain) {
  Redirect& r = redirect();
  std::lock_guard lock(r.m);
  r.out = out;
  r.width = width;
  r.plain = plain;
}

ProgressBar::ProgressBar() : state_(std::make_shared<State>()) {}

ProgressBar::~ProgressBar() {
  stop_ticker(*state_);
  // A standalone bar dropped unfinished stays as it is, but the next output starts below it.
  std::lock_guard lock(state_->m);
  if (!state_->in_group && state_->line_open) {
    write_frame(state_->output, "\n");
    state_->line_open = false;
  }
}

Bar make_progress_bar(std::uint64_t len, std::string_view prefix, std::string_view tmpl) {
  Bar bar(new ProgressBar());
  ProgressBar::State& s = *bar->state_;
  s.output = current_output();
  s.len = len;
  s.prefix = std::string(prefix);
  s.tmpl = std::string(tmpl);
  s.restart_estimate(Clock::now());
  return bar;
}

void ProgressBar::inc(std::uint64_t delta) {
  {
    std::lock_guard lock(state_->m);
    state_->pos += delta;
    state_->sample(Clock::now());
  }
  redraw_after_change(*state_, true);
}

void ProgressBar::set_position(std::uint64_t pos) {
  {
    std::lock_guard lock(state_->m);
    state_->pos = pos;
    state_->sample(Clock::now());
  }
  redraw_after_change(*state_, true);
}

void ProgressBar::set_length(std::uint64_t len) {
  {
    std::lock_guard lock(state_->m);
    state_->len = len;
    state_->length_unknown = false;
  }
  redraw_after_change(*state_, false);
}

void ProgressBar::set_length_unknown() {
  {
    std::lock_guard lock(state_->m);
    state_->len = 0;
    state_->length_unknown = true;
  }
  redraw_after_change(*state_, false);
}

std::uint64_t ProgressBar::position() const {
  std::lock_guard lock(state_->m);
  return state_->pos;
}

std::uint64_t ProgressBar::length() const {
  std::lock_guard lock(state_->m);
  return state_->len;
}

void ProgressBar::reset_eta() {
  std::lock_guard lock(state_->m);
  state_->restart_estimate(Clock::now());
}

void ProgressBar::enable_steady_tick(std::chrono::milliseconds interval) {
  State& s = *state_;
  std::lock_guard ticker_lock(s.ticker_m);
  stop_ticker_locked(s);
  std::lock_guard lock(s.m);
  // Nothing to redraw when nothing is drawn, or only the final line.
  if (!s.output.draw || s.output.plain || s.finished || interval.count() <= 0) return;
  s.stop_ticker = false;
  s.ticking = true;
  // The ticker is always joined before the state goes (finish or the destructor).
  s.ticker = std::thread([&s, interval] { tick_loop(s, interval); });
}

void finish_bar(const Bar& bar) {
  bar->finish();
  std::fputs("\n", stderr);
}

namespace {
std::atomic<bool> lines_to_stderr{false};
}  // namespace

void print_lines_to_stderr(bool on) { lines_to_stderr = on; }

void print_line(std::string_view line) {
  std::FILE* out = lines_to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void ProgressBar::finish() {
  {
    std::lock_guard lock(state_->m);
    if (state_->finished) return;
    auto now = Clock::now();
    // After Ctrl-C the bar stays where the work stopped. A bar that never learnt its length ends
    // at what arrived.
    if (platform::interrupt_requested()) {
      state_->stopped = true;
    } else if (state_->length_unknown) {
      state_->len = state_->pos;
    } else {
      state_->pos = state_->len;
    }
    double elapsed = std::chrono::duration<double>(now - state_->eta_start).count();
    state_->final_rate = elapsed > 0 && state_->pos > state_->eta_start_pos
                             ? static_cast<double>(state_->pos - state_->eta_start_pos) / elapsed
                             : 0;
    state_->finished = true;
  }
  stop_ticker(*state_);
  redraw(*state_, true, false);
}

bool ProgressBar::is_finished() const {
  std::lock_guard lock(state_->m);
  return state_->finished;
}

void ProgressBar::suspend(const std::function<void()>& action) {
  State& s = *state_;
  std::shared_ptr<GroupState> group;
  bool in_group = false;
  {
    std::lock_guard lock(s.m);
    in_group = s.in_group;
    if (in_group) group = s.group.lock();
  }
  if (group) {
    std::lock_guard group_lock(group->m);
    {
      std::lock_guard lock(s.m);
      if (group->output.draw && group->lines_on_screen > 0) {
        write_frame(group->output,
                    fmt::format("\x1b[{}A\r{}", group->lines_on_screen, kEraseToScreenEnd));
        group->lines_on_screen = 0;
      }
      action();
    }
    // The bar's lock goes before the redraw, which takes each bar's lock in turn; holding the
    // group's lock keeps every other redraw out until the group is on the screen again.
    draw_group_locked(*group, true, nullptr);
    return;
  }
  std::lock_guard lock(s.m);
  if (in_group) {
    // The group is gone; there is nothing left to erase or redraw.
    action();
    return;
  }
  if (s.output.draw && s.line_open) {
    write_frame(s.output, fmt::format("\r{}", kEraseToLineEnd));
    s.line_open = false;
  }
  action();
  if (!s.finished) draw_single_locked(s, true, false);
}

void ProgressBar::println(std::string_view line) {
  const Output& out = state_->output;
  suspend([&] {
    std::string text(line);
    text += '\n';
    write_frame(out, text);
  });
}

BarGroup::BarGroup() : state_(std::make_shared<State>()) { state_->output = current_output(); }

BarGroup::~BarGroup() = default;

std::shared_ptr<BarGroup> BarGroup::create() { return std::shared_ptr<BarGroup>(new BarGroup()); }

Bar BarGroup::add(Bar bar) {
  if (!bar) return bar;
  std::lock_guard group_lock(state_->m);
  {
    std::lock_guard lock(bar->state_->m);
    bar->state_->in_group = true;
    bar->state_->group = state_;
    // A line the bar drew on its own is left behind; from now on the group draws it.
    if (bar->state_->line_open) write_frame(bar->state_->output, "\n");
    bar->state_->line_open = false;
  }
  state_->bars.push_back(bar->state_);
  return bar;
}

Result<bool> yes_no(char default_answer, std::istream& in, std::ostream& out) {
  std::string prompt = "continue?";
  if (default_answer == 'y') {
    prompt += " [Y/n] ";
  } else if (default_answer == 'n') {
    prompt += " [y/N] ";
  } else {
    prompt += " [y/n] ";
  }
  for (;;) {
    out << prompt;
    out.flush();
    if (!out) return fail("Failed to flush standard output");
    std::string line;
    std::getline(in, line);
    bool at_end = false;
    if (in.bad() || (in.fail() && !in.eof())) return fail("Failed to read line");
    if (in.fail()) at_end = true;  // nothing read before the end of input
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto first = std::find_if_not(line.begin(), line.end(), is_space);
    auto last = std::find_if_not(line.rbegin(), line.rend(), is_space).base();
    std::string answer = first < last ? std::string(first, last) : std::string();
    for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    if (answer.empty()) {
      if (default_answer == 'y') return true;
      if (default_answer == 'n') return false;
      // Asking again at the end of input would never end.
      if (at_end) {
        Error err = make_error("Failed to read line");
        err.causes.push_back("end of input and no default answer");
        return std::unexpected(std::move(err));
      }
      continue;
    }
    out << "Invalid input. Please enter 'y' or 'n'.\n";
  }
}

Result<bool> yes_no(char default_answer) { return yes_no(default_answer, std::cin, std::cout); }

}  // namespace zelkor
