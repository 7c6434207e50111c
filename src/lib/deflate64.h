#pragma once

#include <cstddef>
#include <memory>

#include "error.h"
#include "zip_entry.h"

namespace zelkor {

/// A streaming Deflate64 decoder: Deflate with a 64 KiB window, length code 285 carrying 16 extra
/// bits (lengths 3..65538) and distance codes 30 and 31 (distances up to 65536). It keeps all its
/// state between calls, so input and output may be split anywhere; it uses a fixed amount of
/// memory (about 330 KiB) whatever the input.
class Deflate64Decoder {
 public:
  /// Makes a decoder at the start of a stream.
  Deflate64Decoder();
  /// Frees the window and tables.
  ~Deflate64Decoder();
  Deflate64Decoder(const Deflate64Decoder&) = delete;
  Deflate64Decoder& operator=(const Deflate64Decoder&) = delete;

  /// Decodes from in[0..in_size) into out[0..out_cap); returns how many bytes it took and gave,
  /// and whether the final block has ended; an error for malformed data. Input bytes it took are
  /// kept in its bit state, so the caller passes on only the rest. It returns consumed == 0 and
  /// produced == 0 without done only when it needs more input (or when out_cap is 0 and 32 KiB
  /// of output already wait). After an error every later call returns the same error; after
  /// done it takes no more input, and bytes after the end of the stream are not consumed.
  Result<ZipDecodeStep> decode(const unsigned char* in, std::size_t in_size, unsigned char* out,
                               std::size_t out_cap);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkor
