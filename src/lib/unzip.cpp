// A zip archive into a directory: every entry checked, decoded, hashed and written, on the work
// pool where the archive allows it.

#include "unzip.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include "console.h"
#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "work_pool.h"
#include "zip.h"

namespace zelkor {

namespace fs = std::filesystem;

namespace {

void warn_no_time(const ZipEntry& entry, const std::string& out) {
  spdlog::warn("zip entry {} has no valid date and time; keeping the times of {}", entry.name, out);
}

// The current UTC offset, read once for the whole process.
long process_utc_offset() {
  static const long offset = platform::current_utc_offset().value_or(0);
  return offset;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kCopyChunkSize = 1024 * 1024;

// Whether the decoder of `method` may hold a large window or block (up to the archive's sizes
// and beyond): such entries are decoded one at a time, so that the memory of an extraction does
// not grow with the number of workers. Stored, Deflate and Deflate64 need a few hundred KiB.
bool is_heavy_method(std::uint16_t method) {
  return method == kZipBzip2 || method == kZipLzma || method == kZipZstd || method == kZipZstdOld;
}

// The key of the sums for an entry's name: its relative path in as_unix_path form.
std::string entry_key(const std::string& name) {
  return as_unix_path(to_path(name).lexically_normal());
}

// The entry's name without its final "/" when it is already in the form of its key: no empty,
// "." or ".." component and (on Windows) no backslash; nearly every name is. Otherwise nullopt.
std::optional<std::string_view> plain_key(const std::string& name) {
  bool plain = !name.empty();
  std::size_t start = 0;
  std::size_t end = name.size();
  if (end > 0 && name[end - 1] == '/') --end;
  while (plain && start <= end) {
    std::size_t stop = name.find('/', start);
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string_view part(name.data() + start, stop - start);
    if (part.empty() || part == "." || part == "..") plain = false;
    if (platform::kBackslashPaths && part.find('\\') != std::string_view::npos) plain = false;
    start = stop + 1;
  }
  if (!plain) return std::nullopt;
  return std::string_view(name).substr(0, end);
}

// Calls `each(spelled, compared)` for every leading run of components of the directory
// `spelled` (the whole of it last), with the same run of `compared`, the directory as the file
// system compares it (the same components); stops at the first call that returns an error.
template <class Each>
std::error_code for_each_ancestor(std::string_view spelled, std::string_view compared, Each each) {
  std::size_t from = 0;
  std::size_t compared_from = 0;
  for (;;) {
    const std::size_t slash = spelled.find('/', from);
    const std::size_t compared_slash = compared.find('/', compared_from);
    if (std::error_code ec = each(spelled.substr(0, slash), compared.substr(0, compared_slash))) {
      return ec;
    }
    if (slash == std::string_view::npos) return {};
    from = slash + 1;
    compared_from = compared_slash + 1;
  }
}

// Writes the decoded bytes of the entry behind `handle` to the file `out`, created or
// truncated: one open, the writes its pieces need and one close, with its times (when valid)
// set through the open file. Feeds `md5` (when given) and returns its digest. `cancelled` (when
// given) is asked before every piece; when it says so the entry ends with an error. Errors name
// the file as `shown` (when given: where the entry would be in a copy of the tree) or `out`.
template <class Reader>
Result<std::array<unsigned char, 16>> write_entry_file(Reader& reader, const ZipEntryHandle& handle,
                                                       const std::string& out,
                                                       std::optional<std::int64_t> time,
                                                       platform::Md5* md5,
                                                       const std::function<bool()>* cancelled,
                                                       const std::string* shown = nullptr) {
  const std::string& named = shown != nullptr ? *shown : out;
  std::error_code ec;
  platform::OutputFile file = platform::OutputFile::create(to_path(out), ec);
  if (ec) return fail_call("create", {named}, ec);
  if (md5 != nullptr) md5->reset();
  struct Writer {
    platform::OutputFile* file;
    platform::Md5* md5;
    const std::string* path;
    const std::function<bool()>* cancelled;
  } writer{&file, md5, &named, cancelled};
  // One captured pointer fits std::function's inline storage: no allocation per entry.
  ZK_TRY_VOID(reader.read_entry(
      handle, [w = &writer](const unsigned char* data, std::size_t size) -> Result<void> {
        if (w->cancelled != nullptr && (*w->cancelled)()) {
          return fail(fmt::format("{}: extraction stopped by an earlier error", *w->path));
        }
        if (const std::error_code e = w->file->write(data, size)) {
          return fail_call("write", {*w->path}, e);
        }
        if (w->md5 != nullptr) w->md5->update(data, size);
        return {};
      }));
  // Every byte has been written, so the times set through the open file are the final ones,
  // and the path is not looked up a second time.
  if (time) {
    ec = file.set_times(*time);
    if (ec) return fail_call("set_file_times", {named}, ec);
  }
  ec = file.close();
  if (ec) return fail_call("close", {named}, ec);
  return md5 != nullptr ? md5->finish() : std::array<unsigned char, 16>{};
}

// Reads `size` bytes of `file` into `buffer`, fewer only at its end; false on a read error.
bool read_full(platform::InputFile& file, unsigned char* buffer, std::size_t size,
               std::size_t& got) {
  got = 0;
  while (got < size) {
    std::size_t n = 0;
    if (file.read(buffer + got, size - got, n)) return false;
    if (n == 0) break;
    got += n;
  }
  return true;
}

// Writes the first `count` bytes of `source` to `file`; false when they cannot all be read or
// written.
bool copy_head(const std::string& source, std::uint64_t count, platform::OutputFile& file) {
  std::error_code ec;
  const auto in = platform::InputFile::open(to_path(source), ec);
  if (!in) return false;
  std::vector<unsigned char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, kCopyChunkSize)));
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    std::size_t got = 0;
    if (!read_full(*in, buffer.data(), want, got) || got != want) return false;
    if (file.write(buffer.data(), got)) return false;
    count -= got;
  }
  return true;
}

// What compare_entry_file found.
struct Compared {
  bool same = false;                    // the file on disk holds exactly the entry's bytes
  std::array<unsigned char, 16> md5{};  // the digest of the entry's bytes
};

// Decodes the entry behind `handle` into `md5`, comparing its bytes as they come with those of
// the file `existing`. When they are the same to the end of both, nothing is written. At the
// first difference the entry goes to `out` as write_entry_file writes it: the bytes that were
// the same are copied from `existing`, the rest written as decoded (and should that copy fail,
// the entry is decoded again into `out`). Errors are those of write_entry_file.
template <class Reader>
Result<Compared> compare_entry_file(Reader& reader, const ZipEntryHandle& handle,
                                    std::unique_ptr<platform::InputFile> disk,
                                    const std::string& existing, const std::string& out,
                                    std::optional<std::int64_t> time, platform::Md5& md5,
                                    const std::function<bool()>* cancelled,
                                    const std::string* shown = nullptr) {
  const std::string& named = shown != nullptr ? *shown : out;
  std::error_code ec;
  thread_local std::vector<unsigned char> buffer;
  md5.reset();
  struct State {
    platform::InputFile* disk;
    platform::Md5* md5;
    const std::string* existing;
    const std::string* out;
    const std::string* named;  // `out` as errors name it
    const std::function<bool()>* cancelled;
    std::uint64_t same = 0;  // bytes found equal so far
    platform::OutputFile file;
    bool differs = false;
    bool copy_failed = false;
    // From the first difference on: `out` holds the bytes that were the same.
    Result<void> diverge() {
      differs = true;
      std::error_code e;
      file = platform::OutputFile::create(to_path(*out), e);
      if (e) return fail_call("create", {*named}, e);
      if (!copy_head(*existing, same, file)) {
        copy_failed = true;
        return fail(fmt::format("{}: cannot copy the bytes already compared", *named));
      }
      return {};
    }
  } state{disk.get(), &md5, &existing, &out, &named, cancelled, 0, platform::OutputFile(),
          false,      false};
  auto copied = reader.read_entry(
      handle, [s = &state](const unsigned char* data, std::size_t size) -> Result<void> {
        if (s->cancelled != nullptr && (*s->cancelled)()) {
          return fail(fmt::format("{}: extraction stopped by an earlier error", *s->named));
        }
        s->md5->update(data, size);
        if (!s->differs) {
          if (buffer.size() < size) buffer.resize(size);
          std::size_t got = 0;
          if (read_full(*s->disk, buffer.data(), size, got) && got == size &&
              std::memcmp(buffer.data(), data, size) == 0) {
            s->same += size;
            return {};
          }
          ZK_TRY_VOID(s->diverge());
        }
        if (const std::error_code e = s->file.write(data, size)) {
          return fail_call("write", {*s->named}, e);
        }
        return {};
      });
  if (!copied && state.copy_failed) {
    // The file on disk could not be read again: the entry is decoded afresh instead.
    state.file = platform::OutputFile();
    Compared written;
    written.md5 = ZK_TRY(write_entry_file(reader, handle, out, time, &md5, cancelled, shown));
    return written;
  }
  ZK_TRY_VOID(std::move(copied));
  if (!state.differs) {
    // Equal so far; the same only when the file on disk ends here too.
    unsigned char extra = 0;
    std::size_t got = 0;
    if (read_full(*disk, &extra, 1, got) && got == 0) return Compared{true, md5.finish()};
    if (auto diverged = state.diverge(); !diverged) {
      if (!state.copy_failed) return fail(std::move(diverged.error()));
      state.file = platform::OutputFile();
      Compared written;
      written.md5 = ZK_TRY(write_entry_file(reader, handle, out, time, &md5, cancelled, shown));
      return written;
    }
  }
  if (time) {
    ec = state.file.set_times(*time);
    if (ec) return fail_call("set_file_times", {named}, ec);
  }
  ec = state.file.close();
  if (ec) return fail_call("close", {named}, ec);
  return Compared{false, md5.finish()};
}

// The sequential extraction, entry after entry in archive order; taken for archives in which a
// file and a directory claim the same path, where the outcome depends on the order of every
// step.
Result<void> extract_in_order(ZipArchive& archive, const std::string& dest, ExtractedSums* sums,
                              const std::function<void()>& on_entry) {
  const long utc_offset = process_utc_offset();
  const auto& entries = archive.entries();
  fs::path last_parent;  // the parent directory known to exist
  std::optional<platform::Md5> md5;
  if (sums != nullptr) md5.emplace();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (on_entry) on_entry();
    auto handle = ZK_TRY(archive.open_entry(i));
    const ZipEntry& entry = entries[i];
    if (!is_safe_entry_name(entry.name)) {
      return fail(
          fmt::format("zip entry {} would be extracted outside {}: refused", entry.name, dest));
    }
    if (!is_valid_utf8(entry.name)) {
      return fail(fmt::format("zip entry {}: name is not valid UTF-8", entry.name));
    }
    const std::string out = fmt::format("{}/{}", dest, entry.name);
    const fs::path out_path = to_path(out);
    if (spdlog::should_log(spdlog::level::trace)) {
      spdlog::trace("unzip {}", as_unix_path(out_path));
    }
    std::error_code ec;
    const auto time = dos_time_to_unix(entry.dos_date, entry.dos_time, utc_offset);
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
    auto written =
        ZK_TRY(write_entry_file(archive, handle, out, time, md5 ? &*md5 : nullptr, nullptr));
    if (md5) (*sums)[entry_key(entry.name)] = md5_hex(written);
    if (!time) warn_no_time(entry, out);
  }
  return {};
}

}  // namespace

Result<void> extract_entries(ZipArchive& archive, const std::string& dest, ExtractedSums* sums,
                             const std::function<void()>& on_entry, WorkPool* pool,
                             SameOnDisk* same_on_disk) {
  const auto& entries = archive.entries();
  const std::size_t n = entries.size();
  if (sums != nullptr) sums->reserve(sums->size() + n);

  // Names, in archive order up to the first one that is refused (the sequential walk stops
  // there): the sums key and the form in which the file system compares names.
  std::size_t named = 0;  // entries [0, named) have acceptable names
  std::optional<Error> name_error;
  std::vector<std::string_view> keys;  // views of the entries' names
  std::vector<std::string> folded;
  keys.reserve(n);
  for (; named < n; ++named) {
    const ZipEntry& entry = entries[named];
    if (!is_safe_entry_name(entry.name)) {
      name_error = make_error(
          fmt::format("zip entry {} would be extracted outside {}: refused", entry.name, dest));
      break;
    }
    if (!is_valid_utf8(entry.name)) {
      name_error = make_error(fmt::format("zip entry {}: name is not valid UTF-8", entry.name));
      break;
    }
    const auto key = plain_key(entry.name);
    // Other names ("a//b", "./a", "a\\b" on Windows) are rare enough to take the walk in order,
    // which treats them exactly as the system does.
    if (!key) return extract_in_order(archive, dest, sums, on_entry);
    keys.push_back(*key);
  }
  if constexpr (platform::kBackslashPaths) {
    folded.reserve(named);
    for (const auto& key : keys) folded.push_back(platform::comparable_name(key));
  }
  // The names as the file system compares them.
  std::vector<std::string_view> same_storage;
  if constexpr (platform::kBackslashPaths) same_storage.assign(folded.begin(), folded.end());
  const std::vector<std::string_view>& same = platform::kBackslashPaths ? same_storage : keys;

  // Entries that name the same file form a chain taken by one worker in archive order, so that
  // the later one wins as it does entry by entry. A path that is a file for one entry and a
  // directory (or the parent of something) for another makes the result depend on the order of
  // every step: such archives are extracted strictly in order.
  std::vector<std::size_t> next_same(std::min(named + 1, n), kNone);
  std::vector<char> chained(named, 0);  // whether another entry names the same file
  std::vector<std::size_t> tasks;       // the first entry of every chain, and every directory
  tasks.reserve(named);
  std::vector<std::size_t> head(named);  // of a file entry: the first entry of its chain
  bool has_dirs = false;
  {
    std::unordered_map<std::string_view, std::size_t> last_file;  // key -> last entry so far
    std::unordered_set<std::string_view> dir_paths;
    last_file.reserve(named);
    for (std::size_t i = 0; i < named; ++i) {
      const std::string_view key = same[i];
      for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
           slash = key.find('/', slash + 1)) {
        dir_paths.insert(key.substr(0, slash));
      }
      if (entries[i].is_directory()) {
        dir_paths.insert(key);
        tasks.push_back(i);
        has_dirs = true;
        continue;
      }
      auto [it, fresh] = last_file.try_emplace(key, i);
      if (fresh) {
        tasks.push_back(i);
        head[i] = i;
      } else {
        head[i] = head[it->second];
        next_same[it->second] = i;
        chained[it->second] = chained[i] = 1;
        it->second = i;
      }
    }
    for (const auto& [key, index] : last_file) {
      if (dir_paths.contains(key)) return extract_in_order(archive, dest, sums, on_entry);
    }
    // The refused entry is still opened: an error of opening it comes first.
    if (named < n) tasks.push_back(named);
  }

  // Directories first, on this thread and in archive order: those the entries name and the
  // parents of files, each made once, top down, with no test of whether it exists. The first
  // failure ends the walk there; entries before it are still extracted, so that an earlier
  // error of theirs is the one reported, as entry by entry.
  const long utc_offset = process_utc_offset();
  std::vector<std::string> outs(named);
  std::vector<std::string> flat_outs;  // of a file written flat: where it is written
  std::vector<std::optional<std::int64_t>> times(named);
  std::size_t limit = named;  // entries [0, limit) are extracted; entry `limit` only opened
  std::optional<Error> limit_error = std::move(name_error);
  // Files below directories that are on disk already go flat into kFlatDir (see SameOnDisk),
  // unless an entry of the archive itself is named like that directory.
  bool flat = same_on_disk != nullptr && same_on_disk->dir_there && sums != nullptr;
  if (flat) {
    const std::string flat_dir = platform::comparable_name(kFlatDir);
    for (std::size_t i = 0; flat && i < named; ++i) {
      const std::string_view key = same[i];
      if (key.starts_with(flat_dir) &&
          (key.size() == flat_dir.size() || key[flat_dir.size()] == '/')) {
        flat = false;
      }
    }
  }
  std::unordered_map<std::string_view, bool> there;  // directory (as compared) -> on disk
  // Whether the directory of entry `i` (the entry itself when it is one, else its parent) is
  // on disk already.
  auto is_there = [&](std::size_t i) {
    std::string_view spelled = keys[i];
    std::string_view compared = same[i];
    if (!entries[i].is_directory()) {
      spelled = spelled.substr(0, spelled.rfind('/'));
      compared = compared.substr(0, compared.rfind('/'));
    }
    auto it = there.find(compared);
    if (it == there.end()) {
      it = there.emplace(compared, same_on_disk->dir_there(std::string(spelled))).first;
    }
    return it->second;
  };
  if (flat) {
    std::error_code ec;
    fs::create_directory(to_path(fmt::format("{}/{}", dest, kFlatDir)), ec);
    if (ec) {
      flat = false;
    } else {
      flat_outs.resize(named);
      same_on_disk->flat_dir_made = true;
    }
  }
  std::unordered_set<std::string_view> made;           // directories below dest known to exist
  std::unordered_set<std::string_view> made_compared;  // the same, as the file system compares
  {
    // Makes directory `rel` (`compared` as the file system compares it: the same components).
    auto make_dirs = [&](std::string_view rel, std::string_view compared) -> std::error_code {
      // Every missing ancestor, top down; "." components are absent from the keys.
      return for_each_ancestor(
          rel, compared, [&](std::string_view part, std::string_view compared_part) {
            std::error_code ec;
            if (part.empty() || part == "." || made.contains(part)) return ec;
            fs::create_directory(to_path(fmt::format("{}/{}", dest, part)), ec);
            if (ec) return ec;
            made.insert(part);
            if (flat) made_compared.insert(compared_part);
            return ec;
          });
    };
    // The directory of a file entry, spelled and compared.
    auto parent = [](std::string_view key) { return key.substr(0, key.rfind('/')); };
    for (std::size_t i = 0; i < named; ++i) {
      const ZipEntry& entry = entries[i];
      outs[i] = fmt::format("{}/{}", dest, entry.name);
      times[i] = dos_time_to_unix(entry.dos_date, entry.dos_time, utc_offset);
      const std::string_view key = keys[i];
      if (entry.is_directory()) {
        if (flat && is_there(i)) continue;
        if (const std::error_code ec = make_dirs(key, same[i])) {
          limit = i;
          limit_error = make_system_error(fmt::format("create_dir_all({})", outs[i]), ec);
          break;
        }
        continue;
      }
      const std::size_t slash = key.rfind('/');
      if (slash == std::string_view::npos) continue;
      if (flat && is_there(i)) {
        // Entries of one chain write one file, in order.
        flat_outs[i] = fmt::format("{}/{}/{}", dest, kFlatDir, head[i]);
        continue;
      }
      if (const std::error_code ec = make_dirs(key.substr(0, slash), parent(same[i]))) {
        limit = i;
        limit_error = make_system_error(
            fmt::format("create_dir_all({})", to_utf8(to_path(outs[i]).parent_path())), ec);
        break;
      }
    }
  }

  // The files on disk that entries are compared with, and the attributes and owner a file
  // written now gets (those of a file made in `dest` for the purpose).
  std::vector<std::string> compare_with;
  platform::FileFacts fresh;
  if (same_on_disk != nullptr && same_on_disk->on_disk && sums != nullptr) {
    compare_with.resize(limit);
    bool any = false;
    for (std::size_t i = 0; i < limit; ++i) {
      if (entries[i].is_directory() || chained[i] != 0 || !times[i]) continue;
      compare_with[i] = same_on_disk->on_disk(std::string(keys[i]));
      any = any || !compare_with[i].empty();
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
      fresh = *facts;
    } else {
      compare_with.clear();
    }
  }
  // The file on disk for entry `i`, open, when a new copy would change it in nothing but its
  // bytes and times, so that it is compared with the entry.
  auto comparable = [&](std::size_t i) -> std::unique_ptr<platform::InputFile> {
    if (i >= compare_with.size() || compare_with[i].empty()) return nullptr;
    platform::FileFacts facts;
    auto file = platform::InputFile::open_regular(to_path(compare_with[i]), facts);
    if (file && facts.links == 1 && facts.exact_name &&
        facts.size == entries[i].uncompressed_size && facts.attributes == fresh.attributes &&
        facts.owner == fresh.owner) {
      return file;
    }
    return nullptr;
  };

  // The files, on the work pool: each worker with its own read handle takes the next chain.
  // The first failure in archive order wins; workers drop entries after it at once and stop
  // the one they are writing at its next piece.
  // Workers take runs of consecutive tasks: neighbours in an archive mostly share a directory,
  // and parallel creates in one directory wait for each other's lock of it. A run ends at 32
  // tasks or 1 MiB of compressed data, so that the last runs still spread over the workers.
  std::vector<std::size_t> runs;  // the first task of every run, then tasks.size()
  {
    std::uint64_t bytes = 0;
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      if (runs.empty() || t - runs.back() == 32 || bytes >= 1024 * 1024) {
        runs.push_back(t);
        bytes = 0;
      }
      bytes += entries[tasks[t]].compressed_size;
    }
    runs.push_back(tasks.size());
  }
  std::atomic<std::size_t> next_run{0};
  std::atomic<std::size_t> stop{limit};  // no entry after this one is extracted
  std::mutex error_mutex;
  std::size_t error_index = kNone;
  std::optional<Error> first_error;
  std::mutex heavy;  // held while an entry of a heavy method is decoded
  struct Digest {
    std::size_t index;
    std::array<unsigned char, 16> md5;
  };
  const unsigned extra =
      pool == nullptr ? 0
                      : static_cast<unsigned>(std::min<std::size_t>(pool->size(), tasks.size())) -
                            (tasks.empty() ? 0 : 1);
  std::vector<std::vector<Digest>> digests(1 + extra);
  std::vector<std::vector<std::size_t>> kept(1 + extra);  // entries equal to the file on disk

  auto record = [&](std::size_t index, Error error) {
    std::lock_guard lock(error_mutex);
    if (index < error_index) {
      error_index = index;
      first_error = std::move(error);
    }
    std::size_t s = stop.load();
    while (index < s && !stop.compare_exchange_weak(s, index)) {
    }
  };

  auto written_to = [&](std::size_t i) -> const std::string& {
    return flat_outs.empty() || flat_outs[i].empty() ? outs[i] : flat_outs[i];
  };
  auto work = [&](auto& reader, unsigned worker) {
    std::optional<platform::Md5> md5;
    if (sums != nullptr) md5.emplace();
    auto& mine = digests[worker];
    for (;;) {
      const std::size_t run = next_run.fetch_add(1);
      if (run + 1 >= runs.size()) return;
      for (std::size_t t = runs[run]; t < runs[run + 1]; ++t) {
        for (std::size_t i = tasks[t]; i != kNone; i = next_same[i]) {
          if (i > stop.load()) break;
          if (on_entry) on_entry();
          auto handle = reader.open_entry(i);
          if (!handle) {
            record(i, std::move(handle.error()));
            break;
          }
          if (i >= limit || entries[i].is_directory()) continue;
          std::unique_lock<std::mutex> lock(heavy, std::defer_lock);
          if (is_heavy_method(entries[i].method)) lock.lock();
          const std::function<bool()> cancelled = [&stop, i] { return i > stop.load(); };
          auto disk = md5 ? comparable(i) : nullptr;
          if (disk) {
            auto compared = compare_entry_file(reader, *handle, std::move(disk), compare_with[i],
                                               written_to(i), times[i], *md5, &cancelled, &outs[i]);
            if (!compared) {
              record(i, std::move(compared.error()));
              break;
            }
            mine.push_back({i, compared->md5});
            if (compared->same) kept[worker].push_back(i);
            continue;
          }
          auto written = write_entry_file(reader, *handle, written_to(i), times[i],
                                          md5 ? &*md5 : nullptr, &cancelled, &outs[i]);
          if (!written) {
            record(i, std::move(written.error()));
            break;
          }
          if (md5) mine.push_back({i, *written});
        }
      }
    }
  };
  auto body = [&](unsigned worker) {
    if (worker == 0) return work(archive, 0);
    auto reader = archive.reader();
    if (!reader) return;  // the other workers, this thread's among them, take its share
    work(*reader, worker);
  };
  if (extra == 0) {
    body(0);
  } else {
    auto ran = run_on_workers(*pool, extra, body);
    if (!ran) return ran;
  }

  const std::size_t failed = error_index != kNone ? error_index : limit;
  // The log records of the sequential walk, in its order.
  const bool trace = spdlog::should_log(spdlog::level::trace);
  for (std::size_t i = 0; i < std::min(failed, named); ++i) {
    if (trace) spdlog::trace("unzip {}", as_unix_path(to_path(outs[i])));
    if (!times[i]) warn_no_time(entries[i], outs[i]);
  }
  if (error_index != kNone) return std::unexpected(std::move(*first_error));
  if (limit_error) return std::unexpected(std::move(*limit_error));

  // A directory's times are those of its entry unless something was created in it after that
  // entry, in archive order: creating a name inside a directory sets its modification time.
  std::unordered_map<std::string_view, std::int64_t> dir_times;  // of those with no copy
  if (has_dirs) {
    std::unordered_map<std::string_view, std::size_t> first_seen;  // path -> first entry on it
    std::unordered_map<std::string_view, std::size_t> last_child;  // dir -> last new child
    std::unordered_map<std::string_view, std::size_t> last_timed;  // dir -> last timed entry
    for (std::size_t i = 0; i < named; ++i) {
      const std::string_view key = same[i];
      for (std::size_t from = 0;;) {
        const std::size_t slash = key.find('/', from);
        const std::string_view path = key.substr(0, slash);
        if (first_seen.try_emplace(path, i).second) {
          const std::size_t up = path.rfind('/');
          last_child[up == std::string_view::npos ? std::string_view() : path.substr(0, up)] = i;
        }
        if (slash == std::string_view::npos) break;
        from = slash + 1;
      }
      if (entries[i].is_directory() && times[i]) last_timed[key] = i;
    }
    // In archive order, as the sequential walk sets them.
    std::vector<std::size_t> timed;
    timed.reserve(last_timed.size());
    for (const auto& [key, index] : last_timed) {
      const auto child = last_child.find(key);
      if (child == last_child.end() || child->second < index) timed.push_back(index);
    }
    std::sort(timed.begin(), timed.end());
    for (const std::size_t i : timed) {
      if (flat && !made_compared.contains(same[i])) {
        // No copy of it: its time is said instead.
        dir_times.emplace(same[i], *times[i]);
        continue;
      }
      const std::error_code ec = platform::set_file_times(to_path(outs[i]), *times[i]);
      if (ec) return fail_call("set_file_times", {outs[i]}, ec);
    }
  }
  if (flat) {
    // The directories of which no copy was made, each where it first appears, with the time
    // its copy would have had: its entry's, or that of the last name created in it (now).
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < named; ++i) {
      std::string_view key = keys[i];
      std::string_view compared = same[i];
      if (!entries[i].is_directory()) {
        // A file's directories; one at the top has none.
        if (key.find('/') == std::string_view::npos) continue;
        key = key.substr(0, key.rfind('/'));
        compared = compared.substr(0, compared.rfind('/'));
      }
      (void)for_each_ancestor(
          key, compared, [&](std::string_view dir, std::string_view as_compared) {
            if (seen.insert(as_compared).second && !made_compared.contains(as_compared)) {
              const auto time = dir_times.find(as_compared);
              same_on_disk->dirs.emplace_back(std::string(dir),
                                              time == dir_times.end() ? now : time->second);
            }
            return std::error_code();
          });
    }
  }

  if (sums != nullptr) {
    std::vector<Digest> all;
    for (auto& mine : digests) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end(),
              [](const Digest& a, const Digest& b) { return a.index < b.index; });
    for (const auto& d : all) (*sums)[std::string(keys[d.index])] = md5_hex(d.md5);
  }
  if (same_on_disk != nullptr) {
    std::vector<std::size_t> all;
    for (const auto& mine : kept) all.insert(all.end(), mine.begin(), mine.end());
    std::sort(all.begin(), all.end());
    for (const std::size_t i : all) {
      same_on_disk->same.emplace_back(std::string(keys[i]), *times[i]);
    }
    if (flat) {
      // A chain's file is named after its first entry; one kept is not there.
      std::vector<char> left_out(named, 0);
      for (const std::size_t i : all) left_out[i] = 1;
      for (std::size_t i = 0; i < named; ++i) {
        if (flat_outs[i].empty() || head[i] != i || left_out[i] != 0) continue;
        same_on_disk->flat.emplace_back(std::string(keys[i]), fmt::format("{}/{}", kFlatDir, i));
      }
    }
  }
  return {};
}

Result<void> unzip_to(const std::string& archive, const std::string& dest, const std::string& label,
                      ExtractedSums* sums, SameOnDisk* same) {
  spdlog::debug("unzip {} to {}", archive, dest);
  auto zip = ZK_TRY(ZipArchive::open(archive));
  const Bar bar = make_progress_bar(zip.entries().size(), label, kUnzipTemplate);
  auto extracted = extract_entries(
      zip, dest, sums, [&] { bar->inc(1); }, &WorkPool::shared(), same);
  if (!extracted) return extracted;
  finish_bar(bar);
  spdlog::debug("done unzipping");
  return {};
}
}  // namespace zelkor
