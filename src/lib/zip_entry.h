#pragma once

// What the zip reader and the compression methods share: the method numbers, one entry of the
// central directory, and what one decoding call did.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelkor {

/// Compression methods the reader decompresses.
inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflate = 8;
inline constexpr std::uint16_t kZipDeflate64 = 9;
inline constexpr std::uint16_t kZipBzip2 = 12;
inline constexpr std::uint16_t kZipLzma = 14;
inline constexpr std::uint16_t kZipZstdOld = 20;
inline constexpr std::uint16_t kZipZstd = 93;
inline constexpr std::uint16_t kZipXz = 95;

/// One entry of an archive's central directory.
struct ZipEntry {
  std::string name;  // UTF-8 with "/" separators ("\\" is read as "/"); directories end in "/"
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  /// The modification time in seconds since 1970-01-01 UTC from an extended timestamp (0x5455)
  /// or NTFS (0x000a) extra field, when the entry has one; otherwise the DOS time counts.
  std::optional<std::int64_t> mtime{};
  std::uint8_t made_by_host = 0;  // the system that wrote the entry (0 MS-DOS, 3 Unix, ...)
  std::uint32_t external_attributes = 0;

  /// Whether the entry is a directory (its name ends with "/"; the reader gives that "/" to an
  /// entry marked only by the MS-DOS directory attribute, too).
  bool is_directory() const { return !name.empty() && name.back() == '/'; }

  /// Whether the entry is a symbolic link: written on a Unix-like system with the link type in
  /// the mode of its external attributes.
  bool is_symlink() const {
    const bool unix_like = made_by_host == 3 || made_by_host == 19;
    return unix_like && ((external_attributes >> 16) & 0170000) == 0120000;
  }
};

/// What one call of a decoder did: bytes taken from the input, bytes written to the output, and
/// whether the compressed data has ended and all its output has been given.
struct ZipDecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool done = false;
};

}  // namespace zelkor
