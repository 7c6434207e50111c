// The zip container: end of central directory (with ZIP64), central directory, local headers,
// and the streaming of an entry's bytes through a decoder with size and CRC-32 checks.

#include "zip.h"

#include <fmt/format.h>
#include <zlib.h>

#ifdef ZELKOR_HAVE_ISAL
#include <isa-l/crc.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "zip_codecs.h"

namespace zelkor {

namespace {

constexpr std::size_t kBufferSize = 8192;
// The buffers of entry reading: compressed input, and decoded output handed to the sink. Large
// enough that a small file is decoded, checked and written in one piece and a large one in few
// system calls; small enough that a reader per worker costs well under a MiB.
constexpr std::size_t kEntryInSize = 64 * 1024;
constexpr std::size_t kEntryOutSize = 256 * 1024;
// The most a local header, its name, its extra field and the data of a small entry take from
// one read of the file.
constexpr std::size_t kEntryCacheSize = 64 * 1024;

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxCommentSize = 65535;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kMethodAes = 99;

constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint32_t kDosDirectoryAttribute = 0x10;

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

}  // namespace

std::optional<std::int64_t> zip_entry_time(const ZipEntry& entry, long utc_offset,
                                           const ZipEntryHandle* handle) {
  if (handle != nullptr && handle->local_mtime) return handle->local_mtime;
  if (entry.mtime) return entry.mtime;
  if (handle != nullptr &&
      (handle->local_dos_date != entry.dos_date || handle->local_dos_time != entry.dos_time)) {
    // Where the headers disagree, the local header's time is the one the common tools take.
    if (auto t = dos_time_to_unix(handle->local_dos_date, handle->local_dos_time, utc_offset)) {
      return t;
    }
  }
  return dos_time_to_unix(entry.dos_date, entry.dos_time, utc_offset);
}

std::uint32_t zip_crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
#ifdef ZELKOR_HAVE_ISAL
  // ISA-L picks carry-less multiplication where the processor has it, many times faster than
  // zlib's tables; the value is the same.
  return crc32_gzip_refl(crc, data, size);
#else
  // zlib takes at most 4 GiB - 1 bytes a call.
  constexpr std::size_t kMaxPiece = std::size_t{1} << 30;
  while (size > 0) {
    const std::size_t n = std::min(size, kMaxPiece);
    crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
    data += n;
    size -= n;
  }
  return crc;
#endif
}

std::string zip_method_text(std::uint16_t method) {
  // The methods of the zip format's registry, by number.
  static constexpr struct {
    std::uint16_t first, last;
    const char* name;
  } kMethods[] = {
      {0, 0, "stored"},
      {1, 1, "Shrink"},
      {2, 5, "Reduce"},
      {6, 6, "Implode"},
      {8, 8, "Deflate"},
      {9, 9, "Deflate64"},
      {10, 10, "PKWARE DCL Implode"},
      {12, 12, "bzip2"},
      {14, 14, "LZMA"},
      {16, 16, "IBM z/OS CMPSC"},
      {18, 18, "IBM TERSE"},
      {19, 19, "IBM LZ77 z"},
      {20, 20, "Zstandard"},
      {93, 93, "Zstandard"},
      {94, 94, "MP3"},
      {95, 95, "XZ"},
      {96, 96, "JPEG"},
      {97, 97, "WavPack"},
      {98, 98, "PPMd"},
      {99, 99, "AES encryption"},
  };
  for (const auto& m : kMethods) {
    if (method >= m.first && method <= m.last) return fmt::format("{} ({})", method, m.name);
  }
  return fmt::format("{} (unknown)", method);
}

struct ZipArchive::Impl {
  std::string path;
  std::FILE* file = nullptr;
  std::uint64_t file_size = 0;
  unsigned char cached[kEntryCacheSize];
  std::uint64_t cached_offset = 0;
  std::size_t cached_size = 0;
  ZipDecoder decoder;
  // The buffers of entry reading, made on the first entry read.
  std::unique_ptr<unsigned char[]> in;
  std::unique_ptr<unsigned char[]> out;

  ~Impl() {
    if (file != nullptr) std::fclose(file);
  }

  Error damaged(std::string_view what) const {
    Error err = make_error(fmt::format("{}: damaged zip archive: {}", path, what));
    err.kind = ErrorKind::damaged_archive;
    return err;
  }

  // Reads `size` bytes at `offset` from the file itself, into `buffer`: one positioned read, so
  // that no seek is needed and readers of the same file never share a position.
  Result<void> read_file(std::uint64_t offset, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    const std::error_code ec = platform::read_file_at(file, offset, buffer, size, got);
    if (ec) return fail_call("read", {path}, ec);
    if (got != size) return fail(damaged("unexpected end of file"));
    return {};
  }

  // Reads exactly `size` bytes at `offset` through the read buffer, which holds the bytes from
  // `cached_offset` on; a miss fills it with `fill` bytes (8 KiB unless asked otherwise) from
  // `offset`. Archives are mostly read front to back, so a local header, the small entry after
  // it and the next header usually come from one read of the file.
  Result<void> read_at(std::uint64_t offset, void* buffer, std::size_t size,
                       std::size_t fill_size = kBufferSize) {
    if (offset > file_size || size > file_size - offset) {
      return fail(damaged("unexpected end of file"));
    }
    auto* to = static_cast<unsigned char*>(buffer);
    while (size > 0) {
      if (offset >= cached_offset && offset < cached_offset + cached_size) {
        const auto skip = static_cast<std::size_t>(offset - cached_offset);
        const std::size_t n = std::min(size, cached_size - skip);
        std::memcpy(to, cached + skip, n);
        to += n;
        offset += n;
        size -= n;
        continue;
      }
      fill_size = std::clamp(fill_size, kBufferSize, kEntryCacheSize);
      if (size >= fill_size) return read_file(offset, to, size);
      const auto fill =
          static_cast<std::size_t>(std::min<std::uint64_t>(fill_size, file_size - offset));
      cached_size = 0;
      ZK_TRY_VOID(read_file(offset, cached, fill));
      cached_offset = offset;
      cached_size = fill;
    }
    return {};
  }

  struct End {
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;     // where the central directory really starts
    std::uint64_t cd_end_limit = 0;  // the central directory must end at or before this
    std::uint64_t shift = 0;         // bytes before the archive, added to every stored offset
  };

  bool has_signature(std::uint64_t offset, std::uint32_t signature) {
    unsigned char sig[4];
    if (offset > file_size || file_size - offset < sizeof sig) return false;
    if (!read_at(offset, sig, sizeof sig)) return false;
    return le32(sig) == signature;
  }

  Result<End> read_end() {
    if (file_size < kEndSize) return fail(damaged("no end of central directory record"));
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
    const std::uint64_t tail_offset = file_size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    ZK_TRY_VOID(read_at(tail_offset, tail.data(), tail.size()));

    // The last record whose comment fits in the file.
    auto fits = [&](std::size_t at) {
      const unsigned char* p = tail.data() + at;
      return le32(p) == kEndSig && at + kEndSize + le16(p + 20) <= tail_size;
    };
    std::size_t at = tail_size - kEndSize + 1;
    bool found = false;
    while (at-- > 0) {
      if (fits(at)) {
        found = true;
        break;
      }
    }
    // A record whose comment length runs past the end of the file (the comment was cut, or
    // its length is wrong) is taken when no other is there: the comment is read as far as it
    // goes.
    bool comment_cut = false;
    if (!found) {
      for (at = tail_size - kEndSize + 1; at-- > 0;) {
        if (le32(tail.data() + at) == kEndSig) {
          found = comment_cut = true;
          break;
        }
      }
    }
    if (!found) return fail(damaged("no end of central directory record"));
    // A record inside the comment of an earlier one cannot be told from the real one: the
    // archive is refused rather than read by a guess.
    for (std::size_t before = at; before-- > 0;) {
      if (fits(before) && before + kEndSize + le16(tail.data() + before + 20) >= at + kEndSize) {
        return fail(damaged("the archive comment holds a second end of central directory record"));
      }
    }
    const unsigned char* p = tail.data() + at;
    // Bytes after the record's comment are padding or a signature that some tools append; the
    // archive is read when the record and the directory it points at agree. Bytes that hold the
    // headers of entries mean that the record found is not the archive's own end (for example
    // one inside data put before an archive whose end record is lost).
    const std::size_t after = comment_cut ? tail_size : at + kEndSize + le16(p + 20);
    const bool trailing = std::any_of(tail.begin() + static_cast<std::ptrdiff_t>(after), tail.end(),
                                      [](unsigned char b) { return b != 0; });
    if (trailing) {
      for (std::size_t i = after; i + 4 <= tail_size; ++i) {
        const std::uint32_t sig = le32(tail.data() + i);
        if (sig == kLocalHeaderSig || sig == kCentralHeaderSig) {
          return fail(damaged(fmt::format(
              "{} bytes of data after the end of central directory record hold entry headers",
              tail_size - after)));
        }
      }
    }
    const std::uint64_t end_offset = tail_offset + at;
    std::uint32_t disk = le16(p + 4);
    std::uint32_t cd_disk = le16(p + 6);
    End end;
    end.entries = le16(p + 10);
    end.cd_size = le32(p + 12);
    end.cd_offset = le32(p + 16);
    end.cd_end_limit = end_offset;

    // The ZIP64 locator lies just before the end record (read apart: with a long comment it
    // can lie before the tail read above).
    unsigned char loc[kZip64LocatorSize];
    bool zip64 = false;
    if (end_offset >= kZip64LocatorSize) {
      ZK_TRY_VOID(read_at(end_offset - kZip64LocatorSize, loc, sizeof loc));
      zip64 = le32(loc) == kZip64LocatorSig;
    }
    if (zip64) {
      const std::uint64_t locator_offset = end_offset - kZip64LocatorSize;
      std::uint64_t z64_offset = le64(loc + 8);
      // With data before the archive the stored offset is short by its size; the record then
      // is found where it lies when it has no extensible data, just before the locator.
      if (z64_offset > locator_offset || locator_offset - z64_offset < kZip64EndSize ||
          !has_signature(z64_offset, kZip64EndSig)) {
        if (locator_offset < kZip64EndSize ||
            !has_signature(locator_offset - kZip64EndSize, kZip64EndSig)) {
          return fail(damaged("ZIP64 end of central directory record not found"));
        }
        z64_offset = locator_offset - kZip64EndSize;
      }
      unsigned char rec[kZip64EndSize];
      ZK_TRY_VOID(read_at(z64_offset, rec, sizeof rec));
      disk = le32(rec + 16);
      cd_disk = le32(rec + 20);
      end.entries = le64(rec + 32);
      end.cd_size = le64(rec + 40);
      end.cd_offset = le64(rec + 48);
      end.cd_end_limit = z64_offset;
    }
    if (disk != 0 || cd_disk != 0) {
      return fail(fmt::format("{}: split zip archives are not supported", path));
    }
    if (end.cd_size > end.cd_end_limit) {
      return fail(damaged("central directory lies outside the file"));
    }
    // The central directory ends where the end record begins. When the stored offset says it
    // starts earlier than that, the difference is data before the archive (a self-extractor's
    // stub, or a file the archive was appended to), and every stored offset is short by it.
    const std::uint64_t real_start = end.cd_end_limit - end.cd_size;
    if (end.cd_offset > real_start) {
      return fail(damaged("central directory lies outside the file"));
    }
    if (end.cd_offset < real_start) {
      const std::uint64_t shift = real_start - end.cd_offset;
      // An archive with a gap before its end record but nothing in front of it reads as it is.
      if (has_signature(real_start, kCentralHeaderSig) || end.entries == 0 ||
          !has_signature(end.cd_offset, kCentralHeaderSig)) {
        end.shift = shift;
        end.cd_offset = real_start;
      }
    }
    if (end.entries > end.cd_size / kCentralHeaderSize) {
      return fail(damaged("central directory too small for its entry count"));
    }
    if ((trailing || comment_cut) && end.entries > 0 &&
        !has_signature(end.cd_offset, kCentralHeaderSig)) {
      return fail(
          damaged("the end of central directory record, with data after it or a comment cut short, "
                  "does not point at a central directory"));
    }
    return end;
  }

  Result<std::vector<ZipEntry>> read_central_directory(const End& end) {
    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<std::size_t>(end.entries));
    std::uint64_t offset = end.cd_offset;
    const std::uint64_t cd_end = end.cd_offset + end.cd_size;
    std::string raw;
    std::vector<unsigned char> extra;
    for (std::uint64_t i = 0; i < end.entries; ++i) {
      unsigned char h[kCentralHeaderSize];
      if (cd_end - offset < kCentralHeaderSize) return fail(damaged("central directory truncated"));
      ZK_TRY_VOID(read_at(offset, h, sizeof h));
      if (le32(h) != kCentralHeaderSig) return fail(damaged("central directory header not found"));
      const std::size_t name_len = le16(h + 28);
      const std::size_t extra_len = le16(h + 30);
      const std::size_t comment_len = le16(h + 32);
      if (cd_end - offset - kCentralHeaderSize < name_len + extra_len + comment_len) {
        return fail(damaged("central directory truncated"));
      }
      raw.resize(name_len);
      extra.resize(extra_len);
      if (name_len > 0) {
        ZK_TRY_VOID(read_at(offset + kCentralHeaderSize, raw.data(), name_len));
      }
      if (extra_len > 0) {
        ZK_TRY_VOID(read_at(offset + kCentralHeaderSize + name_len, extra.data(), extra_len));
      }
      offset += kCentralHeaderSize + name_len + extra_len + comment_len;

      ZipEntry e;
      e.flags = le16(h + 8);
      e.method = le16(h + 10);
      e.dos_time = le16(h + 12);
      e.dos_date = le16(h + 14);
      e.crc32 = le32(h + 16);
      e.compressed_size = le32(h + 20);
      e.uncompressed_size = le32(h + 24);
      const std::uint32_t disk_start = le16(h + 34);
      e.made_by_host = h[5];
      e.external_attributes = le32(h + 38);
      e.local_header_offset = le32(h + 42);
      e.name = zip_entry_name(raw, e.flags, extra);
      e.mtime = zip_extra_mtime(extra);
      // Some Windows tools write "\" between the components of a name; it is read as the "/"
      // that zip names use, so the entry lands at the same place on every system.
      std::replace(e.name.begin(), e.name.end(), '\\', '/');
      // Tools of MS-DOS descent mark a directory by its attribute alone, without the "/".
      if ((e.external_attributes & kDosDirectoryAttribute) != 0 && !e.is_directory() &&
          !e.name.empty() && e.uncompressed_size == 0) {
        const std::uint32_t mode = (e.external_attributes >> 16) & 0170000;
        const bool unix_like = e.made_by_host == 3 || e.made_by_host == 19;
        if (!unix_like || mode == 0 || mode == 0040000) e.name += '/';
      }

      ZK_TRY_VOID(apply_zip64_extra(e, disk_start, extra));
      if (e.local_header_offset > file_size - end.shift) {
        return fail(damaged(fmt::format("local header of entry {} lies outside the file",
                                        escape_control_chars(e.name))));
      }
      e.local_header_offset += end.shift;
      entries.push_back(std::move(e));
    }
    // An end record that counts fewer entries than its directory holds would leave some out
    // without a word.
    if (cd_end - offset >= 4 && has_signature(offset, kCentralHeaderSig)) {
      return fail(damaged(fmt::format(
          "the end of central directory record counts {} entries, the central directory holds "
          "more",
          end.entries)));
    }
    return entries;
  }

  // Takes the 64-bit values of the fields that are saturated in the header from the ZIP64
  // extra field, in their fixed order.
  Result<void> apply_zip64_extra(ZipEntry& e, std::uint32_t disk_start,
                                 const std::vector<unsigned char>& extra) {
    const bool need_usize = e.uncompressed_size == 0xFFFFFFFF;
    const bool need_csize = e.compressed_size == 0xFFFFFFFF;
    const bool need_offset = e.local_header_offset == 0xFFFFFFFF;
    const bool need_disk = disk_start == 0xFFFF;
    if (!need_usize && !need_csize && !need_offset && !need_disk) return {};
    std::size_t pos = 0;
    while (pos + 4 <= extra.size()) {
      const std::uint16_t id = le16(extra.data() + pos);
      const std::size_t len = le16(extra.data() + pos + 2);
      if (pos + 4 + len > extra.size()) break;
      if (id == kZip64ExtraId) {
        const unsigned char* f = extra.data() + pos + 4;
        std::size_t left = len;
        auto take = [&](std::uint64_t& value) {
          if (left < 8) return false;
          value = le64(f);
          f += 8;
          left -= 8;
          return true;
        };
        std::uint64_t disk = disk_start;
        if ((need_usize && !take(e.uncompressed_size)) ||
            (need_csize && !take(e.compressed_size)) ||
            (need_offset && !take(e.local_header_offset)) ||
            (need_disk && (left < 4 || (disk = le32(f)) != 0))) {
          return fail(damaged(
              fmt::format("bad ZIP64 extra field of entry {}", escape_control_chars(e.name))));
        }
        if (disk != 0) return fail(fmt::format("{}: split zip archives are not supported", path));
        return {};
      }
      pos += 4 + len;
    }
    return fail(damaged(
        fmt::format("missing ZIP64 extra field of entry {}", escape_control_chars(e.name))));
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&& other) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  std::error_code ec;
  impl->file = platform::open_file(to_path(path), "rb", ec);
  if (impl->file == nullptr) return fail_call("open", {path}, ec);
  // The reader keeps its own 8 KiB buffer.
  std::setvbuf(impl->file, nullptr, _IONBF, 0);
  const auto size = std::filesystem::file_size(to_path(path), ec);
  if (ec) return fail_call("file_size", {path}, ec);
  impl->file_size = size;

  const auto end = ZK_TRY(impl->read_end());
  std::vector<ZipEntry> entries = ZK_TRY(impl->read_central_directory(end));
  ZipArchive archive(std::move(impl));
  archive.entries_ = std::move(entries);
  return archive;
}

Result<ZipEntryHandle> ZipArchive::open_entry(std::size_t index) {
  return open_entry_in(*impl_, entries_.at(index), index);
}

Result<void> ZipArchive::read_entry(const ZipEntryHandle& handle, const ZipSink& sink) {
  return read_entry_in(*impl_, entries_.at(handle.index), handle, sink);
}

Result<ZipReader> ZipArchive::reader() const {
  auto impl = std::make_unique<Impl>();
  impl->path = impl_->path;
  impl->file_size = impl_->file_size;
  std::error_code ec;
  impl->file = platform::open_file(to_path(impl->path), "rb", ec);
  if (impl->file == nullptr) return fail_call("open", {impl->path}, ec);
  std::setvbuf(impl->file, nullptr, _IONBF, 0);
  return ZipReader(std::move(impl), entries_);
}

ZipReader::ZipReader(std::unique_ptr<ZipArchive::Impl> impl, std::span<const ZipEntry> entries)
    : impl_(std::move(impl)), entries_(entries) {}
ZipReader::ZipReader(ZipReader&& other) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&& other) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipEntryHandle> ZipReader::open_entry(std::size_t index) {
  return ZipArchive::open_entry_in(*impl_, entries_[index], index);
}

Result<void> ZipReader::read_entry(const ZipEntryHandle& handle, const ZipSink& sink) {
  return ZipArchive::read_entry_in(*impl_, entries_[handle.index], handle, sink);
}

Result<ZipEntryHandle> ZipArchive::open_entry_in(Impl& d, const ZipEntry& e, std::size_t index) {
  if ((e.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || e.method == kMethodAes) {
    return fail(fmt::format(
        "{}: entry {}: encrypted entries are not supported{}; re-pack the archive without "
        "encryption",
        d.path, escape_control_chars(e.name),
        e.method == kMethodAes ? fmt::format(" (method {})", zip_method_text(e.method)) : ""));
  }
  if (!zip_method_supported(e.method)) {
    return fail(fmt::format(
        "{}: entry {}: unsupported compression method {}; re-pack the archive with Deflate", d.path,
        escape_control_chars(e.name), zip_method_text(e.method)));
  }
  unsigned char h[kLocalHeaderSize];
  // One read of the file brings the header and, for a small entry, its data too; the local
  // name and extra field are mostly as long as the central directory's.
  const std::uint64_t fill = kLocalHeaderSize + e.name.size() + 64 + e.compressed_size;
  auto r = d.read_at(e.local_header_offset, h, sizeof h,
                     static_cast<std::size_t>(std::min<std::uint64_t>(fill, kEntryCacheSize)));
  if (!r || le32(h) != kLocalHeaderSig) {
    return fail(
        d.damaged(fmt::format("local header of entry {} not found", escape_control_chars(e.name))));
  }
  const std::uint64_t data_offset =
      e.local_header_offset + kLocalHeaderSize + le16(h + 26) + le16(h + 28);
  if (data_offset > d.file_size || e.compressed_size > d.file_size - data_offset) {
    return fail(d.damaged(fmt::format("data of entry {} runs past the end of the file",
                                      escape_control_chars(e.name))));
  }
  // Headers that disagree on how the data is coded leave nothing to decode it by but a guess.
  if (const std::uint16_t local_method = le16(h + 8); local_method != e.method) {
    return fail(d.damaged(fmt::format(
        "entry {}: the local header gives the method {}, the central directory {}",
        escape_control_chars(e.name), zip_method_text(local_method), zip_method_text(e.method))));
  }
  ZipEntryHandle handle{index, data_offset, std::nullopt, le16(h + 12), le16(h + 10)};
  // The local header's time field, when it has one, is the one the common tools give the file.
  if (const std::size_t extra_len = le16(h + 28); extra_len > 0) {
    unsigned char small[256];
    std::vector<unsigned char> large(extra_len > sizeof small ? extra_len : 0);
    unsigned char* const extra = large.empty() ? small : large.data();
    const std::uint64_t at = e.local_header_offset + kLocalHeaderSize + le16(h + 26);
    if (d.read_at(at, extra, extra_len)) {
      handle.local_mtime = zip_extra_mtime(std::span<const unsigned char>(extra, extra_len));
    }
  }
  return handle;
}

Result<void> ZipArchive::read_entry_in(Impl& d, const ZipEntry& e, const ZipEntryHandle& handle,
                                       const ZipSink& sink) {
  if (!d.in) {
    d.in = std::make_unique<unsigned char[]>(kEntryInSize);
    d.out = std::make_unique<unsigned char[]>(kEntryOutSize);
  }
  unsigned char* const in = d.in.get();
  unsigned char* const out = d.out.get();
  auto entry_text = [&](std::string_view what) {
    return fmt::format("{}: entry {}: {}", d.path, escape_control_chars(e.name), what);
  };
  // Every entry error below says the archive's data are damaged.
  auto entry_error = [&](std::string_view what) {
    Error err = make_error(entry_text(what));
    err.kind = ErrorKind::damaged_archive;
    return err;
  };
  auto started = d.decoder.start(e);
  if (!started) return fail(wrap_error(std::move(started.error()), entry_text("cannot decode")));

  std::uint64_t next_in = handle.data_offset;
  std::uint64_t in_left = e.compressed_size;  // compressed bytes not yet read
  std::size_t in_pos = 0;
  std::size_t in_len = 0;
  std::size_t out_len = 0;
  std::uint64_t total = 0;
  std::uint32_t crc = 0;

  auto flush = [&]() -> Result<void> {
    if (out_len == 0) return {};
    crc = zip_crc32(crc, out, out_len);
    auto written = sink(out, out_len);
    out_len = 0;
    return written;
  };

  for (;;) {
    if (in_pos == in_len && in_left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, kEntryInSize));
      ZK_TRY_VOID(d.read_at(next_in, in, n));
      next_in += n;
      in_left -= n;
      in_pos = 0;
      in_len = n;
    }
    auto step =
        d.decoder.decode(in + in_pos, in_len - in_pos, out + out_len, kEntryOutSize - out_len);
    if (!step) {
      Error err = wrap_error(std::move(step.error()), entry_text("data is damaged"));
      err.kind = ErrorKind::damaged_archive;
      return fail(std::move(err));
    }
    in_pos += step->consumed;
    out_len += step->produced;
    total += step->produced;
    if (total > e.uncompressed_size) {
      return fail(entry_error(
          fmt::format("size mismatch (more than the recorded {} bytes)", e.uncompressed_size)));
    }
    if (step->done) break;
    if (out_len == kEntryOutSize) {
      auto w = flush();
      if (!w) return w;
      continue;
    }
    if (step->consumed == 0 && step->produced == 0) {
      if (in_pos < in_len) return fail(entry_error("data is damaged (decoder stalled)"));
      if (in_left == 0) return fail(entry_error("data ends before the end of its stream"));
    }
  }
  auto w = flush();
  if (!w) return w;
  if (total != e.uncompressed_size) {
    return fail(entry_error(
        fmt::format("size mismatch (recorded {} bytes, decoded {})", e.uncompressed_size, total)));
  }
  if (crc != e.crc32) {
    return fail(entry_error(
        fmt::format("CRC-32 mismatch (recorded {:08x}, computed {:08x})", e.crc32, crc)));
  }
  return {};
}

}  // namespace zelkor
