#include "transaction.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "console.h"
#include "fs_helpers.h"
#include "package_fs.h"
#include "paths.h"
#include "record_log.h"
#include "work_pool.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Kind = Action::Kind;

using platform::FilePtr;

const char* op_word(Operation op) {
  switch (op) {
    case Operation::kInstall:
      return "install";
    case Operation::kUpdate:
      return "update";
    case Operation::kRemove:
      return "remove";
  }
  return "?";
}

// "install of foo-1.0-1", "update of foo-1.0-1 to foo-1.1-1", "remove of foo-1.0-1".
std::string describe(const Plan& plan) {
  std::string out = std::string(op_word(plan.op)) + " of ";
  if (plan.op == Operation::kInstall) return out + plan.new_name + "-" + plan.new_version;
  out += plan.old_name + "-" + plan.old_version;
  if (plan.op == Operation::kUpdate) out += " to " + plan.new_name + "-" + plan.new_version;
  return out;
}

// ---- the journal -----------------------------------------------------------------------------
//
// The journal is root dir + "/journal.json", present only while a package is being changed. It is
// written whole (to a temporary name, flushed to disk, then renamed into place) before the first
// change to the prefix dir, and removed once the package's record is on disk. Its lines, each one
// JSON value:
//   1. {"format":"zelkor-journal","version":1,"op":"install"|"update"|"remove",
//       "prefix":"<prefix dir>","extraction_dir":"<dir the new files come from>",
//       "old_name":"..","old_version":"..","new_name":"..","new_version":"..","actions":<count>}
//   2. {"record":<the record to store, as in the record log>}
//   3. one line per action, in order: [<kind letter>,"<relative path>","<side suffix>",<flags>]
//      with kind M (make dir), P (place), K (keep aside), D (delete), R (remove dir),
//      W (warn: missing), S (skip), and flags 1 = keep_existing, 2 = is_dir, 4 = whole,
//      8 = covered; a T (touch: the file in place gets the new file's times) line has a fifth
//      value, those times in seconds since the epoch. A journal holding T lines has version 2,
//      so that a program that does not know them refuses it plainly. In version 3 a P line may
//      have a fifth value, the extracted file's path below the extraction dir when it is not
//      the relative path, and an M line a fifth value, the times in seconds since the epoch
//      that the directory gets when no copy of it was extracted.
// Every action can be carried out again after it was done (see replay), so the journal needs no
// progress marks: a run that died is finished by running its plan again from the start.

constexpr int kJournalVersion = 1;
constexpr int kJournalVersionWithTouch = 2;
constexpr int kJournalVersionWithSources = 3;

// The workers of a parallel step claim this many actions at a time and advance the bar once per
// claim: claimed one by one, every action would have each worker contend for the counter and
// for the bar's lock.
constexpr std::size_t kClaim = 64;

// The letter that stands for each kind of action in a journal line.
constexpr std::pair<Kind, char> kKindLetters[] = {
    {Kind::kMakeDir, 'M'}, {Kind::kPlace, 'P'},   {Kind::kKeep, 'K'}, {Kind::kDelete, 'D'},
    {Kind::kRemoveDir, 'R'}, {Kind::kMissing, 'W'}, {Kind::kSkip, 'S'}, {Kind::kTouch, 'T'},
};

char kind_letter(Kind kind) {
  for (const auto& [k, letter] : kKindLetters) {
    if (k == kind) return letter;
  }
  return '?';
}

std::optional<Kind> letter_kind(char c) {
  for (const auto& [kind, letter] : kKindLetters) {
    if (letter == c) return kind;
  }
  return std::nullopt;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void put(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

struct Journal {
  Plan plan;
  std::string prefix;
  std::string extraction_dir;
};

// What a journal says, without a copy of the plan.
struct JournalRef {
  const Plan& plan;
  const std::string& prefix;
  const std::string& extraction_dir;
};

std::string journal_text(const JournalRef& j) {
  std::string text;
  {
    rapidjson::StringBuffer b;
    Writer w(b);
    w.StartObject();
    put(w, "format", "zelkor-journal");
    bool touches = false;
    bool sources = false;
    for (const Action& a : j.plan.actions) {
      touches = touches || a.kind == Kind::kTouch;
      sources = sources || !a.source.empty() || a.timed;
    }
    w.Key("version");
    w.Int(sources   ? kJournalVersionWithSources
          : touches ? kJournalVersionWithTouch
                    : kJournalVersion);
    put(w, "op", op_word(j.plan.op));
    put(w, "prefix", j.prefix);
    put(w, "extraction_dir", j.extraction_dir);
    put(w, "old_name", j.plan.old_name);
    put(w, "old_version", j.plan.old_version);
    put(w, "new_name", j.plan.new_name);
    put(w, "new_version", j.plan.new_version);
    w.Key("actions");
    w.Uint64(j.plan.actions.size());
    w.EndObject();
    text.append(b.GetString(), b.GetSize());
  }
  text += "\n{\"record\":" + record_to_json(j.plan.record) + "}\n";
  // One buffer and writer for every action line: a writer takes one value, then starts again.
  rapidjson::StringBuffer b;
  Writer w(b);
  for (const Action& a : j.plan.actions) {
    w.Reset(b);
    w.StartArray();
    const char letter = kind_letter(a.kind);
    w.String(&letter, 1);
    w.String(a.path.data(), static_cast<rapidjson::SizeType>(a.path.size()));
    w.String(a.side.data(), static_cast<rapidjson::SizeType>(a.side.size()));
    w.Int((a.keep_existing ? 1 : 0) | (a.is_dir ? 2 : 0) | (a.whole ? 4 : 0) | (a.covered ? 8 : 0));
    if (a.kind == Kind::kTouch || (a.kind == Kind::kMakeDir && a.timed)) w.Int64(a.time);
    if (a.kind == Kind::kPlace && !a.source.empty()) {
      w.String(a.source.data(), static_cast<rapidjson::SizeType>(a.source.size()));
    }
    w.EndArray();
    b.Put('\n');
  }
  text.append(b.GetString(), b.GetSize());
  return text;
}

Result<void> write_journal(const std::string& path, const JournalRef& j) {
  const std::string text = journal_text(j);
  const std::string temp = path + ".tmp";
  std::error_code ec;
  FilePtr file(platform::open_file(to_path(temp), "wb", ec));
  if (!file) return fail_call("open", {temp}, ec);
  auto give_up = [&](std::string_view call, std::error_code why, std::string_view to = {}) {
    file.reset();
    std::error_code ignored;
    fs::remove(to_path(temp), ignored);
    if (to.empty()) return fail_call(call, {temp}, why);
    return fail_call(call, {temp, to}, why);
  };
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() ||
      std::fflush(file.get()) != 0) {
    return give_up("write", last_stdio_error());
  }
  if (auto err = platform::sync_file(file.get())) return give_up("fsync", err);
  if (std::fclose(file.release()) != 0) return give_up("close", last_stdio_error());
  if (auto err = platform::replace_file(to_path(temp), to_path(path))) {
    return give_up("rename", err, path);
  }
  return {};
}

std::string member(const rapidjson::Value& v, const char* key, bool& ok) {
  const auto it = v.FindMember(key);
  if (it == v.MemberEnd() || !it->value.IsString()) {
    ok = false;
    return {};
  }
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

// Reads the journal at `path`; an error message (without the path) when it is not one this
// program wrote.
Result<Journal> parse_journal(const std::string& text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return fail("it ends in the middle of a line");
    lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  if (lines.size() < 2) return fail("it is too short");
  rapidjson::Document head;
  head.Parse(lines[0].data(), lines[0].size());
  bool ok = !head.HasParseError() && head.IsObject();
  if (ok && (member(head, "format", ok) != "zelkor-journal" || !head.HasMember("version") ||
             !head["version"].IsInt())) {
    return fail("it is not a journal of this program");
  }
  if (!ok) return fail("its first line is damaged");
  const int version = head["version"].GetInt();
  if (version != kJournalVersion && version != kJournalVersionWithTouch &&
      version != kJournalVersionWithSources) {
    return fail("it has format version " + std::to_string(head["version"].GetInt()) +
                ", which this version of the program does not know");
  }
  Journal j;
  const std::string op = member(head, "op", ok);
  if (op == "install") {
    j.plan.op = Operation::kInstall;
  } else if (op == "update") {
    j.plan.op = Operation::kUpdate;
  } else if (op == "remove") {
    j.plan.op = Operation::kRemove;
  } else {
    ok = false;
  }
  j.prefix = member(head, "prefix", ok);
  j.extraction_dir = member(head, "extraction_dir", ok);
  j.plan.old_name = member(head, "old_name", ok);
  j.plan.old_version = member(head, "old_version", ok);
  j.plan.new_name = member(head, "new_name", ok);
  j.plan.new_version = member(head, "new_version", ok);
  const auto count = head.FindMember("actions");
  if (!ok || count == head.MemberEnd() || !count->value.IsUint64() ||
      count->value.GetUint64() != lines.size() - 2) {
    return fail("its first line is damaged or it is incomplete");
  }
  rapidjson::Document rec;
  rec.Parse<rapidjson::kParseFullPrecisionFlag>(lines[1].data(), lines[1].size());
  if (rec.HasParseError() || !rec.IsObject() || !rec.HasMember("record")) {
    return fail("its record line is damaged");
  }
  {
    rapidjson::StringBuffer b;
    Writer w(b);
    rec["record"].Accept(w);
    auto record = record_from_json(std::string_view(b.GetString(), b.GetSize()));
    if (!record) return fail("its record is damaged: " + record.error().message);
    j.plan.record = std::move(*record);
  }
  j.plan.actions.reserve(lines.size() - 2);
  for (std::size_t i = 2; i < lines.size(); ++i) {
    rapidjson::Document a;
    a.Parse(lines[i].data(), lines[i].size());
    if (a.HasParseError() || !a.IsArray() || a.Size() < 4 || !a[0].IsString() ||
        a[0].GetStringLength() != 1 || !a[1].IsString() || !a[2].IsString() || !a[3].IsInt()) {
      return fail("its line " + std::to_string(i + 1) + " is damaged");
    }
    const auto kind = letter_kind(a[0].GetString()[0]);
    const bool touch = kind == Kind::kTouch;
    // The fifth value: a touch's times (always), a directory's times or a file's source.
    const bool timed = kind == Kind::kMakeDir && a.Size() == 5;
    const bool sourced = kind == Kind::kPlace && a.Size() == 5;
    const bool fifth_ok = touch || timed ? a.Size() == 5 && a[4].IsInt64()
                          : sourced      ? a[4].IsString() && a[4].GetStringLength() > 0
                                         : a.Size() == 4;
    if (!kind || (touch && version < kJournalVersionWithTouch) ||
        ((timed || sourced) && version < kJournalVersionWithSources) || !fifth_ok) {
      return fail("its line " + std::to_string(i + 1) + " is damaged");
    }
    Action action;
    action.kind = *kind;
    action.path.assign(a[1].GetString(), a[1].GetStringLength());
    action.side.assign(a[2].GetString(), a[2].GetStringLength());
    action.keep_existing = (a[3].GetInt() & 1) != 0;
    action.is_dir = (a[3].GetInt() & 2) != 0;
    action.whole = (a[3].GetInt() & 4) != 0;
    action.covered = (a[3].GetInt() & 8) != 0;
    if (touch || timed) action.time = a[4].GetInt64();
    action.timed = timed;
    if (sourced) action.source.assign(a[4].GetString(), a[4].GetStringLength());
    j.plan.actions.push_back(std::move(action));
  }
  return j;
}

Result<std::optional<std::string>> read_whole(const std::string& path) {
  std::error_code ec;
  FilePtr file(platform::open_file(to_path(path), "rb", ec));
  if (!file) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return fail_call("open", {path}, ec);
  }
  std::string text;
  if (!platform::read_rest(file.get(), text)) return fail_call("read", {path}, last_stdio_error());
  return text;
}

Result<void> remove_journal(const std::string& path) {
  std::error_code ec;
  fs::remove(to_path(path), ec);
  if (ec) return fail_call("remove", {path}, ec);
  return {};
}

// ---- the executor ----------------------------------------------------------------------------

// Runs one plan's actions. Live, it shows the bars and notes and keeps an undo log; replaying a
// journal it works quietly and makes every action safe to do a second time.
class Executor {
 public:
  Executor(const Plan& plan, std::string prefix, std::string extraction_dir, bool replay)
      : plan_(plan),
        prefix_(std::move(prefix)),
        dir_(std::move(extraction_dir)),
        replay_(replay) {}

  // Runs every action. Until the first directory removal every change can be undone, and an
  // error (or Ctrl-C) there undoes them; past it, the rest is carried out and the first error
  // is returned once all are done.
  Result<void> run() {
    if (plan_.op == Operation::kRemove) return run_remove();
    const std::size_t n = plan_.actions.size();
    std::size_t point_of_no_return = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (plan_.actions[i].kind == Kind::kRemoveDir) {
        point_of_no_return = i;
        break;
      }
    }
    std::size_t phase = 0, phase_end = 0;
    Bar bar;
    std::optional<Error> late_error;
    if (!replay_) set_aside_place_targets(point_of_no_return);
    for (std::size_t i = 0; i < n; ++i) {
      while (i == phase_end && phase < plan_.phases.size()) {
        if (bar) finish_bar(bar);
        bar.reset();
        phase_end += plan_.phases[phase].count;
        if (!replay_) bar = make_progress_bar(plan_.phases[phase].count, label(),
                                              plan_.phases[phase].bar_template);
        ++phase;
      }
      if (i == point_of_no_return) commit_deletions();
      const Action& a = plan_.actions[i];
      if (i < point_of_no_return) {
        if (!replay_ && platform::interrupt_requested()) {
          undo();
          return fail(interrupted_error());
        }
        if (a.kind == Kind::kTouch && !replay_) {
          // A run of touches (they say nothing and are independent) at once on the work pool.
          std::size_t end = i + 1;
          const std::size_t limit = std::min(phase_end, point_of_no_return);
          while (end < limit && plan_.actions[end].kind == Kind::kTouch) ++end;
          if (auto ok = touch_all(i, end, bar); !ok) {
            undo();
            return ok;
          }
          i = end - 1;
          continue;
        }
        if (a.kind == Kind::kDelete && plan_.op == Operation::kUpdate && !replay_) {
          // The old files that go (with the ones kept, which do nothing, between them) are set
          // aside at once on the work pool.
          std::size_t end = i + 1;
          const std::size_t limit = std::min(phase_end, point_of_no_return);
          while (end < limit && (plan_.actions[end].kind == Kind::kDelete ||
                                 plan_.actions[end].kind == Kind::kSkip)) {
            ++end;
          }
          if (auto ok = set_aside_all(i, end, bar); !ok) {
            undo();
            return ok;
          }
          i = end - 1;
          continue;
        }
        if (bar) bar->inc(1);
        if (auto ok = act(a, bar); !ok) {
          if (replay_) return ok;
          undo();
          return ok;
        }
      } else {
        if (bar) bar->inc(1);
        if (auto ok = act(a, bar); !ok && !late_error) late_error = std::move(ok.error());
      }
    }
    if (point_of_no_return == n) commit_deletions();
    while (phase < plan_.phases.size()) {
      // Phases without actions still show their (empty) bar.
      if (bar) finish_bar(bar);
      bar = replay_ ? Bar() : make_progress_bar(0, label(), plan_.phases[phase].bar_template);
      ++phase;
    }
    if (bar) finish_bar(bar);
    if (late_error) return fail(std::move(*late_error));
    return {};
  }

  /// Whether run() undid the actions (an error or Ctrl-C before the point of no return), and
  /// whether everything could be put back.
  bool undone() const { return undone_; }
  /// Whether run() stopped a remove at an error: what it deleted stays deleted, what it moved
  /// aside is put back, the package stays recorded, and nothing is left to finish.
  bool stopped() const { return stopped_; }
  bool undo_complete() const { return undo_complete_; }

 private:
  struct Undo {
    enum Kind { kRenamed, kCopied, kMadeDir, kTimed } kind;
    std::string from, to;  // kRenamed: `from` was renamed to `to`; kTimed: `from` had its
                           // times changed from `access_ns` and `modify_ns`; else `from` was made
    std::int64_t access_ns = 0, modify_ns = 0;
  };

  // A remove rolls forward from its first step: every file it deletes is one the package put
  // there (the check compared the sums where the backup list asks for it), so nothing is set
  // aside for an undo, and each file costs the look before the plan and one unlink. The files'
  // actions are walked in plan order on this thread, which gives the warnings and keeps the
  // changed files aside in that order; the deletions it collects then run on the work pool; the
  // directories follow, deepest first, once every file is gone. Ctrl-C does not stop a remove
  // half-way: the package is finished and recorded, then the run stops. A killed remove is
  // finished by the replay of the journal, which runs this same walk.
  Result<void> run_remove() {
    const std::size_t n = plan_.actions.size();
    Bar bar;
    std::size_t phase = 0;
    if (!replay_ && !plan_.phases.empty()) {
      bar = make_progress_bar(plan_.phases[0].count, label(), plan_.phases[0].bar_template);
      phase = 1;
    }
    const bool tracing = spdlog::should_log(spdlog::level::trace);
    std::vector<std::size_t> deletions;
    std::size_t i = 0;
    for (; i < n && plan_.actions[i].kind != Kind::kRemoveDir; ++i) {
      const Action& a = plan_.actions[i];
      if (a.kind == Kind::kDelete) {
        if (tracing) spdlog::trace("DF {}", target(a.path));
        deletions.push_back(i);
        continue;
      }
      if (bar) bar->inc(1);
      if (auto ok = act(a, bar); !ok) return stop_remove(std::move(ok.error()));
    }
    if (auto ok = delete_files(deletions, bar); !ok) return stop_remove(std::move(ok.error()));
    commit_deletions();
    for (; i < n; ++i) {
      if (bar) bar->inc(1);
      if (auto ok = act(plan_.actions[i], bar); !ok) return stop_remove(std::move(ok.error()));
    }
    for (; phase < plan_.phases.size(); ++phase) {
      // Phases without actions still show their (empty) bar.
      if (bar) finish_bar(bar);
      bar = replay_ ? Bar() : make_progress_bar(0, label(), plan_.phases[phase].bar_template);
    }
    if (bar) finish_bar(bar);
    if (!replay_ && platform::interrupt_requested()) return fail(interrupted_error());
    return {};
  }

  // An error ends a remove where it is: the deletions stay done, and the changed files moved
  // aside so far (and the older side files they replaced) go back, so that the package's record,
  // which stays, still describes them.
  Result<void> stop_remove(Error error) {
    undo();
    undone_ = false;
    stopped_ = true;
    return fail(std::move(error));
  }

  // Deletes the targets of the actions `which` on every core. After an error the workers claim
  // nothing more but finish the batch they hold, so every deletion before the failing one in
  // plan order is done and the error returned is the first in that order.
  Result<void> delete_files(const std::vector<std::size_t>& which, const Bar& bar) {
    constexpr std::size_t kBatch = 16;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::optional<std::pair<std::size_t, Error>> first_error;
    auto body = [&](unsigned) {
      std::string path;
      while (!failed.load()) {
        const std::size_t begin = next.fetch_add(kBatch);
        if (begin >= which.size()) return;
        const std::size_t end = std::min(begin + kBatch, which.size());
        std::size_t done = 0;
        for (std::size_t k = begin; k < end; ++k, ++done) {
          path.assign(prefix_).append(1, '/').append(plan_.actions[which[k]].path);
          if (auto ok = delete_file(path); !ok) {
            std::lock_guard lock(mutex);
            if (!first_error || first_error->first > k) first_error.emplace(k, std::move(ok.error()));
            failed.store(true);
            break;
          }
        }
        if (bar) bar->inc(done);
      }
    };
    WorkPool& pool = WorkPool::shared();
    const std::size_t batches = (which.size() + kBatch - 1) / kBatch;
    const unsigned extra =
        batches < 4 ? 0 : static_cast<unsigned>(std::min<std::size_t>(pool.size(), batches)) - 1;
    ZK_TRY_VOID(run_on_workers(pool, extra, body));
    if (first_error) return fail(std::move(first_error->second));
    return {};
  }

  const std::string& label() const {
    return plan_.op == Operation::kRemove ? plan_.old_name : plan_.new_name;
  }
  std::string target(const std::string& relative) const { return prefix_ + "/" + relative; }

  void note(const Bar& bar, const std::string& line) {
    spdlog::info("{}", line);
    if (bar) bar->println(line);
  }
  void warn(const Bar& bar, const std::string& log_line, const std::string& shown) {
    spdlog::warn("{}", log_line);
    if (bar) bar->println(shown);
  }

  // try_delete's rename, with the deletion itself kept for later.
  Result<void> set_aside(const std::string& path) {
    const std::string side = ZK_TRY(rename_aside(path));
    if (side.empty()) return {};
    undo_.push_back({Undo::kRenamed, path, side});
    asides_.push_back(side);
    return {};
  }

  // move_file, undoable. With `aside`, whatever was at `dst` is set aside already.
  Result<void> move(const std::string& src, const std::string& dst, bool aside = false) {
    if (!aside) ZK_TRY_VOID(set_aside(dst));
    std::error_code ec = platform::replace_file(to_path(src), to_path(dst));
    if (!ec) {
      undo_.push_back({Undo::kRenamed, src, dst});
      return {};
    }
    if (!platform::is_not_supported_error(ec)) {
      return fail_call("rename", {src, dst}, ec);
    }
    fs::copy_file(to_path(src), to_path(dst), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail_call("copy", {src, dst}, ec);
    undo_.push_back({Undo::kCopied, dst, {}});
    return set_aside(src);
  }

  // Whether an action below a `whole` directory has nothing left to do: its directory was moved
  // in whole (every such action comes after the directory's own).
  bool moved_with_dir(const Action& a) const {
    if (!a.covered || moved_.empty()) return false;
    if (!any_not_moved_) return true;
    for (std::string_view p = a.path;;) {
      const std::size_t slash = p.rfind('/');
      if (slash == std::string_view::npos) return false;
      p = p.substr(0, slash);
      if (moved_.contains(std::string(p))) return true;
    }
  }

  // For each `whole` directory: its own path and those of the directories below it, with
  // whether each holds anything (as the plan makes them), from the plan's flags.
  struct WholeDir {
    std::vector<std::pair<std::string_view, bool>> dirs;
  };
  const WholeDir& whole_dir(const std::string& path) {
    if (wholes_.empty()) {
      std::unordered_map<std::string_view, std::size_t> index;
      for (const Action& a : plan_.actions) {
        if (a.kind == Kind::kMakeDir && a.whole) {
          index.emplace(a.path, wholes_.size());
          wholes_.push_back({{{a.path, false}}});
        }
      }
      std::unordered_set<std::string_view> holding;
      for (const Action& a : plan_.actions) {
        if (!a.covered) continue;
        const std::string_view own = a.path;
        const std::size_t slash = own.rfind('/');
        if (slash != std::string_view::npos) holding.insert(own.substr(0, slash));
        if (a.kind != Kind::kMakeDir) continue;
        for (std::string_view p = own; p.rfind('/') != std::string_view::npos;) {
          p = p.substr(0, p.rfind('/'));
          if (const auto it = index.find(p); it != index.end()) {
            wholes_[it->second].dirs.emplace_back(own, false);
            break;
          }
        }
      }
      for (WholeDir& w : wholes_) {
        for (auto& [dir, holds] : w.dirs) holds = holding.contains(dir);
      }
      whole_index_ = std::move(index);
    }
    return wholes_[whole_index_.at(path)];
  }

  // Moves the extracted directory of a `whole` action to its target with one rename, giving it
  // and every directory below it what making them one by one would: both times from the
  // extracted copy (in whole seconds), and, where the directory holds anything, the time of
  // the moves into it as its modification time. False, with nothing changed, when the target is
  // there after all or the rename cannot be done (another volume): the steps one by one follow.
  Result<bool> move_whole(const Action& a) {
    const std::string source = dir_ + "/" + a.path;
    const std::string t = target(a.path);
    const WholeDir& w = whole_dir(a.path);
    auto seconds_of = [](const std::string& d) -> Result<std::int64_t> {
      std::error_code ec;
      const fs::file_time_type mtime = fs::last_write_time(to_path(d), ec);
      if (ec) return fail_call("status", {d}, ec);
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::file_clock::to_sys(mtime).time_since_epoch())
          .count();
    };
    std::vector<std::int64_t> times(w.dirs.size());
    if (!replay_ || path_exists(source)) {
      for (std::size_t k = 0; k < w.dirs.size(); ++k) {
        const std::string d = dir_ + "/" + std::string(w.dirs[k].first);
        times[k] = ZK_TRY(seconds_of(d));
        if (auto set = platform::set_file_times(to_path(d), times[k])) {
          return fail_call("set_file_times", {d}, set);
        }
      }
      if (platform::rename_no_replace(to_path(source), to_path(t))) return false;
      undo_.push_back({Undo::kRenamed, source, t});
    } else if (path_exists(t)) {
      // Replaying a run that moved the directory and died: its times were set before the move.
      for (std::size_t k = 0; k < w.dirs.size(); ++k) {
        if (w.dirs[k].second) times[k] = ZK_TRY(seconds_of(target(std::string(w.dirs[k].first))));
      }
    } else {
      // Replaying, with the extracted directory gone and nothing at the target: nothing of it
      // went there this way.
      return false;
    }
    for (std::size_t k = 0; k < w.dirs.size(); ++k) {
      if (!w.dirs[k].second) continue;
      const std::string d = target(std::string(w.dirs[k].first));
      if (auto set = platform::set_access_time_and_touch(to_path(d), times[k])) {
        return fail_call("set_file_times", {d}, set);
      }
    }
    return true;
  }

  Result<void> make_dir(const Action& a) {
    if (moved_with_dir(a)) return {};
    if (a.whole) {
      if (ZK_TRY(move_whole(a))) {
        moved_.insert(a.path);
        return {};
      }
      any_not_moved_ = true;
    }
    const std::string t = target(a.path);
    spdlog::trace("{} {}", plan_.op == Operation::kInstall ? "ID" : "UD",
                  plan_.op == Operation::kInstall ? a.path : t);
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(to_path(t), ec);
    if (ec || st.type() == fs::file_type::not_found) {
      fs::create_directory(to_path(t), ec);
      if (ec) return fail_call("create_dir", {t}, ec);
      undo_.push_back({Undo::kMadeDir, t, {}});
    } else if (!fs::is_directory(fs::status(to_path(t), ec))) {
      return fail_call("create_dir", {t},
                         std::make_error_code(std::errc::not_a_directory));
    }
    // No copy of it was extracted: the extraction dir is a new directory too.
    const std::string source = a.timed ? dir_ : dir_ + "/" + a.path;
    // Replaying after the extraction dir is gone, the attributes were already given.
    if (replay_ && !path_exists(source)) return {};
    return copy_dir_attributes(source, t,
                               a.timed ? std::optional<std::int64_t>(a.time) : std::nullopt);
  }

  Result<void> place(const Action& a, const Bar& bar) {
    if (moved_with_dir(a)) return {};
    const std::string source = dir_ + "/" + (a.source.empty() ? a.path : a.source);
    const std::string t = target(a.path);
    // Moved already (a replay): nothing is left to do for this file.
    if (replay_ && !path_exists(source)) return {};
    if (a.keep_existing && path_exists(t)) {
      const std::string saving = "saving untracked " + t + " as " + t + ".zelkor_save";
      note(bar, saving);
      ZK_TRY_VOID(move(t, t + ".zelkor_save"));
    }
    const std::string destination = t + a.side;
    if (!a.side.empty()) {
      note(bar, "sum for file " + t + " changed, installing new version as " + destination);
    }
    spdlog::trace("{} {}", plan_.op == Operation::kInstall ? "IF" : "UF", destination);
    const auto index = static_cast<std::size_t>(&a - plan_.actions.data());
    return move(source, destination, index < aside_.size() && aside_[index] != 0);
  }

  // Whether the place action `a` goes straight to its target, with nothing said first.
  static bool is_plain_place(const Action& a) {
    return a.kind == Kind::kPlace && a.side.empty() && !a.keep_existing && !a.covered;
  }

  // Sets aside, on the work pool, whatever is at the targets of the plain places before action
  // `end`, so that the moves one by one (which stay on this thread, in order) are single
  // renames. A target that could not be set aside is left to its move, which then meets the
  // failure itself, in plan order.
  void set_aside_place_targets(std::size_t end) {
    std::size_t places = 0;
    for (std::size_t i = 0; i < end; ++i) places += is_plain_place(plan_.actions[i]) ? 1 : 0;
    if (places < 256) return;
    aside_.assign(end, 0);
    (void)set_aside_all(0, end, Bar(), is_plain_place, &aside_);
  }

  // The target holds the new file's bytes already: it gets the times a new copy would have.
  // Returns how to put its times back (nothing, replaying a file that went since). Safe to call
  // from any thread.
  Result<std::optional<Undo>> touch_file(const Action& a) const {
    const std::string t = target(a.path);
    const fs::path path = to_path(t);
    const auto facts = platform::file_facts(path);
    if (!facts || facts->kind != platform::FileFacts::Kind::kRegular) {
      if (replay_) return std::nullopt;
      return fail("set_file_times(" + t + "): the file is gone or no longer a file");
    }
    if (std::error_code ec = platform::set_file_times(path, a.time)) {
      return fail_call("set_file_times", {t}, ec);
    }
    return Undo{Undo::kTimed, t, {}, facts->access_ns, facts->modify_ns};
  }

  // The directory of a touched file gets the modification time that moving a new copy into it
  // would have given it; once per directory.
  Result<void> touch_parent(const Action& a) {
    const std::string t = target(a.path);
    const std::string parent = t.substr(0, t.rfind('/'));
    if (!touched_dirs_.insert(parent).second) return {};
    const fs::path dir = to_path(parent);
    const auto facts = platform::file_facts(dir);
    if (!facts) return {};
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (std::error_code ec = platform::set_file_times_ns(dir, facts->access_ns, now)) {
      return fail_call("set_file_times", {parent}, ec);
    }
    return {};
  }

  Result<void> touch(const Action& a) {
    spdlog::trace("UF {}", target(a.path));
    auto undo = ZK_TRY(touch_file(a));
    if (!undo) return {};
    undo_.push_back(std::move(*undo));
    return touch_parent(a);
  }

  // Touches actions [begin, end) on the work pool, advancing the bar by one each (kClaim at a
  // time). Every touch that was done goes into the undo log; the first error in plan order is
  // returned.
  Result<void> touch_all(std::size_t begin, std::size_t end, const Bar& bar) {
    if (spdlog::should_log(spdlog::level::trace)) {
      for (std::size_t i = begin; i < end; ++i) {
        spdlog::trace("UF {}", target(plan_.actions[i].path));
      }
    }
    std::vector<std::optional<Result<std::optional<Undo>>>> done(end - begin);
    std::atomic<std::size_t> next{begin};
    auto body = [&](unsigned) {
      for (std::size_t from = next.fetch_add(kClaim); from < end; from = next.fetch_add(kClaim)) {
        const std::size_t to = std::min(end, from + kClaim);
        for (std::size_t i = from; i < to; ++i) done[i - begin] = touch_file(plan_.actions[i]);
        if (bar) bar->inc(to - from);
      }
    };
    WorkPool& pool = WorkPool::shared();
    const std::size_t count = end - begin;
    if (count < 64) {
      body(0);
    } else if (auto ran = run_on_workers(pool, pool.size() - 1, body); !ran) {
      return ran;
    }
    std::optional<Error> first;
    for (std::size_t i = begin; i < end; ++i) {
      auto& result = done[i - begin];
      if (!result) {
        if (!first) first = make_error("set_file_times(" + target(plan_.actions[i].path) + ")");
        continue;
      }
      if (!*result) {
        if (!first) first = std::move(result->error());
        continue;
      }
      if (**result) undo_.push_back(std::move(***result));
    }
    if (first) return fail(std::move(*first));
    for (std::size_t i = begin; i < end; ++i) ZK_TRY_VOID(touch_parent(plan_.actions[i]));
    return {};
  }

  static bool is_delete(const Action& a) { return a.kind == Kind::kDelete; }

  // Sets aside the targets of the actions among [begin, end) that `pick` selects (the targets
  // of the deletions, by default) on the work pool, advancing the bar by one per action (kClaim
  // at a time). A target with a side file of an earlier run beside it is set aside afterwards on
  // this thread, in plan order, so that what that says comes in order. Every file set aside goes
  // into the undo log; the first error in plan order is returned. With `handled`, the entry of
  // every action whose target was set aside or found absent is set to 1.
  Result<void> set_aside_all(std::size_t begin, std::size_t end, const Bar& bar,
                             bool (*pick)(const Action&) = is_delete,
                             std::vector<char>* handled = nullptr) {
    if (pick == is_delete && spdlog::should_log(spdlog::level::trace)) {
      for (std::size_t i = begin; i < end; ++i) {
        if (plan_.actions[i].kind == Kind::kDelete) {
          spdlog::trace("DF {}", target(plan_.actions[i].path));
        }
      }
    }
    // Per action: not run (a skip, or left for this thread), or the side name (empty: nothing
    // was there) or the error.
    std::vector<std::optional<Result<std::string>>> done(end - begin);
    std::atomic<std::size_t> next{begin};
    auto body = [&](unsigned) {
      for (std::size_t from = next.fetch_add(kClaim); from < end; from = next.fetch_add(kClaim)) {
        const std::size_t to = std::min(end, from + kClaim);
        for (std::size_t i = from; i < to; ++i) {
          const Action& a = plan_.actions[i];
          if (!pick(a)) continue;
          const std::string t = target(a.path);
          if (!path_exists(t + ".zelkor_delete")) done[i - begin] = rename_aside(t);
        }
        if (bar) bar->inc(to - from);
      }
    };
    WorkPool& pool = WorkPool::shared();
    if (end - begin < 256) {
      body(0);
    } else if (auto ran = run_on_workers(pool, pool.size() - 1, body); !ran) {
      // The workers may have set some files aside before the failure: those are found and put
      // back one by one, as the rest is done.
      for (std::size_t i = begin; i < end; ++i) {
        if (!done[i - begin] || !*done[i - begin]) continue;
        if (handled != nullptr) (*handled)[i] = 1;
        if ((*done[i - begin])->empty()) continue;
        const std::string t = target(plan_.actions[i].path);
        undo_.push_back({Undo::kRenamed, t, **done[i - begin]});
        asides_.push_back(undo_.back().to);
      }
      return ran;
    }
    std::optional<Error> first;
    for (std::size_t i = begin; i < end; ++i) {
      const Action& a = plan_.actions[i];
      if (!pick(a)) continue;
      auto& result = done[i - begin];
      if (!result) {
        if (!first) {
          if (auto ok = set_aside(target(a.path)); !ok) {
            first = std::move(ok.error());
          } else if (handled != nullptr) {
            (*handled)[i] = 1;
          }
        }
        continue;
      }
      if (!*result) {
        if (!first) first = std::move(result->error());
        continue;
      }
      if (handled != nullptr) (*handled)[i] = 1;
      if ((*result)->empty()) continue;
      undo_.push_back({Undo::kRenamed, target(a.path), std::move(**result)});
      asides_.push_back(undo_.back().to);
    }
    if (first) return fail(std::move(*first));
    return {};
  }

  Result<void> keep(const Action& a, const Bar& bar) {
    const std::string t = target(a.path);
    if (replay_ && !path_exists(t)) return {};
    if (plan_.op == Operation::kRemove) {
      note(bar, t + " changed, saving as " + t + a.side);
    } else {
      note(bar, "saving changed " + t + " as " + t + a.side);
    }
    return move(t, t + a.side);
  }

  Result<void> remove_dir(const Action& a) {
    const std::string t = target(a.path);
    if (!path_exists(t) || is_prefix_dir(t, prefix_)) return {};
    const bool empty = ZK_TRY(is_empty_dir(t));
    if (!empty) return {};
    spdlog::trace("DD {}", t);
    std::error_code ec;
    fs::remove(to_path(t), ec);
    if (ec) return fail_call("remove_dir", {t}, ec);
    return {};
  }

  Result<void> act(const Action& a, const Bar& bar) {
    switch (a.kind) {
      case Kind::kMakeDir:
        return make_dir(a);
      case Kind::kPlace:
        return place(a, bar);
      case Kind::kKeep:
        return keep(a, bar);
      case Kind::kDelete:
        spdlog::trace("DF {}", target(a.path));
        return set_aside(target(a.path));
      case Kind::kRemoveDir:
        return remove_dir(a);
      case Kind::kMissing: {
        const std::string t = target(a.path);
        if (replay_) return {};
        if (plan_.op == Operation::kRemove) {
          warn(bar, (a.is_dir ? "dir " : "file ") + t + " does not exist!", t + " does not exist!");
        } else if (a.is_dir) {
          warn(bar, "dir " + t + " does not exist", t + " does not exist!");
        } else {
          warn(bar, "file " + t + " does not exist", "file " + t + " does not exist!");
        }
        return {};
      }
      case Kind::kSkip:
        return {};
      case Kind::kTouch:
        return touch(a);
    }
    return {};
  }

  // The deletions set aside so far become final: from here on nothing is undone.
  void commit_deletions() {
    if (replay_) collect_leftovers();
    // The unlinks are what takes the time in a large removal or update: they run on every core.
    if (asides_.size() < 64) {
      for (const std::string& side : asides_) remove_side_file(side);
    } else {
      WorkPool& pool = WorkPool::shared();
      std::atomic<std::size_t> next{0};
      auto body = [&](unsigned) {
        for (std::size_t i = next++; i < asides_.size(); i = next++) remove_side_file(asides_[i]);
      };
      (void)run_on_workers(pool, pool.size() - 1, body);
    }
    asides_.clear();
    undo_.clear();
  }

  // A replay does not know which side names the run that died chose; every ".zelkor_delete"
  // side file of a path the plan touched is one of them or an older leftover, both to delete.
  void collect_leftovers() {
    std::unordered_set<std::string> seen;
    auto look = [&](const std::string& path) {
      std::string side = path + ".zelkor_delete";
      while (path_exists(side)) {
        if (seen.insert(side).second) asides_.push_back(side);
        side += "_delete";
      }
    };
    for (const Action& a : plan_.actions) {
      if (a.kind != Kind::kPlace && a.kind != Kind::kKeep && a.kind != Kind::kDelete) continue;
      const std::string t = target(a.path);
      look(t);
      if (!a.side.empty()) look(t + a.side);
      if (a.keep_existing) look(t + ".zelkor_save");
    }
  }

  // Puts back what the actions so far changed, newest first.
  void undo() {
    undone_ = true;
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      std::error_code ec;
      switch (it->kind) {
        case Undo::kRenamed:
          ec = platform::replace_file(to_path(it->to), to_path(it->from));
          break;
        case Undo::kCopied:
        case Undo::kMadeDir:
          fs::remove(to_path(it->from), ec);
          break;
        case Undo::kTimed:
          ec = platform::set_file_times_ns(to_path(it->from), it->access_ns, it->modify_ns);
          break;
      }
      if (ec) {
        undo_complete_ = false;
        spdlog::warn("undo: failed to restore {}: {}", it->from, platform::error_message(ec));
      }
    }
    undo_.clear();
    asides_.clear();
  }

  const Plan& plan_;
  std::string prefix_;
  std::string dir_;
  bool replay_;
  std::vector<Undo> undo_;
  std::vector<std::string> asides_;
  std::unordered_set<std::string> touched_dirs_;  // directories given the time of a change
  std::vector<char> aside_;  // per action: its target was set aside before the moves began
  bool undone_ = false;
  bool undo_complete_ = true;
  bool stopped_ = false;
  // The `whole` directories moved in one rename, and whether any of them could not be.
  std::unordered_set<std::string> moved_;
  bool any_not_moved_ = false;
  std::vector<WholeDir> wholes_;
  std::unordered_map<std::string_view, std::size_t> whole_index_;
};

// Puts the plan's outcome into `map` and onto disk (the record log).
Result<void> commit_record(const Plan& plan, const std::string& db, InstalledMap& map) {
  InstalledPackage record = plan.record;
  record.t = now_seconds();
  switch (plan.op) {
    case Operation::kInstall:
      ZK_TRY_VOID(append_record_change(db, {}, plan.new_name, &record));
      map.insert_or_assign(plan.new_name, std::move(record));
      break;
    case Operation::kUpdate:
      ZK_TRY_VOID(append_record_change(db, plan.old_name, plan.new_name, &record));
      map.erase(plan.old_name);
      map.insert_or_assign(plan.new_name, std::move(record));
      break;
    case Operation::kRemove:
      ZK_TRY_VOID(append_record_change(db, plan.old_name, {}, nullptr));
      map.erase(plan.old_name);
      break;
  }
  return {};
}

// Whether `name` is one of the extraction dirs this program makes: ".tmp" and six letters or
// digits.
bool is_extraction_dir_name(const std::string& name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (std::size_t i = 4; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

RootFiles RootFiles::in(const std::string& root_dir) {
  RootFiles f;
  f.root = root_dir;
  f.db = root_dir + "/installed.json";
  f.tmp_dir = root_dir + "/tmp";
  f.lock = root_dir + "/zelkor.lock";
  f.journal = root_dir + "/journal.json";
  return f;
}

Error interrupted_error() {
  Error e = make_error("interrupted");
  return e;
}

Result<DiskFacts> gather_disk_facts(const std::string& prefix, const FactsWanted& wanted,
                                    std::size_t check_count, std::string_view label,
                                    const std::function<bool(const std::string&)>& stop) {
  // Every look-up at once on the work pool; the sums only of what the plan compares.
  const std::unordered_set<std::string_view> summed(wanted.sums.begin(), wanted.sums.end());
  std::vector<PathProbe> probes;
  probes.reserve(wanted.exists.size() + wanted.dirs.size());
  std::vector<std::size_t> probed;  // the index in `found` of every probe
  probed.reserve(wanted.exists.size() + wanted.dirs.size());
  for (std::size_t i = 0; i < wanted.exists.size(); ++i) {
    if (i < wanted.known.size() && wanted.known[i] != 0) continue;
    const std::string& relative = wanted.exists[i];
    probes.push_back({prefix + "/" + relative, summed.contains(relative), Links::kAsEntries});
    probed.push_back(i);
  }
  for (std::size_t i = 0; i < wanted.dirs.size(); ++i) {
    probes.push_back({prefix + "/" + wanted.dirs[i], false, Links::kAsEntries});
    probed.push_back(wanted.exists.size() + i);
  }
  std::vector<ProbeResult> found(wanted.exists.size() + wanted.dirs.size());
  {
    std::vector<ProbeResult> results = probe_paths(probes, WorkPool::shared());
    for (std::size_t k = 0; k < probed.size(); ++k) found[probed[k]] = std::move(results[k]);
    for (std::size_t i = 0; i < wanted.known.size() && i < wanted.exists.size(); ++i) {
      if (wanted.known[i] != 0) found[i].exists = true;
    }
  }

  DiskFacts facts;
  facts.entries.reserve(wanted.exists.size() + wanted.dirs.size());
  for (std::size_t i = 0; i < wanted.dirs.size(); ++i) {
    if (found[wanted.exists.size() + i].exists) facts.entries[wanted.dirs[i]].kind = DiskKind::kOther;
  }
  Bar bar;
  if (check_count > 0) bar = make_progress_bar(check_count, label, kCheckTemplate);
  for (std::size_t i = 0; i < wanted.exists.size(); ++i) {
    if (i < check_count) bar->inc(1);
    if (found[i].exists) {
      const std::string& relative = wanted.exists[i];
      // Something is there; which kind of entry does not change any plan.
      facts.entries[relative].kind = DiskKind::kOther;
      if (i < check_count && stop && stop(relative)) return facts;
    }
    if (i + 1 == check_count) finish_bar(bar);
  }
  // A sum that cannot be taken of a file that is there stops the package, once no refusal has.
  for (std::size_t i = 0; i < wanted.exists.size(); ++i) {
    if (!found[i].exists || !found[i].md5) continue;
    facts.entries[wanted.exists[i]].sum = ZK_TRY(std::move(*found[i].md5));
  }
  return facts;
}

Result<Transaction> Transaction::begin(const RootFiles& files) {
  Transaction tx(files);
  if (auto ec = tx.lock_.open(to_path(files.lock))) {
    return fail_system("cannot create the lock file " + files.lock, ec);
  }
  bool said = false;
  for (;;) {
    std::error_code ec;
    if (tx.lock_.try_lock(ec)) break;
    if (ec) return fail_system("cannot lock " + files.lock, ec);
    if (!said) {
      std::string owner = tx.lock_.read_text();
      while (!owner.empty() && (owner.back() == '\n' || owner.back() == '\r')) owner.pop_back();
      const std::string line =
          "waiting for another run of zelkor to finish" +
          (owner.empty() ? std::string() : " (process " + owner + ")");
      spdlog::info("{}", line);
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
      said = true;
    }
    if (platform::interrupt_requested()) return fail(interrupted_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (auto ec = tx.lock_.write_text(std::to_string(platform::current_process_id()) + "\n")) {
    return fail_call("write", {files.lock}, ec);
  }
  return tx;
}

Result<void> Transaction::recover(InstalledMap& map) {
  auto text = ZK_TRY(read_whole(files_.journal));
  if (text) {
    auto journal = parse_journal(*text);
    if (!journal) {
      return fail("the journal " + files_.journal + " cannot be read (" +
                  journal.error().message +
                  "); it describes a package change that a run did not finish. Nothing was "
                  "changed. Moving it away makes zelkor forget that change");
    }
    const Plan& plan = journal->plan;
    Executor replay(plan, journal->prefix, journal->extraction_dir, true);
    if (auto ok = replay.run(); !ok) {
      return fail(wrap_error(std::move(ok.error()),
                             "cannot finish the interrupted " + describe(plan) + " that " +
                                 files_.journal + " describes; mend the cause and run again, "
                                 "or move the journal away to make zelkor forget it"));
    }
    ZK_TRY_VOID(commit_record(plan, files_.db, map));
    ZK_TRY_VOID(remove_journal(files_.journal));
    const std::string line = "finished the interrupted " + describe(plan);
    spdlog::info("{}", line);
    print_line(line);
  }
  // No package is between two states now: whatever dead runs left below the tmp dir, and their
  // unfinished saves, can go.
  std::error_code ec;
  for (fs::directory_iterator it(to_path(files_.tmp_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = to_utf8(it->path().filename());
    if (!is_extraction_dir_name(name)) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) spdlog::warn("failed to remove {}: {}", to_utf8(it->path()),
                              platform::error_message(removed));
  }
  for (fs::directory_iterator it(to_path(files_.root), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = to_utf8(it->path().filename());
    if ((name.starts_with("installed.json.") && name.ends_with(".tmp")) ||
        name == "journal.json.tmp") {
      std::error_code removed;
      fs::remove(it->path(), removed);
    }
  }
  return {};
}

Result<void> Transaction::execute(const Plan& plan, const std::string& extraction_dir,
                                  const std::string& prefix, InstalledMap& map) {
  if (platform::interrupt_requested()) return fail(interrupted_error());
  ZK_TRY_VOID(write_journal(files_.journal, JournalRef{plan, prefix, extraction_dir}));
  Executor executor(plan, prefix, extraction_dir, false);
  auto ran = executor.run();
  if (!ran && executor.undone()) {
    // Put back as it was: the journal has nothing left to finish. When something could not be
    // put back, the journal stays, and the next run finishes the package instead.
    if (executor.undo_complete()) ZK_TRY_VOID(remove_journal(files_.journal));
    return ran;
  }
  if (!ran && executor.stopped()) {
    // A remove that stopped at an error: the package keeps its record, without the files
    // deleted so far.
    ZK_TRY_VOID(remove_journal(files_.journal));
    return ran;
  }
  // Done, or past the point of no return and done but for what failed: the record says so.
  ZK_TRY_VOID(commit_record(plan, files_.db, map));
  ZK_TRY_VOID(remove_journal(files_.journal));
  return ran;
}

Result<void> Transaction::save(const InstalledMap& map) { return save_installed_map(map, files_.db); }

}  // namespace zelkor
