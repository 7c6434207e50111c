// Small file-system operations the package operations rest on, and archive extraction.

#include "fs_helpers.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

#include "console.h"
#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "zip.h"

namespace zelkor {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMd5ChunkSize = 1024 * 1024;
constexpr std::size_t kReadSize = 8192;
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

void warn_no_time(const ZipEntry& entry, const std::string& out) {
  spdlog::warn("zip entry {} has no valid date and time; keeping the times of {}", entry.name, out);
}

// The current UTC offset, read once for the whole process.
long process_utc_offset() {
  static const long offset = platform::current_utc_offset().value_or(0);
  return offset;
}

}  // namespace

std::string as_unix_path(const fs::path& path) {
  std::string out;
  bool first = true;
  for (const auto& component : path) {
    // The empty element a trailing separator leaves is no component.
    if (component.empty()) continue;
    if (!first) out += '/';
    first = false;
    if (is_root_separator(component)) {
      // On Windows the root reads back as "\\"; elsewhere "\\" would be part of a name, so the
      // root is left to the joining "/" and "/tmp/x" stays "/tmp/x".
      if (platform::kBackslashPaths) out += '\\';
    } else {
      append_component(out, component);
    }
  }
  if (out.empty() && path.has_root_directory()) out += '/';
  return out;
}

Result<std::vector<std::string>> read_lines(const std::string& path) {
  std::error_code ec;
  FilePtr file(platform::open_file(to_path(path), "rb", ec));
  if (!file) return fail_system(fmt::format("open({})", path), ec);
  std::string text;
  char buffer[kReadSize];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, got);
    if (got < sizeof buffer) {
      if (std::ferror(file.get())) {
        return fail_system(fmt::format("read({})", path), last_stdio_error());
      }
      break;
    }
  }
  if (!is_valid_utf8(text)) return fail(fmt::format("{}: not valid UTF-8 text", path));
  return text_lines(text);
}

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
    spdlog::warn("failed to remove file: {} - error: {}", side,
                 ec ? platform::error_message(ec) : "deletion pending");
    side += "_delete";
  }
  spdlog::trace("renaming {} to {}", path, side);
  fs::rename(to_path(path), to_path(side), ec);
  if (ec) return fail_system(fmt::format("rename({}, {})", path, side), ec);
  return side;
}

void remove_side_file(const std::string& side) {
  std::error_code ec;
  fs::remove(to_path(side), ec);
  if (ec) {
    spdlog::warn("failed to remove file: {} - error: {}", side, platform::error_message(ec));
  }
}

Result<void> try_delete(const std::string& path) {
  const std::string side = ZK_TRY(rename_aside(path));
  if (!side.empty()) remove_side_file(side);
  return {};
}

Result<void> move_file(const std::string& src, const std::string& dst) {
  auto deleted = try_delete(dst);
  if (!deleted) return deleted;
  std::error_code ec;
  // Not fs::rename: on Windows it may copy between volumes, and a move must stay a rename.
  ec = platform::replace_file(to_path(src), to_path(dst));
  if (!ec) return {};
  if (!platform::is_not_supported_error(ec)) {
    return fail_system(fmt::format("rename({}, {})", src, dst), ec);
  }
  fs::copy_file(to_path(src), to_path(dst), fs::copy_options::overwrite_existing, ec);
  if (ec) return fail_system(fmt::format("copy({}, {})", src, dst), ec);
  return try_delete(src);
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
  if (ec) return fail_system(fmt::format("read_dir({})", path), ec);
  return it == fs::directory_iterator();
}

std::string md5_hex(const std::array<unsigned char, 16>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return out;
}

Result<std::string> get_md5_sum(const std::string& path) {
  std::error_code ec;
  FilePtr file(platform::open_file(to_path(path), "rb", ec));
  if (!file) return fail_system(fmt::format("open({})", path), ec);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  thread_local std::unique_ptr<unsigned char[]> chunk(new unsigned char[kMd5ChunkSize]);
  thread_local platform::Md5 md5;
  md5.reset();
  // A read error ends the input like the end of the file does. A short chunk means fread has
  // already met a read that returned no bytes, so asking again would only repeat it.
  for (;;) {
    const std::size_t got = std::fread(chunk.get(), 1, kMd5ChunkSize, file.get());
    md5.update(chunk.get(), got);
    if (got < kMd5ChunkSize) break;
  }
  return md5_hex(md5.finish());
}

Result<void> extract_entries(ZipArchive& archive, const std::string& dest, ExtractedSums* sums,
                             const std::function<void()>& before_entry) {
  const long utc_offset = process_utc_offset();
  const auto& entries = archive.entries();
  fs::path last_parent;  // the parent directory known to exist
  if (sums != nullptr) sums->reserve(sums->size() + entries.size());
  // One digest state for all entries, started afresh for each file.
  std::optional<platform::Md5> md5;
  if (sums != nullptr) md5.emplace();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (before_entry) before_entry();
    auto handle = archive.open_entry(i);
    if (!handle) return fail(std::move(handle.error()));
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
    if (entry.is_directory()) {
      fs::create_directories(out_path, ec);
      if (ec) return fail_system(fmt::format("create_dir_all({})", out), ec);
    } else {
      const fs::path parent = out_path.parent_path();
      if (parent != last_parent) {
        if (!fs::is_directory(parent, ec)) {
          fs::create_directories(parent, ec);
          if (ec) return fail_system(fmt::format("create_dir_all({})", to_utf8(parent)), ec);
        }
        last_parent = parent;
      }
      const auto time = dos_time_to_unix(entry.dos_date, entry.dos_time, utc_offset);
      FilePtr file(platform::open_file(out_path, "wb", ec));
      if (!file) return fail_system(fmt::format("create({})", out), ec);
      // The reader hands over 8 KiB at a time: that is the write buffer, so stdio needs none.
      std::setvbuf(file.get(), nullptr, _IONBF, 0);
      if (md5) md5->reset();
      struct Writer {
        std::FILE* file;
        platform::Md5* md5;
        const std::string* path;
      } writer{file.get(), md5 ? &*md5 : nullptr, &out};
      // One captured pointer fits std::function's inline storage: no allocation per entry.
      auto copied = archive.read_entry(
          *handle, [w = &writer](const unsigned char* data, std::size_t size) -> Result<void> {
            if (std::fwrite(data, 1, size, w->file) != size) {
              return fail_system(fmt::format("write({})", *w->path), last_stdio_error());
            }
            if (w->md5 != nullptr) w->md5->update(data, size);
            return {};
          });
      if (!copied) return copied;
      // Every byte has been written (stdio holds none), so the times set through the open file
      // are the final ones, and the path is not looked up a second time.
      if (time) {
        ec = platform::set_open_file_times(file.get(), *time);
        if (ec) return fail_system(fmt::format("set_file_times({})", out), ec);
      }
      if (std::fclose(file.release()) != 0) {
        return fail_system(fmt::format("close({})", out), last_stdio_error());
      }
      if (md5) {
        (*sums)[as_unix_path(to_path(entry.name).lexically_normal())] = md5_hex(md5->finish());
      }
      if (!time) warn_no_time(entry, out);
      continue;
    }

    const auto time = dos_time_to_unix(entry.dos_date, entry.dos_time, utc_offset);
    if (!time) {
      warn_no_time(entry, out);
      continue;
    }
    ec = platform::set_file_times(out_path, *time);
    if (ec) return fail_system(fmt::format("set_file_times({})", out), ec);
  }
  return {};
}

Result<void> unzip_to(const std::string& archive, const std::string& dest, const std::string& label,
                      ExtractedSums* sums) {
  spdlog::debug("unzip {} to {}", archive, dest);
  auto zip = ZipArchive::open(archive);
  if (!zip) return fail(std::move(zip.error()));
  const Bar bar = make_progress_bar(zip->entries().size(), label, kUnzipTemplate);
  auto extracted = extract_entries(*zip, dest, sums, [&] { bar->inc(1); });
  if (!extracted) return extracted;
  finish_bar(bar);
  spdlog::debug("done unzipping");
  return {};
}

Result<Listing> get_recursive_listing(const std::string& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(to_path(dir), fs::directory_options::none, ec);
  if (ec) return fail_system(fmt::format("walk({})", dir), ec);
  Listing listing;
  std::vector<fs::path> names;  // the relative path of the current entry, one name per level
  for (const fs::recursive_directory_iterator end; it != end;) {
    names.resize(static_cast<std::size_t>(it.depth()));
    names.push_back(it->path().filename());
    fs::path relative;
    for (const auto& name : names) relative /= name;
    const std::string text = as_unix_path(relative);
    // The type the directory listing gave is used when there is one, so no entry is looked up
    // again; a link is never a directory here, whatever it points to.
    const bool is_link = it->is_symlink(ec);
    const bool is_dir = !ec && !is_link && it->is_directory(ec);
    if (ec) return fail_system(fmt::format("walk({})", to_utf8(it->path())), ec);
    if (is_dir) {
      spdlog::trace("cut path D: {}", text);
      listing.dirs.push_back(text);
    } else {
      spdlog::trace("cut path F: {}", text);
      listing.files.push_back(text);
    }
    it.increment(ec);
    if (ec) return fail_system(fmt::format("walk({})", dir), ec);
  }
  return listing;
}

}  // namespace zelkor
