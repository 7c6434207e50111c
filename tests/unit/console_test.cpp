/*
 * Pins the exact text the console code reads and writes: the yes/no prompt, byte counts, bar
 * lines, the splitting of a frame into console steps, and live bars. Prompt, formatting and
 * rendering tests compare the strings that plain calls give back. Most live bar tests create a
 * CapturedBars first, which sends the shared bar output to a string, then drive bars made by
 * make_progress_bar and compare what was drawn. The capture has to outlive its bars, because
 * dropping an unfinished bar can still write. Exact comparisons avoid timing by using no ticker or
 * one with an hour's period.
 */
#include "console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelkor {
namespace {

// expected_output is everything written during the call, so a repeated prompt or error message
// shows up as a difference.
struct YesNoCase {
  char default_answer;
  std::string input;
  bool expected;
  std::string expected_output;
};

TEST(YesNo, AnswersFromScriptedInput) {
  const std::string y = "continue? [Y/n] ";
  const std::string n = "continue? [y/N] ";
  const std::string none = "continue? [y/n] ";
  const std::string invalid = "Invalid input. Please enter 'y' or 'n'.\n";
  // Answers are trimmed and compared without regard to case, and an empty line takes the default.
  // With "yess\nya\n\n" the first two lines are rejected, so the prompt appears three times, and
  // the empty third line gives the default, true. With default 'x' an empty line just asks again,
  // without the error message.
  const YesNoCase cases[] = {
      {'y', "\n", true, y},
      {'y', "Y\n", true, y},
      {'y', "  yes  \n", true, y},
      {'y', "YES\n", true, y},
      {'y', "\tyes\r\n", true, y},
      {'y', "n\n", false, y},
      {'y', "No\n", false, y},
      {'y', "maybe\nn\n", false, y + invalid + y},
      {'y', "yess\nya\n\n", true, y + invalid + y + invalid + y},
      {'n', "\n", false, n},
      {'n', "y\n", true, n},
      {'n', "whatever\n", false, n + invalid + n},  // then end of input: the default
      {'y', "", true, y},
      {'n', "", false, n},
      {'y', "no", false, y},  // last line without a line break
      {'x', "\n\nyes\n", true, none + none + none},
      {'x', "nope\nno\n", false, none + invalid + none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.default_answer) + " input '" + c.input + "'");
    std::istringstream in(c.input);
    std::ostringstream out;
    auto answer = yes_no(c.default_answer, in, out);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, c.expected);
    EXPECT_EQ(out.str(), c.expected_output);
  }
}

// '?' is no usable default, so the empty line leads to a second prompt, and the end of input met
// there has nothing to fall back on.
TEST(YesNo, EndOfInputWithoutDefaultIsAnError) {
  std::istringstream in("\n");
  std::ostringstream out;
  auto answer = yes_no('?', in, out);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Failed to read line");
  EXPECT_EQ(out.str(), "continue? [y/n] continue? [y/n] ");
}

// A broken stream is an error even with a default to hand, unlike a plain end of input, which
// takes the default.
TEST(YesNo, BrokenStreams) {
  {
    std::istringstream in("y\n");
    in.setstate(std::ios::badbit);
    std::ostringstream out;
    auto answer = yes_no('y', in, out);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "Failed to read line");
  }
  {
    std::istringstream in("y\n");
    std::ostringstream out;
    // The input holds a good answer here, but a prompt that could not be written makes the call
    // fail.
    out.setstate(std::ios::badbit);
    EXPECT_FALSE(yes_no('y', in, out).has_value());
  }
}

TEST(FormatBytes, Units) {
  // Plain bytes are cut to a whole number, so 1023.9 gives 1023, while larger units are rounded to
  // two decimals: 10250 / 1024 is 10.0098, shown as 10.01. The largest 64-bit count becomes 2^64
  // as a double, which is exactly 16 EiB. Negative counts show as 0 B.
  const std::pair<double, std::string> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1023.9, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10 * 1024 + 10, "10.01 KiB"},
      {1048575, "1.00 MiB"},  // would round to 1024.00 KiB
      {1048576, "1.00 MiB"},
      {2.5 * 1024 * 1024 * 1024, "2.50 GiB"},
      {1099511627776.0, "1.00 TiB"},
      {18446744073709551615.0, "16.00 EiB"},
      {-5, "0 B"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(format_bytes(bytes), expected);
  }
}

struct RenderCase {
  BarView view;
  std::string_view tmpl;
  int width;
  std::string expected;
};

TEST(RenderBar, Lines) {
  // The views are built by copying and changing a few fields, so a change to half also reaches
  // done, over and nearly, and a change to download reaches listing and unknown.
  BarView fresh;
  fresh.prefix = "foo";
  BarView half = fresh;
  half.pos = 5;
  half.len = 10;
  half.spinner_step = 1;
  BarView done = half;
  done.pos = 10;
  done.finished = true;
  BarView over = half;
  over.pos = 15;
  BarView nearly = half;
  nearly.pos = 9;
  // The spinner has four signs, so step 6 wraps to 6 mod 4 = 2, the third sign, "-".
  nearly.spinner_step = 6;
  BarView download;
  download.prefix = "pkg-1.0-1.zelkor.zip";
  download.pos = 1536;
  download.len = 3 * 1024 * 1024;
  download.spinner_step = 3;
  download.bytes_per_sec = 2048;
  download.eta_seconds = 125;
  BarView listing = download;
  listing.prefix = "http://example.org/repo";
  listing.pos = 100;
  // A zero length alone still prints as a total, "100 B/0 B". Setting length_unknown, as the next
  // view does, is what removes the total.
  listing.len = 0;
  listing.bytes_per_sec = 512.4;
  BarView unknown = listing;
  unknown.pos = 3 * 1024 * 1024;
  unknown.length_unknown = true;
  BarView wide_prefix;
  wide_prefix.prefix = "пакет-ñandú-日本語";
  // The prefix has 15 code points but more bytes. With "| ", " [" and "] 1/2" the line needs 24
  // places, so width 24 leaves no cell for the bar and width 26 leaves two.
  wide_prefix.pos = 1;
  wide_prefix.len = 2;

  // The bar gets the columns the other text leaves, and a partly filled one adds a head cell after
  // the filled ones. For half at width 40 the text takes 22 columns, leaving 18 cells: 5/10 of 18
  // is 9, plus the head makes 10 signs. For nearly at width 30 there are 10 cells, and 9 plus the
  // head fills them all.
  const RenderCase cases[] = {
      // Length 0: an empty bar and 0 as length.
      {fresh, kInstallTemplate, 40, "| foo: install [-------------------] 0/0"},
      {half, kInstallTemplate, 40, "/ foo: install [##########--------] 5/10"},
      {nearly, kCheckTemplate, 30,
       "- foo: check [##########] 9/10"},  // the head fills the last cell
      {nearly, kCheckTemplate, 40, "- foo: check [###################-] 9/10"},
      {done, kRemoveTemplate, 40, "  foo: remove [##################] 10/10"},
      {over, kVerifyTemplate, 20, "/ foo [######] 15/10"},
      // Finished with length 0 counts as done.
      {BarView{0, 0, "x", true, 0, 0, 0, false}, kVerifyTemplate, 14, "  x [####] 0/0"},
      {download, kDownloadTemplate, 50, "\\ pkg-1.0-1.zelkor.zip [] 1.50 KiB/3.00 MiB (2.00 "},
      {download, kDownloadTemplate, 80,
       "\\ pkg-1.0-1.zelkor.zip [#-------------------] 1.50 KiB/3.00 MiB (2.00 KiB/s, 2m)"},
      {listing, kListingTemplate, 70,
       "\\ http://example.org/repo [----------------------] 100 B/0 B (512 B/s)"},
      // Without Content-Length: what arrived and the rate, no total and no estimate.
      {unknown, kListingTemplate, 60,
       "\\ http://example.org/repo [-------------] 3.00 MiB (512 B/s)"},
      {unknown, kDownloadTemplate, 60,
       "\\ http://example.org/repo [-------------] 3.00 MiB (512 B/s)"},
      // Too narrow: the bar disappears and the line is cut.
      {half, kUpdateTemplate, 12, "/ foo: updat"},
      // Cut by code points, never inside a multi-byte character.
      {wide_prefix, kVerifyTemplate, 12, "| пакет-ñand"},
      {wide_prefix, kVerifyTemplate, 24, "| пакет-ñandú-日本語 [] 1/2"},
      {wide_prefix, kVerifyTemplate, 26, "| пакет-ñandú-日本語 [##] 1/2"},
      {half, kCleanupTemplate, 0, ""},
      // Unknown names and unclosed braces stay as text.
      {half, "{spinner} {what} {pos", 20, "/ {what} {pos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " width " + std::to_string(c.width));
    EXPECT_EQ(render_bar(c.view, c.tmpl, c.width), c.expected);
  }
}

TEST(SplitFrame, StepsOfTheBarsSequences) {
  // Besides the sequences bars use, this holds a cursor move without a number, which counts as 1,
  // a colour sequence, which is dropped up to its final "m", and ESC ], of which just those two
  // characters are dropped, so the x after it stays.
  const std::string frame = "\x1b[3A\r| a [#-] 1/2\x1b[K\n\x1b[J\x1b[A\x1b[31mred\x1b]x\xc3\xa9";
  const auto steps = split_frame(frame);
  std::string shown;
  // Turning the steps into one string lets a single comparison check kinds, counts, text and
  // order.
  for (const ConsoleStep& step : steps) {
    switch (step.kind) {
      case ConsoleStep::write:
        shown += "<" + std::string(step.text) + ">";
        break;
      case ConsoleStep::carriage_return:
        shown += "CR ";
        break;
      case ConsoleStep::line_feed:
        shown += "LF ";
        break;
      case ConsoleStep::cursor_up:
        shown += "UP" + std::to_string(step.count) + " ";
        break;
      case ConsoleStep::erase_line:
        shown += "EL ";
        break;
      case ConsoleStep::erase_below:
        shown += "ED ";
        break;
    }
  }
  // Unknown sequences (colour, ESC ]) are dropped; text keeps its UTF-8 bytes.
  EXPECT_EQ(shown, "UP3 CR <| a [#-] 1/2>EL LF ED UP1 <red><x\xc3\xa9>");
  EXPECT_TRUE(split_frame("").empty());
  // An ESC with nothing after it yields no step, not even a text step.
  EXPECT_EQ(split_frame("\x1b").size(), 0u);
}

TEST(RenderBar, EtaForms) {
  // Just the largest fitting unit is shown, cut and not rounded: 150 seconds is 2.5 minutes and
  // gives "2m".
  const std::pair<double, std::string> cases[] = {
      {0, "0s"}, {3.2, "3s"}, {59, "59s"}, {150, "2m"}, {3600, "1h"}, {2 * 86400 + 5, "2d"},
  };
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(seconds);
    BarView view;
    view.eta_seconds = seconds;
    EXPECT_EQ(render_bar(view, "{eta}", 20), expected);
  }
}

// Sends bar drawing to a string for one test, as if to a terminal of `width` columns.
class CapturedBars {
 public:
  explicit CapturedBars(int width, bool plain = false) { redirect_bar_output(&out_, width, plain); }
  // This body runs before out_ is destroyed, so the shared output stops pointing at the string
  // stream while it still exists.
  ~CapturedBars() { redirect_bar_output(nullptr, 0); }
  // A string stream has no locking of its own, so read it when no ticker or worker can be drawing.
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moving on by one character also counts overlapping matches: "aa" is found twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ProgressBar, SingleBarOnTerminal) {
  // Live bars leave the last column free, so width 31 gives lines of 30 characters: 21 of text and
  // 9 cells.
  CapturedBars captured(31);
  {
    Bar bar = make_progress_bar(4, "foo", kInstallTemplate);
    bar->inc();
    // Printing erases the bar line, writes the note on a line of its own and draws the bar again
    // with the same spinner sign.
    bar->println("a note");
    EXPECT_EQ(bar->position(), 1u);
    bar->set_length(8);
    // Finishing moves the position from 1 to the length, and this is the first frame to show the
    // new length of 8.
    bar->finish();
    EXPECT_TRUE(bar->is_finished());
    EXPECT_EQ(bar->position(), 8u);
    bar->inc();  // after the final line nothing is drawn
  }
  EXPECT_EQ(captured.text(),
            "\r/ foo: install [###------] 1/4\x1b[K"
            "\r\x1b[K"
            "a note\n"
            "\r/ foo: install [###------] 1/4\x1b[K"
            "\r  foo: install [#########] 8/8\x1b[K\n");
}

// Dropping the bar adds the line break, so later output starts on a fresh line, but the line still
// says 1/2. The inner scope makes the drop happen before the text is read.
TEST(ProgressBar, UnfinishedBarEndsItsLineWhenDropped) {
  CapturedBars captured(20);
  {
    Bar bar = make_progress_bar(2, "x", kVerifyTemplate);
    bar->inc();
  }
  EXPECT_EQ(captured.text(), "\r/ x [#####----] 1/2\x1b[K\n");
}

TEST(ProgressBar, GroupPrintsAboveItsLines) {
  CapturedBars captured(25);
  auto group = BarGroup::create();
  Bar a = group->add(make_progress_bar(2, "a", kVerifyTemplate));
  Bar b = group->add(make_progress_bar(0, "b", kVerifyTemplate));
  // Adding bars draws nothing; this call brings the first frame, which shows both bars. Group
  // lines end in a line break and leave the cursor below the group, so the note moves up 2 lines,
  // erases downwards, and both bars are then drawn again beneath it.
  a->finish();
  b->println("note");
  EXPECT_EQ(captured.text(),
            "\r  a [##############] 2/2\x1b[K\n"
            "\r| b [--------------] 0/0\x1b[K\n"
            "\x1b[2A\r\x1b[J"
            "note\n"
            "\r  a [##############] 2/2\x1b[K\n"
            "\r| b [--------------] 0/0\x1b[K\n");
}

TEST(ProgressBar, NothingDrawnWhenStderrIsNotATerminal) {
  // No CapturedBars here, as it would stand in for a terminal. The captured stderr is not one, so
  // the bars stay silent while notes still go out and positions are still counted.
  testing::internal::CaptureStderr();
  {
    auto group = BarGroup::create();
    Bar grouped = group->add(make_progress_bar(10, "grouped", kDownloadTemplate));
    Bar single = make_progress_bar(10, "single", kInstallTemplate);
    grouped->enable_steady_tick(std::chrono::milliseconds(1));
    for (int i = 0; i < 5; ++i) {
      grouped->inc(2);
      single->inc();
    }
    grouped->println("printed while grouped");
    single->println("printed while single");
    EXPECT_EQ(grouped->position(), 10u);
    EXPECT_EQ(single->position(), 5u);
    grouped->finish();
    single->finish();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "printed while grouped\nprinted while single\n");
}

TEST(ProgressBar, SteadyTickStopsOnFinishAndOnDestruction) {
  CapturedBars captured(30);
  {
    Bar ticking = make_progress_bar(10, "t", kVerifyTemplate);
    ticking->enable_steady_tick(std::chrono::milliseconds(1));
    ticking->enable_steady_tick(std::chrono::milliseconds(60));  // replaces the first ticker
    // At 60 ms a tick, this leaves room for about three frames before the bar is finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticking->finish();
    // This bar goes out of scope with its ticker still running, so its destructor has to end the
    // ticker.
    Bar dropped = make_progress_bar(10, "d", kVerifyTemplate);
    dropped->enable_steady_tick(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text = captured.text();
  // The final line contains "t [" as well, so 2 asks for just one tick, which leaves slack on a
  // slow machine.
  EXPECT_GE(count(text, "t ["), 2u) << text;  // ticks redraw a bar nobody advances
  // Two spaces in place of the spinner mark the finished line. A second one would mean that a tick
  // drew after finish.
  EXPECT_EQ(count(text, "  t ["), 1u) << text;
}

// Once a bar ticks, advancing it draws nothing: only the ticker, finish and suspend do.
TEST(ProgressBar, TickingBarIsDrawnOnlyByItsTicker) {
  CapturedBars captured(40);
  Bar bar = make_progress_bar(1000, "t", kVerifyTemplate);
  bar->enable_steady_tick(std::chrono::hours(1));  // a tick that never comes during the test
  for (int i = 0; i < 500; ++i) bar->inc();
  bar->set_length(2000);
  // Replaces the 500 steps counted so far; the frame below shows 700.
  bar->set_position(700);
  EXPECT_EQ(captured.text(), "");
  // Printing forces a frame out. Nothing was on the line before, so no erase precedes the note,
  // and the spinner is still on its first sign because inc does not turn it on a ticking bar.
  bar->println("note");
  EXPECT_EQ(captured.text(), "note\n\r| t [#########---------------] 700/2000\x1b[K");
  bar->finish();
  EXPECT_EQ(captured.text(),
            "note\n\r| t [#########---------------] 700/2000\x1b[K"
            "\r  t [#######################] 2000/2000\x1b[K\n");
}

TEST(ProgressBar, BarWithoutLengthEndsAtWhatArrived) {
  CapturedBars captured(50);
  Bar bar = make_progress_bar(0, "page", kListingTemplate);
  bar->enable_steady_tick(std::chrono::hours(1));
  bar->set_length_unknown();
  bar->inc(3000);
  // Forces a frame, as the hourly tick will not come. 3000 / 1024 gives 2.93 KiB, and the searches
  // stop at "(" because the rate after it depends on timing.
  bar->println("n");
  EXPECT_NE(captured.text().find("] 2.93 KiB ("), std::string::npos) << captured.text();
  // Finishing takes the 3000 bytes that arrived as the length, so the total appears for the first
  // time.
  bar->finish();
  EXPECT_EQ(bar->length(), 3000u);
  EXPECT_NE(captured.text().find("] 2.93 KiB/2.93 KiB ("), std::string::npos) << captured.text();
}

// Workers advance their own bars of one group and print notes; every note comes out whole, on
// a line of its own, and every bar ends finished.
TEST(ProgressBar, GroupDrivenFromSeveralThreads) {
  CapturedBars captured(60);
  constexpr int kThreads = 4;
  constexpr int kSteps = 300;
  auto group = BarGroup::create();
  std::vector<Bar> bars;
  // The vector is filled before any thread starts, since the workers keep references to its
  // elements and a later push_back could move them.
  for (int t = 0; t < kThreads; ++t) {
    bars.push_back(
        group->add(make_progress_bar(kSteps, "worker-" + std::to_string(t), kDownloadTemplate)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      Bar& bar = bars[t];
      bar->enable_steady_tick(std::chrono::milliseconds(2));
      for (int i = 0; i < kSteps; ++i) {
        bar->inc();
        // Notes fall on steps 0, 50, 100, 150, 200 and 250, which makes 24 over the four workers,
        // printed while other bars may be drawing.
        if (i % 50 == 0) bar->println("note " + std::to_string(t) + "/" + std::to_string(i));
        if (i % 100 == 0) bar->reset_eta();
      }
      bar->finish();
    });
  }
  for (auto& thread : threads) thread.join();
  std::string text = captured.text();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(bars[t]->is_finished());
    for (int i = 0; i < kSteps; i += 50) {
      // Whole, once, and at the start of a line: after the erased group, or after a line the
      // group ended (before anything was drawn, a note has nothing to erase).
      const std::string note = "note " + std::to_string(t) + "/" + std::to_string(i) + "\n";
      // The line break at the end of the note belongs to the search, so a note with other output
      // run into it is not counted.
      EXPECT_EQ(count(text, note), 1u) << note;
      const std::size_t at = text.find(note);
      ASSERT_NE(at, std::string::npos);
      EXPECT_TRUE(at == 0 || text[at - 1] == '\n' || text.substr(at - 3, 3) == "\x1b[J")
          << note;
    }
  }
  // The last frame shows every bar finished, in the order they were added.
  auto last_frame = text.substr(text.rfind("\r  worker-0"));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(last_frame.find("  worker-" + std::to_string(t) + " [#"), std::string::npos);
  }
}

TEST(PlainTerminal, FromTermAndNoColor) {
  // A null pointer stands for an unset variable. The terminal name has to be exactly "dumb", so
  // "dumber" does not match, and an empty no_color value counts as unset.
  const struct {
    const char* term;
    const char* no_color;
    bool plain;
  } cases[] = {
      {"dumb", nullptr, true}, {"xterm", nullptr, false}, {nullptr, nullptr, false},
      {"xterm", "1", true},    {"xterm", "", false},      {"dumber", nullptr, false},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, hence the replacement text.
    SCOPED_TRACE(std::string(c.term ? c.term : "(unset)") + " / " +
                 (c.no_color ? c.no_color : "(unset)"));
    EXPECT_EQ(is_plain_terminal(c.term, c.no_color), c.plain);
  }
}

// A plain terminal gets each bar once, as its final line, and the notes printed between: no
// carriage return, no escape sequence, nothing of a bar that never finished.
TEST(PlainTerminal, BarsAreFinalLinesOnly) {
  CapturedBars captured(31, true);
  {
    Bar single = make_progress_bar(4, "foo", kInstallTemplate);
    single->enable_steady_tick(std::chrono::milliseconds(1));
    single->inc();
    single->println("a note");
    single->finish();
    // A second finish adds no second line.
    single->finish();
    auto group = BarGroup::create();
    Bar a = group->add(make_progress_bar(2, "a", kCheckTemplate));
    Bar b = group->add(make_progress_bar(2, "b", kCheckTemplate));
    // Dropped unfinished, this bar leaves nothing behind, whereas on a full terminal a drawn bar
    // would end its line.
    Bar never = group->add(make_progress_bar(2, "never", kCheckTemplate));
    a->inc();
    // Lines appear in the order the bars finish, not the order they were added, so b comes before
    // a, and nothing is drawn again after the note.
    b->finish();
    a->println("between");
    a->finish();
    never->inc();
  }
  EXPECT_EQ(captured.text(),
            "a note\n"
            "  foo: install [#########] 4/4\n"
            "  b: check [#############] 2/2\n"
            "between\n"
            "  a: check [#############] 2/2\n");
}

// A bar stopped by an interrupt shows where it was; its spinner stops as a finished one's does.
TEST(RenderBar, StoppedBarShowsWhereItWas) {
  BarView view;
  view.pos = 1;
  view.len = 4;
  view.finished = true;
  // With stopped set the bar keeps its real share: 8 cells at 1/4 give 2 plus the head. Without it
  // a finished bar is filled whatever its position, as the second check shows with 1/4.
  view.stopped = true;
  EXPECT_EQ(render_bar(view, "{spinner} [{wide_bar}] {pos}/{len}", 16), "  [###-----] 1/4");
  view.stopped = false;
  EXPECT_EQ(render_bar(view, "{spinner} [{wide_bar}] {pos}/{len}", 16), "  [########] 1/4");
  // A directory repository's bar counts files.
  view.pos = 3;
  view.len = 3;
  view.prefix = "repo";
  EXPECT_EQ(render_bar(view, kDirectoryListingTemplate, 24), "  repo [#######] 3 files");
}

}  // namespace
}  // namespace zelkor
