// One zip entry into one file: decoded, hashed and written, or compared with the file already
// there and written only where it differs.

#include "entry_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "paths.h"
#include "zip.h"

namespace zelkor {
namespace {

constexpr std::size_t kCopyChunkSize = 1024 * 1024;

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

}  // namespace

template <class Reader>
Result<std::array<unsigned char, 16>> write_entry_file(Reader& reader, const ZipEntryHandle& handle,
                                                       const std::string& out,
                                                       std::optional<std::int64_t> time,
                                                       platform::Md5* md5,
                                                       const std::function<bool()>* cancelled,
                                                       const std::string* shown) {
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
  // The data start on their way to the disk now; the change syncs every file it placed once all
  // are written, and finds little left to wait for then.
  file.start_writeback();
  ec = file.close();
  if (ec) return fail_call("close", {named}, ec);
  return md5 != nullptr ? md5->finish() : std::array<unsigned char, 16>{};
}

template <class Reader>
Result<Compared> compare_entry_file(Reader& reader, const ZipEntryHandle& handle,
                                    std::unique_ptr<platform::InputFile> disk,
                                    const std::string& existing, const std::string& out,
                                    std::optional<std::int64_t> time, platform::Md5& md5,
                                    const std::function<bool()>* cancelled,
                                    const std::string* shown) {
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
  state.file.start_writeback();
  ec = state.file.close();
  if (ec) return fail_call("close", {named}, ec);
  return Compared{false, md5.finish()};
}

template Result<std::array<unsigned char, 16>> write_entry_file(
    ZipArchive&, const ZipEntryHandle&, const std::string&, std::optional<std::int64_t>,
    platform::Md5*, const std::function<bool()>*, const std::string*);
template Result<std::array<unsigned char, 16>> write_entry_file(
    ZipReader&, const ZipEntryHandle&, const std::string&, std::optional<std::int64_t>,
    platform::Md5*, const std::function<bool()>*, const std::string*);
template Result<Compared> compare_entry_file(ZipArchive&, const ZipEntryHandle&,
                                             std::unique_ptr<platform::InputFile>,
                                             const std::string&, const std::string&,
                                             std::optional<std::int64_t>, platform::Md5&,
                                             const std::function<bool()>*, const std::string*);
template Result<Compared> compare_entry_file(ZipReader&, const ZipEntryHandle&,
                                             std::unique_ptr<platform::InputFile>,
                                             const std::string&, const std::string&,
                                             std::optional<std::int64_t>, platform::Md5&,
                                             const std::function<bool()>*, const std::string*);

}  // namespace zelkor
