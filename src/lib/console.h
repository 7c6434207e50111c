#pragma once

// Console services shared by the operations: the yes/no question, progress bars drawn on
// standard error, bar groups and printing while bars are shown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace zelkor {

// The templates the operations pass to make_progress_bar.
inline constexpr std::string_view kListingTemplate =
    "{spinner} {prefix} [{wide_bar}] {bytes}/{total_bytes} ({bytes_per_sec})";
inline constexpr std::string_view kDownloadTemplate =
    "{spinner} {prefix} [{wide_bar}] {bytes}/{total_bytes} ({bytes_per_sec}, {eta})";
inline constexpr std::string_view kCheckTemplate =
    "{spinner} {prefix}: check [{wide_bar}] {pos}/{len}";
inline constexpr std::string_view kUnzipTemplate =
    "{spinner} {prefix}: unzip [{wide_bar}] {pos}/{len}";
inline constexpr std::string_view kInstallTemplate =
    "{spinner} {prefix}: install [{wide_bar}] {pos}/{len}";
inline constexpr std::string_view kUpdateTemplate =
    "{spinner} {prefix}: update [{wide_bar}] {pos}/{len}";
inline constexpr std::string_view kCleanupTemplate =
    "{spinner} {prefix}: cleanup [{wide_bar}] {pos}/{len}";
inline constexpr std::string_view kRemoveTemplate =
    "{spinner} {prefix}: remove [{wide_bar}] {pos}/{len}";
inline constexpr std::string_view kVerifyTemplate = "{spinner} {prefix} [{wide_bar}] {pos}/{len}";
/// A directory repository: the package files found so far.
inline constexpr std::string_view kDirectoryListingTemplate =
    "{spinner} {prefix} [{wide_bar}] {pos} files";

/// What one bar line shows; `render_bar` turns it into text.
struct BarView {
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
  std::string_view prefix;
  bool finished = false;
  unsigned spinner_step = 0;  // index into the spinner characters
  double bytes_per_sec = 0;   // current rate
  double eta_seconds = 0;     // estimated time still needed
  /// The length is not known (a transfer without Content-Length): the line shows the bytes
  /// received and the rate, without "/{total_bytes}" and ", {eta}".
  bool length_unknown = false;
  /// Finished by an interrupt: the bar shows where it stopped, not full.
  bool stopped = false;
};

/// Renders one bar line (no line break) for a terminal `width` columns wide. Pure.
std::string render_bar(const BarView& view, std::string_view tmpl, int width);

/// A size in units of 1024: "512 B", "1.50 KiB", "2.00 MiB", ...
std::string format_bytes(double bytes);

class BarGroup;

/// One progress bar on standard error. Safe to drive from any thread.
class ProgressBar {
 public:
  /// Stops the ticker; an unfinished standalone bar's line is left as it is, with the cursor
  /// moved below it.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  /// Advances the position by `delta` and redraws when the last redraw is old enough.
  void inc(std::uint64_t delta = 1);
  /// Sets the position (a lower one restarts the rate estimate) and redraws as `inc` does.
  void set_position(std::uint64_t pos);
  /// Sets the length, e.g. once the size of a download is known.
  void set_length(std::uint64_t len);
  /// Says that the length will not be known (a body without Content-Length): the bar then shows
  /// what arrived and the rate. `set_length` makes it known again.
  void set_length_unknown();
  /// The current position and length.
  std::uint64_t position() const;
  std::uint64_t length() const;
  /// Restarts the rate and time estimate from the current position.
  void reset_eta();
  /// Redraws the bar every `interval` from a ticker thread until it is finished. From then on
  /// only the ticker draws the bar (and finish and suspend, which draw at once): advancing it
  /// never waits for the console, so a transfer that drives the bar is never held up by it.
  void enable_steady_tick(std::chrono::milliseconds interval);
  /// Fills the bar, shows the final spinner blank and leaves its line on the screen. After
  /// Ctrl-C the bar is not filled: it stays where it stopped.
  void finish();
  /// Whether `finish` has been called.
  bool is_finished() const;
  /// Erases the bar (or its whole group), runs `action` (which writes to standard error) with
  /// the bar's state locked, then draws the bar or group again. `action` must not use the bar.
  void suspend(const std::function<void()>& action);
  /// Prints `line` and a line break on standard error through `suspend`.
  void println(std::string_view line);

  struct State;

 private:
  friend std::shared_ptr<ProgressBar> make_progress_bar(std::uint64_t, std::string_view,
                                                        std::string_view);
  friend class BarGroup;
  ProgressBar();
  std::shared_ptr<State> state_;
};

using Bar = std::shared_ptr<ProgressBar>;

/// A new bar at position 0 of `len` (0 when not yet known), labelled `prefix`, laid out by
/// `tmpl` (one of the templates above), drawn on standard error at most 20 times a second, and
/// only when standard error is a terminal.
Bar make_progress_bar(std::uint64_t len, std::string_view prefix, std::string_view tmpl);

/// An ordered set of bars drawn together on standard error, one line per bar.
class BarGroup {
 public:
  /// A new, empty group on standard error (drawn only when it is a terminal).
  static std::shared_ptr<BarGroup> create();
  /// Leaves the group's lines on the screen; its bars draw nothing from then on.
  ~BarGroup();
  /// Adds `bar` as the group's last line; the bar then draws only through the group.
  Bar add(Bar bar);

  struct State;

 private:
  BarGroup();
  std::shared_ptr<State> state_;
};

/// Finishes `bar` and then writes the empty line that separates the finished bar from what
/// follows, on standard error.
void finish_bar(const Bar& bar);

/// Writes `line` and a line break on standard output and flushes it, so that the line comes
/// before any bar drawn after it.
void print_line(std::string_view line);

/// Sends what print_line writes to standard error instead (true) or standard output again, for
/// a command whose standard output carries one JSON document.
void print_lines_to_stderr(bool on);

/// One step of a frame drawn on a terminal, for a console without VT sequences.
struct ConsoleStep {
  enum Kind { write, carriage_return, line_feed, cursor_up, erase_line, erase_below } kind;
  std::string_view text;  // for `write`
  int count = 0;          // for `cursor_up`
};

/// The steps of a frame made of text, "\r", "\n" and the sequences the bars use (ESC [ n A,
/// ESC [ K, ESC [ J). Any other escape sequence is dropped. Pure.
std::vector<ConsoleStep> split_frame(std::string_view frame);

/// Sends the drawing and the suspended prints of bars and groups created from now on to `out`, as
/// if it were a terminal `width` columns wide (a plain one with `plain`); nullptr sends them to
/// standard error again. Tests use this to see what a terminal would be sent.
void redirect_bar_output(std::ostream* out, int width, bool plain = false);

/// Whether `term` and `no_color` (the values of TERM and NO_COLOR, nullptr when unset) describe a
/// plain terminal, one that is sent no control sequences: TERM=dumb, or NO_COLOR set and not
/// empty. On a plain terminal every bar is written once, as its final line. Pure.
bool is_plain_terminal(const char* term, const char* no_color);

/// Asks "continue?" with " [Y/n] ", " [y/N] " or " [y/n] " for `default_answer` 'y', 'n' or
/// anything else, on `out`, and reads the answer from `in`; true for yes. An empty answer (also
/// at the end of input) takes the default; at the end of input without a default the result is
/// the error "Failed to read line", as for a failing read. A failing flush of `out` is an error.
Result<bool> yes_no(char default_answer, std::istream& in, std::ostream& out);
/// The same on standard input and output.
Result<bool> yes_no(char default_answer);

}  // namespace zelkor
