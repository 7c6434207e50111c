// A zip archive into a directory: every entry checked, decoded, hashed and written, on the work
// pool where the archive allows it, in stages over one layout of the entries: the layout, the
// directories, what to compare, the files (the only stage on several threads), the directory
// times and the results.

#include "unzip.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "console.h"
#include "entry_file.h"
#include "files.h"
#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "work_pool.h"
#include "zip.h"

namespace zelkor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kNone = EntryLayout::kNone;

void warn_no_time(const ZipEntry& entry, const std::string& out) {
  spdlog::warn("zip entry {} has no valid date and time; keeping the times of {}",
               escape_control_chars(entry.name), escape_control_chars(out));
}

// The current UTC offset, read once for the whole process.
long process_utc_offset() {
  static const long offset = platform::current_utc_offset().value_or(0);
  return offset;
}

// The current time in whole seconds since the epoch.
std::int64_t now_in_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the decoder of `method` may hold a large window or block (up to the archive's sizes
// and beyond): such entries are decoded one at a time, so that the memory of an extraction does
// not grow with the number of workers. Stored, Deflate and Deflate64 need a few hundred KiB.
bool is_heavy_method(std::uint16_t method) {
  return method == kZipBzip2 || method == kZipLzma || method == kZipXz || method == kZipZstd ||
         method == kZipZstdOld;
}

// The key of the sums for an entry's name: its relative path in as_unix_path form.
std::string entry_key(const std::string& name) {
  return as_unix_path(to_path(name).lexically_normal());
}

// The walk entry after entry in archive order; taken for archives in which a file and a
// directory claim the same path, where the outcome depends on the order of every step, and for
// names not in the form of their paths. Returns the sums of the files by entry_key.
Result<std::unordered_map<std::string, std::string>> write_in_order(
    ZipArchive& archive, const std::string& dest, const std::function<void()>& on_entry) {
  const long utc_offset = process_utc_offset();
  const auto& entries = archive.entries();
  fs::path last_parent;  // the parent directory known to exist
  platform::Md5 md5;
  std::unordered_map<std::string, std::string> sums;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (on_entry) on_entry();
    auto handle = ZK_TRY(archive.open_entry(i));
    const ZipEntry& entry = entries[i];
    if (const NameRefusal refusal = entry_refusal(entry); refusal != NameRefusal::kNone) {
      return fail(refusal_message(entry.name, refusal, dest));
    }
    const std::string out = fmt::format("{}/{}", dest, entry.name);
    const fs::path out_path = to_path(out);
    if (spdlog::should_log(spdlog::level::trace)) {
      spdlog::trace("unzip {}", escape_control_chars(as_unix_path(out_path)));
    }
    std::error_code ec;
    const auto time = zip_entry_time(entry, utc_offset, &handle);
    if (entry.is_directory()) {
      fs::create_directories(out_path, ec);
      if (ec) return fail_call("create_dir", {out}, ec);
      if (!time) {
        warn_no_time(entry, out);
        continue;
      }
      ec = platform::set_file_times(out_path, *time);
      if (ec) return fail_call("set_file_times", {out}, ec);
      continue;
    }
    const fs::path parent = out_path.parent_path();
    if (parent != last_parent) {
      if (!fs::is_directory(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec) return fail_call("create_dir", {to_utf8(parent)}, ec);
      }
      last_parent = parent;
    }
    auto written = ZK_TRY(write_entry_file(archive, handle, out, time, &md5, nullptr));
    sums[entry_key(entry.name)] = md5_hex(written);
    if (!time) warn_no_time(entry, out);
  }
  return sums;
}

// ---- stage 2: the directories ---------------------------------------------------------------

// Where the entries go below the destination, and which directories were made there.
struct Tree {
  std::vector<std::string> outs;                   // of every named entry: where it goes in a
                                                   // copy of the tree, as errors name it
  std::vector<std::optional<std::int64_t>> times;  // of every named entry, when valid, as the
                                                   // central directory gives it
  bool flat = false;  // files below directories that are there go flat into kFlatDir
  std::vector<std::string> flat_outs;  // with `flat`, of a file written flat: where it goes
  std::vector<char> copied;  // with `flat`, of every path: a directory of which a copy was made
  std::size_t limit = 0;     // entries [0, limit) are extracted; entry `limit` only opened
  std::optional<Error> limit_error;  // why nothing from entry `limit` on is extracted

  // Where the bytes of entry `i` are written.
  const std::string& written_to(std::size_t i) const {
    return flat_outs.empty() || flat_outs[i].empty() ? outs[i] : flat_outs[i];
  }
};

// Whether the files below directories that are on disk already go flat into kFlatDir of `dest`
// (see SameOnDisk), making that directory: unless an entry of the archive itself is named like
// it.
bool make_flat_dir(const EntryLayout& layout, const SameOnDisk* same, const std::string& dest) {
  if (same == nullptr || !same->dir_there || layout.names_flat_dir) return false;
  std::error_code ec;
  fs::create_directory(to_path(fmt::format("{}/{}", dest, kFlatDir)), ec);
  return !ec;
}

// Makes the directories below `dest` on this thread and in archive order: those the entries
// name and the parents of files, each once, top down, with no test of whether it exists; with
// the flat writing, none that is on disk already, and the files below those go flat. The first
// failure ends the walk there; entries before it are still extracted, so that an earlier error
// of theirs is the one reported, as entry by entry.
Tree make_directories(std::span<const ZipEntry> entries, const EntryLayout& layout,
                      const std::string& dest, const SameOnDisk* same) {
  const std::size_t named = layout.named;
  Tree tree;
  tree.outs.resize(named);
  tree.times.resize(named);
  const long utc_offset = process_utc_offset();
  for (std::size_t i = 0; i < named; ++i) {
    tree.outs[i] = fmt::format("{}/{}", dest, entries[i].name);
    tree.times[i] = zip_entry_time(entries[i], utc_offset);
  }
  tree.limit = named;
  tree.flat = make_flat_dir(layout, same, dest);
  if (tree.flat) tree.flat_outs.resize(named);

  std::vector<char> made(layout.paths.size(), 0);
  std::vector<signed char> there(tree.flat ? layout.paths.size() : 0, -1);  // -1: not asked
  auto is_there = [&](std::size_t path) {
    if (there[path] < 0) there[path] = same->dir_there(layout.paths[path].spelled) ? 1 : 0;
    return there[path] == 1;
  };
  std::vector<std::size_t> missing;
  // Makes directory `path` and every missing one above it, top down.
  auto make = [&](std::size_t path) -> std::error_code {
    missing.clear();
    for (; path != kNone && made[path] == 0; path = layout.paths[path].parent) {
      missing.push_back(path);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::error_code ec;
      fs::create_directory(to_path(fmt::format("{}/{}", dest, layout.paths[*it].spelled)), ec);
      if (ec) return ec;
      made[*it] = 1;
    }
    return {};
  };
  for (std::size_t i = 0; i < named; ++i) {
    const std::size_t path = layout.path_of[i];
    const bool is_dir = entries[i].is_directory();
    const std::size_t dir = is_dir ? path : layout.paths[path].parent;
    if (dir == kNone) continue;  // a file at the top
    if (tree.flat && is_there(dir)) {
      // Entries of one chain write one file, in order, named after the chain's first entry.
      if (!is_dir) {
        tree.flat_outs[i] = fmt::format("{}/{}/{}", dest, kFlatDir, layout.paths[path].first);
      }
      continue;
    }
    if (const std::error_code ec = make(dir)) {
      tree.limit = i;
      const std::string shown =
          is_dir ? tree.outs[i] : to_utf8(to_path(tree.outs[i]).parent_path());
      tree.limit_error = make_system_error(fmt::format("create_dir_all({})", shown), ec);
      break;
    }
  }
  if (tree.flat) tree.copied = std::move(made);
  return tree;
}

// ---- stage 3: what to compare ---------------------------------------------------------------

// The files on disk that entries are compared with, and the attributes and owner a file written
// now gets.
struct Comparisons {
  std::vector<std::string> with;  // of entries below the limit: the file on disk, or empty
  platform::FileFacts fresh;

  // The file on disk for entry `i`, open, when a new copy would change it in nothing but its
  // bytes and times, so that it is compared with the entry.
  std::unique_ptr<platform::InputFile> open(std::size_t i, const ZipEntry& entry) const {
    if (i >= with.size() || with[i].empty()) return nullptr;
    platform::FileFacts facts;
    auto file = platform::InputFile::open_regular(to_path(with[i]), facts);
    if (file && facts.links == 1 && facts.exact_name && facts.size == entry.uncompressed_size &&
        facts.attributes == fresh.attributes && facts.owner == fresh.owner) {
      return file;
    }
    return nullptr;
  }
};

// The files `same` names for the entries that may be left out: a file's single entry with a
// valid time, below the limit. The attributes and owner of a new file are those of a file made
// in `dest` for the purpose; when that fails, nothing is compared.
Comparisons choose_comparisons(std::span<const ZipEntry> entries, const EntryLayout& layout,
                               const Tree& tree, const std::string& dest, const SameOnDisk* same) {
  Comparisons chosen;
  if (same == nullptr || !same->on_disk) return chosen;
  chosen.with.resize(tree.limit);
  bool any = false;
  for (std::size_t i = 0; i < tree.limit; ++i) {
    const std::size_t path = layout.path_of[i];
    const bool single = layout.paths[path].first == i && layout.next_same[i] == kNone;
    if (entries[i].is_directory() || !single || !tree.times[i]) continue;
    chosen.with[i] = same->on_disk(layout.paths[path].spelled);
    any = any || !chosen.with[i].empty();
  }
  std::optional<platform::FileFacts> facts;
  if (any) {
    // Made and gone before any entry is written, so it cannot meet an entry's name.
    const std::string probe = dest + "/.zelkor_probe";
    std::error_code ec;
    platform::OutputFile made = platform::OutputFile::create(to_path(probe), ec);
    if (!ec) {
      if (!made.close()) facts = platform::file_facts(to_path(probe));
      fs::remove(to_path(probe), ec);
      if (ec) facts.reset();
    }
  }
  if (facts) {
    chosen.fresh = *facts;
  } else {
    chosen.with.clear();
  }
  return chosen;
}

// ---- stage 4: the files ---------------------------------------------------------------------

// What became of an entry in write_files.
enum class Outcome : char { kNotRun, kWritten, kKept, kFailed };

// What write_files did.
struct Writes {
  std::vector<std::array<unsigned char, 16>> md5;  // of every file entry written or kept
  std::vector<Outcome> outcome;                    // of every entry; kKept: equal to the file
                                                   // on disk and not written
  std::vector<std::optional<std::int64_t>> times;  // of every opened entry below the limit:
                                                   // its time once the local header is read
  std::size_t failed = kNone;                      // the entry whose error `error` is
  std::optional<Error> error;
};

// What every thread of write_files reads.
struct WriteJob {
  std::span<const ZipEntry> entries;
  const EntryLayout& layout;
  const Tree& tree;
  const Comparisons& compare;
  const std::function<void()>& on_entry;
  std::mutex& heavy;  // held while an entry of a heavy method is decoded
};

// Handles the chain of entries from `first` through `reader`: opens each (an entry at the limit
// only that), then decodes, checks, hashes and writes it, or compares it with the file on disk.
// Stops at an entry after an error recorded earlier in archive order, and at its own error,
// which it records at its entry.
template <class Reader>
void write_chain(Reader& reader, std::size_t first, const WriteJob& job, platform::Md5& md5,
                 const ParallelControl& control, Writes& out) {
  const Tree& tree = job.tree;
  for (std::size_t i = first; i != kNone; i = job.layout.next_same[i]) {
    if (i > tree.limit || control.stopped_before(i)) return;
    if (job.on_entry) job.on_entry();
    auto failed = [&](Error error) {
      out.outcome[i] = Outcome::kFailed;
      control.fail_at(i, std::move(error));
    };
    auto handle = reader.open_entry(i);
    if (!handle) return failed(std::move(handle.error()));
    const ZipEntry& entry = job.entries[i];
    if (i >= tree.limit) continue;
    const std::optional<std::int64_t> time = zip_entry_time(entry, process_utc_offset(), &*handle);
    out.times[i] = time;
    if (entry.is_directory()) continue;
    std::unique_lock<std::mutex> lock(job.heavy, std::defer_lock);
    if (is_heavy_method(entry.method)) lock.lock();
    const std::function<bool()> cancelled = [&control, i] { return control.stopped_before(i); };
    if (auto disk = job.compare.open(i, entry)) {
      auto compared = compare_entry_file(reader, *handle, std::move(disk), job.compare.with[i],
                                         tree.written_to(i), time, md5, &cancelled, &tree.outs[i]);
      if (!compared) return failed(std::move(compared.error()));
      out.md5[i] = compared->md5;
      out.outcome[i] = compared->same ? Outcome::kKept : Outcome::kWritten;
      continue;
    }
    auto written = write_entry_file(reader, *handle, tree.written_to(i), time, &md5, &cancelled,
                                    &tree.outs[i]);
    if (!written) return failed(std::move(written.error()));
    out.md5[i] = *written;
    out.outcome[i] = Outcome::kWritten;
  }
}

// The first task of every run of the first `count` tasks, then `count`. Workers take runs of
// consecutive tasks: neighbours in an archive mostly share a directory, and parallel creates in
// one directory wait for each other's lock of it. A run ends at 32 tasks or 1 MiB of compressed
// data, so that the last runs still spread over the workers.
std::vector<std::size_t> runs_of(std::span<const ZipEntry> entries,
                                 const std::vector<std::size_t>& tasks, std::size_t count) {
  std::vector<std::size_t> runs;
  std::uint64_t bytes = 0;
  for (std::size_t t = 0; t < count; ++t) {
    if (runs.empty() || t - runs.back() == 32 || bytes >= 1024 * 1024) {
      runs.push_back(t);
      bytes = 0;
    }
    bytes += entries[tasks[t]].compressed_size;
  }
  runs.push_back(count);
  return runs;
}

// Writes the files on `pool` (the calling thread alone without one), each thread with its own
// read handle taking the next run of chains. The first failure in archive order wins; the
// threads drop entries after it at once and stop the one they are writing at its next piece.
Writes write_files(ZipArchive& archive, const EntryLayout& layout, const Tree& tree,
                   const Comparisons& compare, WorkPool* pool,
                   const std::function<void()>& on_entry) {
  const auto& entries = archive.entries();
  Writes out;
  out.md5.resize(layout.named);
  out.outcome.resize(entries.size(), Outcome::kNotRun);
  out.times.resize(layout.named);
  // The tasks up to the limit: the entry there is opened too.
  const auto& tasks = layout.tasks;
  const std::size_t count = static_cast<std::size_t>(
      std::upper_bound(tasks.begin(), tasks.end(), tree.limit) - tasks.begin());
  const std::vector<std::size_t> runs = runs_of(entries, tasks, count);
  ParallelOptions options;
  options.bounds = runs;
  if (pool == nullptr) options.max_threads = 1;
  WorkPool& workers = pool != nullptr ? *pool : WorkPool::shared();
  // The calling thread reads through the archive itself, every other thread through a handle
  // of its own; one that cannot have one does not run, and the others take its share.
  std::vector<ZipReader> readers;
  for (unsigned t = 1; t < parallel_threads(workers, count, options); ++t) {
    auto reader = archive.reader();
    if (!reader) break;
    readers.push_back(std::move(*reader));
  }
  options.max_threads = 1 + static_cast<unsigned>(readers.size());
  std::vector<std::optional<platform::Md5>> md5s(options.max_threads);
  std::mutex heavy;
  const WriteJob job{entries, layout, tree, compare, on_entry, heavy};
  auto ran =
      parallel_for(workers, count, options, [&](std::size_t t, const ParallelControl& control) {
        const unsigned thread = control.thread();
        auto& md5 = md5s[thread];
        if (!md5) md5.emplace();
        if (thread == 0) {
          write_chain(archive, tasks[t], job, *md5, control, out);
        } else {
          write_chain(readers[thread - 1], tasks[t], job, *md5, control, out);
        }
      });
  if (!ran) out.error = std::move(ran.error());
  const auto failed = std::find(out.outcome.begin(), out.outcome.end(), Outcome::kFailed);
  if (failed != out.outcome.end()) {
    out.failed = static_cast<std::size_t>(failed - out.outcome.begin());
  }
  return out;
}

// The log records of the walk in archive order for the entries before `end`.
void log_entries(std::span<const ZipEntry> entries, const Tree& tree, const Writes& writes,
                 std::size_t end) {
  const bool trace = spdlog::should_log(spdlog::level::trace);
  for (std::size_t i = 0; i < end; ++i) {
    if (trace) spdlog::trace("unzip {}", escape_control_chars(as_unix_path(to_path(tree.outs[i]))));
    if (!writes.times[i]) warn_no_time(entries[i], tree.outs[i]);
  }
}

// ---- stage 5: the directory times -----------------------------------------------------------

// Of every path: the entry whose time the directory there has after the walk in archive order,
// or kNone. That is its last entry with a valid time, unless a name was created in it after
// that entry: creating a name inside a directory sets its modification time.
std::vector<std::size_t> directory_times(std::span<const ZipEntry> entries,
                                         const EntryLayout& layout, const Writes& writes) {
  const std::size_t n = layout.paths.size();
  std::vector<std::size_t> timed(n, kNone);
  for (std::size_t i = 0; i < layout.named; ++i) {
    if (entries[i].is_directory() && writes.times[i]) timed[layout.path_of[i]] = i;
  }
  // The paths come in the order of their first entries: the last one in a directory is the
  // last name created there.
  std::vector<std::size_t> last_child(n, kNone);
  for (const auto& p : layout.paths) {
    if (p.parent != kNone) last_child[p.parent] = p.first;
  }
  for (std::size_t p = 0; p < n; ++p) {
    if (timed[p] != kNone && last_child[p] != kNone && last_child[p] > timed[p]) timed[p] = kNone;
  }
  return timed;
}

// Gives the directories made below the destination the times of `timed`, in archive order of
// their entries, as the walk in order sets them.
Result<void> set_directory_times(const EntryLayout& layout, const Tree& tree, const Writes& writes,
                                 const std::vector<std::size_t>& timed) {
  std::vector<std::size_t> order;  // entries
  for (std::size_t p = 0; p < layout.paths.size(); ++p) {
    if (timed[p] != kNone && (!tree.flat || tree.copied[p] != 0)) order.push_back(timed[p]);
  }
  std::sort(order.begin(), order.end());
  for (const std::size_t i : order) {
    const std::error_code ec = platform::set_file_times(to_path(tree.outs[i]), *writes.times[i]);
    if (ec) return fail_call("set_file_times", {tree.outs[i]}, ec);
  }
  return {};
}

// ---- stage 6: the results -------------------------------------------------------------------

// The package's files as `layout` lists them, with the sums of `writes`, the files left out and
// those written flat, and the directories of which no copy was made with the times their copies
// would have had: their entries' (of `timed`), or that of the last name created in them (now).
ExtractedFiles collect_results(EntryLayout layout, const Tree& tree, const Writes& writes,
                               const std::vector<std::size_t>& timed) {
  std::unordered_map<std::string, std::string> sums;
  std::unordered_map<std::string, std::int64_t> unchanged;
  std::unordered_map<std::string, std::string> sources;
  std::unordered_map<std::string, std::int64_t> dir_times;
  // The later entry of a name wins.
  std::vector<std::size_t> last(layout.paths.size(), kNone);
  for (std::size_t i = 0; i < layout.named; ++i) last[layout.path_of[i]] = i;
  sums.reserve(layout.paths.size());
  const std::int64_t now = tree.flat ? now_in_seconds() : 0;
  for (std::size_t p = 0; p < layout.paths.size(); ++p) {
    const EntryLayout::Path& path = layout.paths[p];
    if (path.is_dir) {
      if (tree.flat && tree.copied[p] == 0) {
        dir_times.emplace(path.spelled, timed[p] != kNone ? *writes.times[timed[p]] : now);
      }
      continue;
    }
    if (is_control_file(path.spelled)) continue;
    const std::size_t i = last[p];
    sums.emplace(path.spelled, md5_hex(writes.md5[i]));
    if (writes.outcome[i] == Outcome::kKept) {
      unchanged.emplace(path.spelled, *writes.times[i]);
    } else if (tree.flat && !tree.flat_outs[path.first].empty()) {
      sources.emplace(path.spelled, fmt::format("{}/{}", kFlatDir, path.first));
    }
  }
  ExtractedFiles files = listed_paths(std::move(layout));
  files.sums = std::move(sums);
  files.sources = std::move(sources);
  files.dir_times = std::move(dir_times);
  if (!unchanged.empty()) {
    std::stable_partition(files.files.begin(), files.files.end(),
                          [&](const std::string& f) { return !unchanged.contains(f); });
  }
  files.unchanged = std::move(unchanged);
  return files;
}

}  // namespace

Result<ExtractedFiles> extract_in_order(ZipArchive& archive, const std::string& dest,
                                        const std::function<void()>& on_entry) {
  const auto sums = ZK_TRY(write_in_order(archive, dest, on_entry));
  // Names not in the form of their paths are what the directory says they are: it is listed.
  Listing listing = ZK_TRY(get_recursive_listing(dest));
  // The sums are keyed by the names; where the file system made one file of two of them, the
  // files are read again.
  const bool cover = sums.size() == listing.files.size() &&
                     std::all_of(listing.files.begin(), listing.files.end(),
                                 [&](const std::string& f) { return sums.contains(f); });
  ExtractedFiles files;
  files.dirs = std::move(listing.dirs);
  files.files.reserve(listing.files.size());
  files.sums.reserve(listing.files.size());
  for (auto& f : listing.files) {
    if (is_control_file(f)) continue;
    files.sums.emplace(f, cover ? sums.at(f) : ZK_TRY(get_md5_sum(dest + "/" + f)));
    files.files.push_back(std::move(f));
  }
  return files;
}

Result<ExtractedFiles> extract_entries(ZipArchive& archive, const std::string& dest,
                                       const std::function<void()>& on_entry, WorkPool* pool,
                                       const SameOnDisk* same) {
  const auto& entries = archive.entries();
  EntryLayout layout = lay_out_entries(entries);
  if (layout.in_order) return extract_in_order(archive, dest, on_entry);
  Tree tree = make_directories(entries, layout, dest, same);
  if (!tree.limit_error && layout.named < entries.size()) {
    tree.limit_error =
        make_error(refusal_message(entries[layout.named].name, layout.refusal, dest));
  }
  const Comparisons compare = choose_comparisons(entries, layout, tree, dest, same);
  Writes writes = write_files(archive, layout, tree, compare, pool, on_entry);
  // Only an exception of a thread (memory exhausted) fails at no entry.
  if (writes.error && writes.failed == kNone) return std::unexpected(std::move(*writes.error));
  log_entries(entries, tree, writes, std::min(std::min(writes.failed, tree.limit), layout.named));
  if (writes.error) return std::unexpected(std::move(*writes.error));
  if (tree.limit_error) return std::unexpected(std::move(*tree.limit_error));
  const std::vector<std::size_t> timed = directory_times(entries, layout, writes);
  ZK_TRY_VOID(set_directory_times(layout, tree, writes, timed));
  return collect_results(std::move(layout), tree, writes, timed);
}

Result<ExtractedFiles> unzip_to(ZipArchive& archive, const std::string& dest,
                                const std::string& label, const SameOnDisk* same) {
  const Bar bar = make_progress_bar(archive.entries().size(), label, kUnzipTemplate);
  auto files = extract_entries(
      archive, dest, [&] { bar->inc(1); }, &WorkPool::shared(), same);
  if (!files) return files;
  finish_bar(bar);
  return files;
}

}  // namespace zelkor
