// The executor: the one place where files move into the prefix dir. It carries out a plan's
// actions in order with their bars, notes and undo log, or replays a journal quietly.

#include "execute.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "change/extract.h"
#include "console.h"
#include "files.h"
#include "paths.h"
#include "platform/platform.h"
#include "work_pool.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Kind = Action::Kind;

// The workers of a parallel step claim this many actions at a time and advance the bar once per
// claim: claimed one by one, every action would have each worker contend for the counter and
// for the bar's lock.
constexpr std::size_t kClaim = 64;

// ---- the executor ----------------------------------------------------------------------------

// The template of the bar each kind of phase shows.
std::string_view bar_template(Phase::Kind kind) {
  switch (kind) {
    case Phase::Kind::kInstall:
      return kInstallTemplate;
    case Phase::Kind::kUpdate:
      return kUpdateTemplate;
    case Phase::Kind::kCleanup:
      return kCleanupTemplate;
    case Phase::Kind::kRemove:
      return kRemoveTemplate;
  }
  return kInstallTemplate;
}

// Runs one plan's actions. Live, it shows the bars and notes and keeps an undo log; replaying a
// journal it works quietly and makes every action safe to do a second time.
class Executor {
 public:
  Executor(const Plan& plan, std::string prefix, std::string extraction_dir,
           const ExecuteOptions& options)
      : plan_(plan),
        prefix_(std::move(prefix)),
        dir_(std::move(extraction_dir)),
        replay_(options.replay),
        halt_at_(options.halt_at) {}

  // Runs every action. Until the first directory removal every change can be undone, and an
  // error (or Ctrl-C) there undoes them; past it, the rest is carried out and the first error
  // is returned once all are done.
  Execution run() {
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
      if (halts_before(i)) return halted();
      while (i == phase_end && phase < plan_.phases.size()) {
        if (bar) finish_bar(bar);
        bar.reset();
        phase_end += plan_.phases[phase].count;
        if (!replay_) {
          bar = make_progress_bar(plan_.phases[phase].count, label(),
                                  bar_template(plan_.phases[phase].kind));
        }
        ++phase;
      }
      if (i == point_of_no_return) commit_deletions();
      const Action& a = plan_.actions[i];
      if (i < point_of_no_return) {
        if (!replay_ && platform::interrupt_requested()) return undone(interrupted_error());
        // A run of touches, or of the old files that go (with the ones kept, which do nothing,
        // between them), is done at once on the work pool: they say nothing and are independent.
        const std::size_t limit = std::min({phase_end, point_of_no_return, halt_limit()});
        if (a.kind == Kind::kTouch && !replay_) {
          const std::size_t end = run_end(i, limit, [](Kind k) { return k == Kind::kTouch; });
          if (auto ok = touch_all(i, end, bar); !ok) return undone(std::move(ok.error()));
          i = end - 1;
          continue;
        }
        if (a.kind == Kind::kDelete && plan_.op == Operation::kUpdate && !replay_) {
          const std::size_t end =
              run_end(i, limit, [](Kind k) { return k == Kind::kDelete || k == Kind::kSkip; });
          if (auto ok = set_aside_all(i, end, bar); !ok) return undone(std::move(ok.error()));
          i = end - 1;
          continue;
        }
        if (bar) bar->inc(1);
        if (auto ok = act(a, bar); !ok) {
          // A replay stops where it is: what is done stays done, and the journal stays.
          if (replay_) return {Execution::End::kHalted, fail(std::move(ok.error()))};
          return undone(std::move(ok.error()));
        }
      } else {
        if (bar) bar->inc(1);
        if (auto ok = act(a, bar); !ok && !late_error) late_error = std::move(ok.error());
      }
    }
    if (halts_before(n)) return halted();
    if (point_of_no_return == n) commit_deletions();
    while (phase < plan_.phases.size()) {
      // Phases without actions still show their (empty) bar.
      if (bar) finish_bar(bar);
      bar = replay_ ? Bar() : make_progress_bar(0, label(), bar_template(plan_.phases[phase].kind));
      ++phase;
    }
    if (bar) finish_bar(bar);
    if (late_error) return {Execution::End::kFinished, fail(std::move(*late_error))};
    return {Execution::End::kFinished, {}};
  }

 private:
  struct Undo {
    enum Kind { kRenamed, kCopied, kMadeDir, kTimed } kind;
    std::string from, to;  // kRenamed: `from` was renamed to `to`; kTimed: `from` had its
                           // times changed from `access_ns` and `modify_ns`; else `from` was made
    std::int64_t access_ns = 0, modify_ns = 0;
  };

  // Whether the run halts before the action at `index` (see ExecuteOptions::halt_at).
  bool halts_before(std::size_t index) const { return halt_at_ && index >= *halt_at_; }
  // The index of the first action the run does not carry out.
  std::size_t halt_limit() const { return halt_at_.value_or(plan_.actions.size()); }
  // As if the process had died here: nothing is undone, and the journal describes what is left.
  static Execution halted() { return {Execution::End::kHalted, {}}; }

  // The end of the run of actions from `begin` (below `limit`) whose kinds `in_run` accepts.
  template <class Accept>
  std::size_t run_end(std::size_t begin, std::size_t limit, Accept in_run) const {
    std::size_t end = begin + 1;
    while (end < limit && in_run(plan_.actions[end].kind)) ++end;
    return end;
  }

  // Puts back what the run did and ends it with `error`.
  Execution undone(Error error) {
    const bool complete = undo();
    return {complete ? Execution::End::kUndone : Execution::End::kPartlyUndone,
            fail(std::move(error))};
  }

  // A remove rolls forward from its first step: every file it deletes is one the package put
  // there (the check compared the sums where the backup list asks for it), so nothing is set
  // aside for an undo, and each file costs the look before the plan and one unlink. The files'
  // actions are walked in plan order on this thread, which gives the warnings and keeps the
  // changed files aside in that order; the deletions it collects then run on the work pool; the
  // directories follow, deepest first, once every file is gone. Ctrl-C does not stop a remove
  // half-way: the package is finished and recorded, then the run stops. A killed remove is
  // finished by the replay of the journal, which runs this same walk.
  Execution run_remove() {
    const std::size_t n = plan_.actions.size();
    Bar bar;
    std::size_t phase = 0;
    if (!replay_ && !plan_.phases.empty()) {
      bar = make_progress_bar(plan_.phases[0].count, label(), bar_template(plan_.phases[0].kind));
      phase = 1;
    }
    const bool tracing = spdlog::should_log(spdlog::level::trace);
    std::vector<std::size_t> deletions;
    std::size_t i = 0;
    for (; i < n && plan_.actions[i].kind != Kind::kRemoveDir && !halts_before(i); ++i) {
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
    if (halts_before(i)) return halted();
    commit_deletions();
    for (; i < n; ++i) {
      if (halts_before(i)) return halted();
      if (bar) bar->inc(1);
      if (auto ok = act(plan_.actions[i], bar); !ok) return stop_remove(std::move(ok.error()));
    }
    if (halts_before(n)) return halted();
    for (; phase < plan_.phases.size(); ++phase) {
      // Phases without actions still show their (empty) bar.
      if (bar) finish_bar(bar);
      bar = replay_ ? Bar() : make_progress_bar(0, label(), bar_template(plan_.phases[phase].kind));
    }
    if (bar) finish_bar(bar);
    if (!replay_ && platform::interrupt_requested()) {
      return {Execution::End::kFinished, fail(interrupted_error())};
    }
    return {Execution::End::kFinished, {}};
  }

  // An error ends a remove where it is: the deletions stay done, and the changed files moved
  // aside so far (and the older side files they replaced) go back, so that the package's record,
  // which stays, still describes them.
  Execution stop_remove(Error error) {
    undo();
    return {Execution::End::kStopped, fail(std::move(error))};
  }

  // Deletes the targets of the actions `which` on every core, 16 at a time (fewer than four
  // such batches on this thread alone). After an error the workers finish the batches they hold
  // up to the failing deletion and claim nothing more, so every deletion before it in plan order
  // is done and the error returned is the first in that order.
  Result<void> delete_files(const std::vector<std::size_t>& which, const Bar& bar) {
    constexpr std::size_t kBatch = 16;
    WorkPool& pool = WorkPool::shared();
    ParallelOptions options;
    options.claim = kBatch;
    options.serial_below = 3 * kBatch + 1;
    if (bar) options.on_claim_done = [&bar](std::size_t count) { bar->inc(count); };
    // One path buffer per thread, so that a deletion allocates nothing.
    std::vector<std::string> paths(parallel_threads(pool, which.size(), options));
    return parallel_for(pool, which.size(), options,
                        [&](std::size_t k, const ParallelControl& control) {
                          std::string& path = paths[control.thread()];
                          path.assign(prefix_).append(1, '/').append(plan_.actions[which[k]].path);
                          return delete_file(path);
                        });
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

  // Renames the file at `path` to its ".zelkor_delete" side name (rename_aside), undoably; the
  // side file goes when the deletions become final.
  Result<void> set_aside(const std::string& path) {
    const std::string side = ZK_TRY(rename_aside(path));
    if (side.empty()) return {};
    undo_.push_back({Undo::kRenamed, path, side});
    asides_.push_back(side);
    return {};
  }

  // Moves `src` to `dst` with platform::replace_file, first setting aside whatever is at `dst`
  // (unless `aside` says that was done already), and copies where renaming is not supported.
  // Undoable.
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
      return fail_call("create_dir", {t}, std::make_error_code(std::errc::not_a_directory));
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

  // Touches actions [begin, end) on the work pool, kClaim at a time (fewer than 64 on this
  // thread alone), advancing the bar a claim at a time. After an error no more claims are
  // taken; every touch that was done goes into the undo log, and the first error in plan order
  // is returned.
  Result<void> touch_all(std::size_t begin, std::size_t end, const Bar& bar) {
    if (spdlog::should_log(spdlog::level::trace)) {
      for (std::size_t i = begin; i < end; ++i) {
        spdlog::trace("UF {}", target(plan_.actions[i].path));
      }
    }
    std::vector<std::optional<Undo>> done(end - begin);
    ParallelOptions options;
    options.claim = kClaim;
    options.serial_below = 64;
    if (bar) options.on_claim_done = [&bar](std::size_t count) { bar->inc(count); };
    const Result<void> touched =
        parallel_for(WorkPool::shared(), end - begin, options,
                     [&](std::size_t k, const ParallelControl&) -> Result<void> {
                       done[k] = ZK_TRY(touch_file(plan_.actions[begin + k]));
                       return {};
                     });
    for (std::optional<Undo>& undo : done) {
      if (undo) undo_.push_back(std::move(*undo));
    }
    if (!touched) return touched;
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
    // Per action: not run (a skip, one left for this thread, or past the first error), or the
    // side name (empty: nothing was there) or the error.
    std::vector<std::optional<Result<std::string>>> done(end - begin);
    ParallelOptions options;
    options.claim = kClaim;
    options.serial_below = 256;
    if (bar) options.on_claim_done = [&bar](std::size_t count) { bar->inc(count); };
    const Result<void> ran =
        parallel_for(WorkPool::shared(), end - begin, options,
                     [&](std::size_t k, const ParallelControl&) -> Result<void> {
                       const Action& a = plan_.actions[begin + k];
                       if (!pick(a)) return {};
                       const std::string t = target(a.path);
                       if (path_exists(t + ".zelkor_delete")) return {};
                       const Result<std::string>& side = done[k].emplace(rename_aside(t));
                       if (!side) return fail(side.error());
                       return {};
                     });
    // In plan order: the files set aside go into the undo log, and those left for this thread
    // are set aside now, up to the first error.
    std::optional<Error> first;
    for (std::size_t i = begin; i < end; ++i) {
      const Action& a = plan_.actions[i];
      if (!pick(a)) continue;
      auto& result = done[i - begin];
      if (!result) {
        // (A slot that was not run before the first error is one left for this thread.)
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
    // Only a body that threw fails without a slot's error.
    return ran;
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
    // The unlinks are what takes the time in a large removal or update: they run on every core
    // (fewer than 64 on this thread alone).
    ParallelOptions options;
    options.serial_below = 64;
    (void)parallel_for(
        WorkPool::shared(), asides_.size(), options,
        [&](std::size_t i, const ParallelControl&) { remove_side_file(asides_[i]); });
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

  // Puts back what the actions so far changed, newest first: a path renamed twice (a file set
  // aside, then another moved to its name) gets back what it held first. Returns whether
  // everything could be put back.
  bool undo() {
    bool complete = true;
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
        complete = false;
        spdlog::warn("undo: failed to restore {}: {}", it->from, platform::error_message(ec));
      }
    }
    undo_.clear();
    asides_.clear();
    return complete;
  }

  const Plan& plan_;
  std::string prefix_;
  std::string dir_;
  bool replay_;
  std::optional<std::size_t> halt_at_;
  std::vector<Undo> undo_;
  std::vector<std::string> asides_;
  std::unordered_set<std::string> touched_dirs_;  // directories given the time of a change
  std::vector<char> aside_;  // per action: its target was set aside before the moves began
  // The `whole` directories moved in one rename, and whether any of them could not be.
  std::unordered_set<std::string> moved_;
  bool any_not_moved_ = false;
  std::vector<WholeDir> wholes_;
  std::unordered_map<std::string_view, std::size_t> whole_index_;
};

}  // namespace

Execution execute_plan(const Plan& plan, const std::string& prefix,
                       const std::string& extraction_dir, const ExecuteOptions& options) {
  return Executor(plan, prefix, extraction_dir, options).run();
}

}  // namespace zelkor
