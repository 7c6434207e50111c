// Small file-system operations the package operations rest on, and archive extraction.

#include "files.h"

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

constexpr std::size_t kMd5ChunkSize = 1024 * 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using platform::FilePtr;

// One path component as UTF-8, with U+FFFD for what cannot be represented: bytes that are no
// UTF-8 (POSIX names) or unpaired surrogates (Windows names).
// A template, so that only the branch for this system's kind of native string is compiled.
template <class NativeString>
void append_native(std::string& out, const NativeString& native) {
  if constexpr (std::is_same_v<typename NativeString::value_type, char>) {
    const std::string_view text(native);
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t start = i;
      if (decode_utf8(text, i)) {
        out.append(text.substr(start, i - start));
      } else {
        out += kReplacement;
        ++i;
      }
    }
  } else {
    for (std::size_t i = 0; i < native.size(); ++i) {
      const auto u = static_cast<char32_t>(native[i]);
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < native.size() &&
          static_cast<char32_t>(native[i + 1]) >= 0xDC00 &&
          static_cast<char32_t>(native[i + 1]) <= 0xDFFF) {
        append_utf8(
            out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(native[i + 1]) - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        out += kReplacement;
      } else {
        append_utf8(out, u);
      }
    }
  }
}

void append_component(std::string& out, const fs::path& component) {
  append_native(out, component.native());
}

bool is_root_separator(const fs::path& component) {
  const auto& native = component.native();
  if (native.empty()) return false;
  for (const auto ch : native) {
    if (ch != '/' && ch != fs::path::preferred_separator) return false;
  }
  return true;
}

}  // namespace

std::string as_unix_path(const fs::path& path) {
  // One rendering of every path: "c:/zelkor/cache/x" on Windows, "/tmp/x" elsewhere. The root
  // directory is the one "/" after the root name ("c:"), so a path relative to a drive's
  // current directory ("c:x") keeps its meaning.
  std::string out;
  bool separate = false;  // whether the next component needs a "/" before it
  for (const auto& component : path) {
    // The empty element a trailing separator leaves is no component.
    if (component.empty()) continue;
    if (is_root_separator(component)) {
      out += '/';
      separate = false;
      continue;
    }
    if (separate) out += '/';
    append_component(out, component);
    separate = !(out.size() == component.native().size() && path.has_root_name() &&
                 !path.has_root_directory() && component == path.root_name());
  }
  return out;
}

Result<std::string> read_text_file(const std::string& path) {
  std::error_code ec;
  FilePtr file(platform::open_file(to_path(path), "rb", ec));
  if (!file) return fail_call("open", {path}, ec);
  std::string text;
  if (!platform::read_rest(file.get(), text)) return fail_call("read", {path}, last_stdio_error());
  if (!is_valid_utf8(text)) return fail(fmt::format("{}: not valid UTF-8 text", path));
  return text;
}

Result<void> replace_file_durably(const std::string& path,
                                  const std::function<std::error_code(std::FILE*)>& write) {
  // A name of its own, so that no other writer can ever share or replace the half-written file.
  static std::atomic<unsigned> saves{0};
  const std::string temp_path = path + "." + std::to_string(platform::current_process_id()) + "-" +
                                std::to_string(saves.fetch_add(1)) + ".tmp";
  const fs::path temp = to_path(temp_path);
  std::error_code ec;
  FilePtr file(platform::open_file(temp, "wb", ec));
  if (!file) return fail_call("open", {temp_path}, ec);

  auto give_up = [&](std::string_view call, std::error_code why, std::string_view to = {}) {
    file.reset();
    std::error_code ignored;
    fs::remove(temp, ignored);
    if (to.empty()) return fail_call(call, {temp_path}, why);
    return fail_call(call, {temp_path, to}, why);
  };
  if (auto err = write(file.get())) return give_up("write", err);
  if (std::fflush(file.get()) != 0) return give_up("write", last_stdio_error());
  if (auto err = platform::sync_file(file.get())) return give_up("fsync", err);
  if (std::fclose(file.release()) != 0) return give_up("close", last_stdio_error());
  if (auto err = platform::replace_file(temp, to_path(path))) {
    return give_up("rename", err, path);
  }
  // The new name is on disk only once its directory is.
  const fs::path dir = to_path(path).parent_path();
  if (auto err = platform::sync_dir(dir)) return fail_call("fsync", {to_utf8(dir)}, err);
  return {};
}

Result<void> replace_file_durably(const std::string& path, std::string_view text) {
  return replace_file_durably(path, [&](std::FILE* file) -> std::error_code {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return last_stdio_error();
    return {};
  });
}

Result<std::vector<std::string>> read_lines(const std::string& path) {
  return text_lines(ZK_TRY(read_text_file(path)));
}

namespace {

std::mutex& leftovers_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Leftover>& leftovers() {
  static std::vector<Leftover> list;
  return list;
}

void note_leftover(const std::string& side, const std::string& reason) {
  std::lock_guard lock(leftovers_mutex());
  leftovers().push_back({side, reason});
}

}  // namespace

Result<std::string> rename_aside(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(to_path(path), ec);
  if (ec || st.type() == fs::file_type::not_found) return std::string();
  if (st.type() != fs::file_type::regular) return fail(fmt::format("not a file: {}", path));

  std::string side = path + ".zelkor_delete";
  while (path_exists(side)) {
    fs::remove(to_path(side), ec);
    // A deletion the system only schedules (the file is still open elsewhere) leaves the name
    // taken, so the name is looked at again rather than trusted to be free.
    if (!ec && !path_exists(side)) break;
    const std::string reason = ec ? platform::error_message(ec) : "deletion pending";
    spdlog::warn("failed to remove file: {} - error: {}", side, reason);
    note_leftover(side, reason);
    side += "_delete";
  }
  spdlog::trace("renaming {} to {}", path, side);
  fs::rename(to_path(path), to_path(side), ec);
  if (ec) return fail_call("rename", {path, side}, ec);
  return side;
}

void remove_side_file(const std::string& side) {
  std::error_code ec;
  fs::remove(to_path(side), ec);
  if (ec) {
    const std::string reason = platform::error_message(ec);
    spdlog::warn("failed to remove file: {} - error: {}", side, reason);
    note_leftover(side, reason);
  }
}

std::vector<Leftover> take_leftovers() {
  std::lock_guard lock(leftovers_mutex());
  std::vector<Leftover> taken;
  taken.swap(leftovers());
  return taken;
}

bool is_deletion_side_name(std::string_view path) {
  while (path.ends_with("_delete") && !path.ends_with(".zelkor_delete")) {
    path.remove_suffix(7);
  }
  return path.ends_with(".zelkor_delete") && path.size() > 14;
}

Result<void> try_delete(const std::string& path) {
  const std::string side = ZK_TRY(rename_aside(path));
  if (!side.empty()) remove_side_file(side);
  return {};
}

Result<void> delete_file(const std::string& path) {
  // What an earlier deletion of this file could not delete goes first.
  for (std::string side = path + ".zelkor_delete"; path_exists(side); side += "_delete") {
    remove_side_file(side);
  }
  if (!platform::remove_file(to_path(path))) return {};
  return try_delete(path);
}

bool path_exists(const std::string& path, Links links) {
  std::error_code ec;
  const fs::file_status status = links == Links::kFollowed ? fs::status(to_path(path), ec)
                                                           : fs::symlink_status(to_path(path), ec);
  return !ec && status.type() != fs::file_type::not_found;
}

Result<bool> is_empty_dir(const std::string& path) {
  std::error_code ec;
  const fs::directory_iterator it(to_path(path), ec);
  if (ec) return fail_call("read_dir", {path}, ec);
  return it == fs::directory_iterator();
}

std::string hex_digits(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string md5_hex(const std::array<unsigned char, 16>& digest) {
  return hex_digits(digest.data(), digest.size());
}

Result<std::string> get_sha256_sum(const std::string& path) {
  std::error_code ec;
  const auto file = platform::InputFile::open(to_path(path), ec);
  if (!file) return fail_call("open", {path}, ec);
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kMd5ChunkSize]);
  platform::Sha256 sha;
  for (;;) {
    std::size_t got = 0;
    const std::error_code read = file->read(chunk.get(), kMd5ChunkSize, got);
    if (read) return fail_call("read", {path}, read);
    if (got == 0) break;
    sha.update(chunk.get(), got);
  }
  const auto digest = sha.finish();
  return hex_digits(digest.data(), digest.size());
}

Result<std::string> get_md5_sum(const std::string& path) {
  std::error_code ec;
  // The system's handle rather than a C stream, whose opening and closing take a lock that
  // every thread hashing files in parallel would wait for.
  const auto file = platform::InputFile::open(to_path(path), ec);
  if (!file) return fail_call("open", {path}, ec);
  thread_local std::unique_ptr<unsigned char[]> chunk(new unsigned char[kMd5ChunkSize]);
  thread_local platform::Md5 md5;
  md5.reset();
  // A read error ends the input like the end of the file does. Reads fill a chunk before it is
  // hashed; a read that returns no bytes is the end.
  std::size_t filled = 0;
  for (;;) {
    std::size_t got = 0;
    const std::error_code read = file->read(chunk.get() + filled, kMd5ChunkSize - filled, got);
    filled += got;
    if (filled == kMd5ChunkSize || read || got == 0) {
      md5.update(chunk.get(), filled);
      if (read || got == 0) break;
      filled = 0;
    }
  }
  return md5_hex(md5.finish());
}

std::vector<ProbeResult> probe_paths(const std::vector<PathProbe>& probes, WorkPool& pool,
                                     const std::function<void()>& on_done) {
  std::vector<ProbeResult> results(probes.size());
  auto probe = [&](std::size_t i) {
    ProbeResult& result = results[i];
    if (probes[i].want_md5) {
      result.md5 = get_md5_sum(probes[i].path);
      // Opening the file told that it exists; only a failure needs another look.
      result.exists = result.md5->has_value() || path_exists(probes[i].path, probes[i].links);
    } else {
      result.exists = path_exists(probes[i].path, probes[i].links);
    }
  };
  auto probed = parallel_for(pool, probes.size(), [&](std::size_t i, const ParallelControl&) {
    probe(i);
    if (on_done) on_done();
  });
  if (!probed) {
    // Only an exception of a body (memory exhausted) gets here; the paths it left are probed
    // on this thread.
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (!results[i].md5 && !results[i].exists) probe(i);
    }
  }
  return results;
}

Result<Listing> get_recursive_listing(const std::string& dir, std::string_view skip) {
  const fs::path skipped = skip.empty() ? fs::path() : to_path(std::string(skip));
  std::error_code ec;
  fs::recursive_directory_iterator it(to_path(dir), fs::directory_options::none, ec);
  if (ec) return fail_call("walk", {dir}, ec);
  Listing listing;
  std::vector<fs::path> names;  // the relative path of the current entry, one name per level
  for (const fs::recursive_directory_iterator end; it != end;) {
    names.resize(static_cast<std::size_t>(it.depth()));
    names.push_back(it->path().filename());
    if (names.size() == 1 && !skip.empty() && names.back() == skipped) {
      it.disable_recursion_pending();
      it.increment(ec);
      if (ec) return fail_call("walk", {dir}, ec);
      continue;
    }
    fs::path relative;
    for (const auto& name : names) relative /= name;
    const std::string text = as_unix_path(relative);
    // The type the directory listing gave is used when there is one, so no entry is looked up
    // again; a link is never a directory here, whatever it points to.
    const bool is_link = it->is_symlink(ec);
    const bool is_dir = !ec && !is_link && it->is_directory(ec);
    if (ec) return fail_call("walk", {to_utf8(it->path())}, ec);
    if (is_dir) {
      spdlog::trace("cut path D: {}", text);
      listing.dirs.push_back(text);
    } else {
      spdlog::trace("cut path F: {}", text);
      listing.files.push_back(text);
    }
    it.increment(ec);
    if (ec) return fail_call("walk", {dir}, ec);
  }
  return listing;
}

}  // namespace zelkor
