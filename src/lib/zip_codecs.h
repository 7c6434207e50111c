#pragma once

// The compression methods of zip entries, behind one streaming interface. Used only by zip.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.h"
#include "zip_entry.h"

namespace zelkor {

/// Whether the reader decompresses `method`.
bool zip_method_supported(std::uint16_t method);

/// The implementations of Deflate a decoder can use. ISA-L's inflate is about twice as fast as
/// zlib's; both give the same bytes for every valid stream.
enum class InflateBackend { kIsal, kZlib };

/// Whether this build has ISA-L's inflate.
bool isal_inflate_available();

/// The implementation decoders use for Deflate entries they start from now on: ISA-L where the
/// build has it, zlib otherwise. Tests and the fuzz target switch it to run the same data
/// through both; asking for ISA-L in a build without it selects zlib.
void set_inflate_backend(InflateBackend backend);
InflateBackend inflate_backend();

/// A decoder for one entry at a time. The codec states it creates are kept and reset for the
/// next entry, so extracting many small entries allocates little.
class ZipDecoder {
 public:
  /// A decoder with no entry started.
  ZipDecoder();
  /// Frees every codec state.
  ~ZipDecoder();
  ZipDecoder(const ZipDecoder&) = delete;
  ZipDecoder& operator=(const ZipDecoder&) = delete;

  /// Prepares to decode `entry`, whose method must be supported.
  Result<void> start(const ZipEntry& entry);

  /// Decodes from in[0..in_size) into out[0..out_cap) (out_cap > 0). No progress without done
  /// means it needs more input. Malformed data is an error.
  Result<ZipDecodeStep> decode(const unsigned char* in, std::size_t in_size, unsigned char* out,
                               std::size_t out_cap);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor
