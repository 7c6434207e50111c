#pragma once

// What the zip reader and the compression methods share: the method numbers, one entry of the
// central directory, and what one decoding call did.

#include <cstddef>
#include <cstdint>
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

  /// Whether the entry is a directory (its name ends with "/").
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

/// What one call of a decoder did: bytes taken from the input, bytes written to the output, and
/// whether the compressed data has ended and all its output has been given.
struct ZipDecodeStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool done = false;
};

}  // namespace zelkor
