#pragma once

// The zip reader: the central directory of an archive and the decompressed bytes of its entries.
// The container is read here; the compression methods live in zip_codecs.cpp.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "zip_entry.h"
#include "zip_fields.h"

namespace zelkor {

/// An entry that passed open_entry: readable, with the offset of its compressed data.
struct ZipEntryHandle {
  std::size_t index = 0;
  std::uint64_t data_offset = 0;
  /// The modification time of the local header's extended timestamp or NTFS field, when it
  /// has one: it wins over the central directory's (see zip_entry_time).
  std::optional<std::int64_t> local_mtime{};
  /// The local header's DOS date and time.
  std::uint16_t local_dos_date = 0;
  std::uint16_t local_dos_time = 0;
};

/// Receives an entry's decompressed bytes in order, at most 256 KiB at a time (a smaller entry
/// in one piece).
using ZipSink = std::function<Result<void>(const unsigned char* data, std::size_t size)>;

class ZipReader;

/// An open zip archive. The file stays open, read through an 8 KiB buffer, until the object is
/// destroyed.
class ZipArchive {
 public:
  /// Opens the archive at `path` and reads its central directory.
  static Result<ZipArchive> open(const std::string& path);

  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ~ZipArchive();

  /// The entries in central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  /// Checks that entry `index` can be read: not encrypted, a supported method, an intact local
  /// header with its data inside the file. Reads the local header.
  Result<ZipEntryHandle> open_entry(std::size_t index);

  /// Decompresses the entry into `sink` through fixed buffers and checks its size and CRC-32; a
  /// mismatch is an error naming the entry (the bytes already given to `sink` stay given).
  Result<void> read_entry(const ZipEntryHandle& handle, const ZipSink& sink);

  /// A read handle of its own on the same file (open_entry and read_entry as here), for reading
  /// entries on another thread. It must not outlive this archive.
  Result<ZipReader> reader() const;

 private:
  friend class ZipReader;
  struct Impl;
  explicit ZipArchive(std::unique_ptr<Impl> impl);
  static Result<ZipEntryHandle> open_entry_in(Impl& d, const ZipEntry& e, std::size_t index);
  static Result<void> read_entry_in(Impl& d, const ZipEntry& e, const ZipEntryHandle& handle,
                                    const ZipSink& sink);
  std::unique_ptr<Impl> impl_;
  std::vector<ZipEntry> entries_;
};

/// A compression method as its number and name, e.g. "98 (PPMd)"; "(unknown)" for a number no
/// method has.
std::string zip_method_text(std::uint16_t method);

/// An independent read handle of an open archive: its own file handle, buffers and decoder, so
/// that several threads can read entries of one archive at once, one reader each.
class ZipReader {
 public:
  ZipReader(ZipReader&& other) noexcept;
  ZipReader& operator=(ZipReader&& other) noexcept;
  ~ZipReader();

  /// As ZipArchive::open_entry and ZipArchive::read_entry.
  Result<ZipEntryHandle> open_entry(std::size_t index);
  Result<void> read_entry(const ZipEntryHandle& handle, const ZipSink& sink);

 private:
  friend class ZipArchive;
  ZipReader(std::unique_ptr<ZipArchive::Impl> impl, std::span<const ZipEntry> entries);
  std::unique_ptr<ZipArchive::Impl> impl_;
  std::span<const ZipEntry> entries_;
};

/// The CRC-32 of zip entries (zlib's crc32, computed by ISA-L where the build has it) of `size`
/// bytes at `data`, continued from `crc`, the CRC of the bytes before them (0 for none).
std::uint32_t zip_crc32(std::uint32_t crc, const unsigned char* data, std::size_t size);

/// The time a file extracted from `entry` gets, as the common unzip tools give it: that of the
/// local header's extra field (known once the entry is opened: `handle`), else that of the
/// central directory's, else the DOS date and time, of the local header when it has a valid one,
/// read as wall-clock time at `utc_offset` (see dos_time_to_unix). Extra fields: the extended
/// timestamp (0x5455), else the older Unix field (0x5855), else the NTFS field (0x000a).
std::optional<std::int64_t> zip_entry_time(const ZipEntry& entry, long utc_offset,
                                           const ZipEntryHandle* handle = nullptr);

}  // namespace zelkor
