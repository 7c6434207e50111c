// The compression methods of zip entries: stored, Deflate (ISA-L where the build has it, zlib
// otherwise), Deflate64 (our own decoder), bzip2 (libbz2), LZMA and XZ (liblzma) and Zstandard
// (libzstd).

#include "zip_codecs.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#ifdef ZELKOR_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "deflate64.h"

namespace zelkor {

namespace {

// The zip LZMA header: 2 bytes of encoder version, 2 bytes of properties size, then the
// properties (1 byte lc/lp/pb and 4 bytes of dictionary size).
constexpr std::size_t kLzmaHeaderSize = 4 + 5;
// General-purpose bit 1 for LZMA: the data ends with an end-of-stream marker.
constexpr std::uint16_t kLzmaEosFlag = 0x0002;

#ifdef ZELKOR_HAVE_ISAL
// Compile-time form of the build switch, so ordinary code can test it without another preprocessor
// block.
constexpr bool kHaveIsal = true;
#else
constexpr bool kHaveIsal = false;
#endif

// Shared by all decoders in the process and read when a Deflate entry starts. It is atomic because
// readers on several threads may start entries while another thread switches it.
std::atomic<InflateBackend> g_inflate_backend{kHaveIsal ? InflateBackend::kIsal
                                                        : InflateBackend::kZlib};

#ifdef ZELKOR_HAVE_ISAL
// Takes the place of zlib's msg text, since ISA-L reports only a number. Codes without a case of
// their own fall back to "data error".
const char* isal_error_text(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK:
      return "invalid block";
    case ISAL_INVALID_SYMBOL:
      return "invalid code";
    case ISAL_INVALID_LOOKBACK:
      return "invalid distance too far back";
    case ISAL_NEED_DICT:
      return "need dictionary";
    default:
      return "data error";
  }
}
#endif

}  // namespace

bool isal_inflate_available() { return kHaveIsal; }

void set_inflate_backend(InflateBackend backend) {
  // The request is replaced here rather than in start, so inflate_backend reports what decoders
  // will really use.
  g_inflate_backend.store(kHaveIsal ? backend : InflateBackend::kZlib);
}

InflateBackend inflate_backend() { return g_inflate_backend.load(); }

// Keep this list in step with the switches in ZipDecoder::start and ZipDecoder::decode: a method
// named only here passes this check and then fails in start as unsupported.
bool zip_method_supported(std::uint16_t method) {
  switch (method) {
    case kZipStored:
    case kZipDeflate:
    case kZipDeflate64:
    case kZipBzip2:
    case kZipLzma:
    case kZipXz:
    case kZipZstdOld:
    case kZipZstd:
      return true;
    default:
      return false;
  }
}

// Codec states for one decoder. An entry uses the state of its own method, and the others stay
// idle until an entry needs them. The ready flags and null pointers record which states exist, so
// start can choose between creating and resetting, and the destructor frees only what was made.
struct ZipDecoder::Impl {
  // The default 0 equals kZipStored, so with both sizes 0 a decode call before any start reports
  // done with no bytes.
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  // Compressed bytes taken so far in this entry. Only stored and Zstandard entries count them,
  // because their end is judged against compressed_size; the other methods find the end in their
  // own stream.
  std::uint64_t consumed_total = 0;

  z_stream zlib{};
  bool zlib_ready = false;

#ifdef ZELKOR_HAVE_ISAL
  // About 40 KiB of window and tables: on the heap, made on first use.
  std::unique_ptr<inflate_state> isal;
#endif
  // The choice made when the entry started. It holds for the whole entry, so a backend switch
  // between two decode calls cannot move a half-read stream to the other library.
  bool use_isal = false;

  bz_stream bzip{};
  bool bzip_ready = false;

  // Shared by LZMA and XZ entries. liblzma lets a used stream be initialised again without
  // lzma_end, so starting either kind replaces the previous decoder.
  lzma_stream lzma = LZMA_STREAM_INIT;
  std::array<unsigned char, kLzmaHeaderSize> lzma_header{};
  // The nine header bytes may arrive over several decode calls; this counts those collected so
  // far.
  std::size_t lzma_header_have = 0;
  bool lzma_started = false;

  ZSTD_DStream* zstd = nullptr;

  std::unique_ptr<Deflate64Decoder> deflate64;

  ~Impl() {
    if (zlib_ready) inflateEnd(&zlib);
    if (bzip_ready) BZ2_bzDecompressEnd(&bzip);
    // Needs no ready flag: lzma_end accepts a stream that has only been set to LZMA_STREAM_INIT.
    lzma_end(&lzma);
    if (zstd != nullptr) ZSTD_freeDStream(zstd);
  }

  // Clears the flag along with the state, so a later start or the destructor does not free it a
  // second time.
  void end_bzip() {
    if (bzip_ready) BZ2_bzDecompressEnd(&bzip);
    bzip_ready = false;
  }

  Result<ZipDecodeStep> decode_stored(const unsigned char* in, std::size_t in_size,
                                      unsigned char* out, std::size_t out_cap) {
    // Cannot wrap below zero, since n never exceeds what is left. With 10 bytes left, 300 in the
    // input and room for 4, n is 4 and the next call sees 6 left. An empty entry is done on its
    // first call.
    const std::uint64_t left = compressed_size - consumed_total;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, std::min(in_size, out_cap)));
    // memcpy must not be given null pointers even for zero bytes, hence the test.
    if (n > 0) std::memcpy(out, in, n);
    consumed_total += n;
    return ZipDecodeStep{n, n, consumed_total == compressed_size};
  }

  Result<ZipDecodeStep> decode_deflate(const unsigned char* in, std::size_t in_size,
                                       unsigned char* out, std::size_t out_cap) {
    zlib.next_in = const_cast<unsigned char*>(in);
    zlib.avail_in = static_cast<uInt>(in_size);
    zlib.next_out = out;
    zlib.avail_out = static_cast<uInt>(out_cap);
    const int rc = inflate(&zlib, Z_NO_FLUSH);
    const ZipDecodeStep step{in_size - zlib.avail_in, out_cap - zlib.avail_out, rc == Z_STREAM_END};
    // Z_BUF_ERROR only says that no progress was possible with these buffers. It is passed on as a
    // step without progress, which asks the caller for more input.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return fail(fmt::format("inflate: {}", zlib.msg != nullptr ? zlib.msg : zError(rc)));
    }
    return step;
  }

  Result<ZipDecodeStep> decode_isal([[maybe_unused]] const unsigned char* in,
                                    [[maybe_unused]] std::size_t in_size,
                                    [[maybe_unused]] unsigned char* out,
                                    [[maybe_unused]] std::size_t out_cap) {
#ifdef ZELKOR_HAVE_ISAL
    inflate_state& st = *isal;
    // The input is only read; the field is not const in ISA-L's interface.
    st.next_in = const_cast<unsigned char*>(in);
    st.avail_in = static_cast<std::uint32_t>(in_size);
    st.next_out = out;
    st.avail_out = static_cast<std::uint32_t>(out_cap);
    const int rc = isal_inflate(&st);
    // The end is read from the block state because the return code is the same success value in
    // mid-stream and at the end.
    const ZipDecodeStep step{in_size - st.avail_in, out_cap - st.avail_out,
                             st.block_state == ISAL_BLOCK_FINISH};
    // ISA-L's data errors are negative, while its positive codes are ordinary stops such as
    // running out of input. ISAL_NEED_DICT is positive too but cannot be continued from, so it is
    // tested by name.
    if (rc < 0 || rc == ISAL_NEED_DICT) {
      return fail(fmt::format("inflate: {}", isal_error_text(rc)));
    }
    return step;
#else
    return fail("inflate: ISA-L is not part of this build");
#endif
  }

  Result<ZipDecodeStep> decode_deflate64(const unsigned char* in, std::size_t in_size,
                                         unsigned char* out, std::size_t out_cap) {
    auto step = deflate64->decode(in, in_size, out, out_cap);
    if (!step) return fail(wrap_error(std::move(step.error()), "Deflate64 data is damaged"));
    return *step;
  }

  Result<ZipDecodeStep> decode_bzip2(const unsigned char* in, std::size_t in_size,
                                     unsigned char* out, std::size_t out_cap) {
    bzip.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
    bzip.avail_in = static_cast<unsigned>(in_size);
    bzip.next_out = reinterpret_cast<char*>(out);
    bzip.avail_out = static_cast<unsigned>(out_cap);
    const int rc = BZ2_bzDecompress(&bzip);
    const ZipDecodeStep step{in_size - bzip.avail_in, out_cap - bzip.avail_out,
                             rc == BZ_STREAM_END};
    // libbz2 returns BZ_OK when it merely runs out of input or output space, so there is no
    // separate no-progress code to let through.
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      return fail(fmt::format("bzip2 data is damaged (libbz2 error {})", rc));
    }
    // The state is released at the end of the stream, as libbz2 offers no reset; start creates a
    // new one for the next entry.
    if (step.done) end_bzip();
    return step;
  }

  Result<ZipDecodeStep> decode_lzma(const unsigned char* in, std::size_t in_size,
                                    unsigned char* out, std::size_t out_cap) {
    // Header bytes taken in this call. If calls bring 4 and then 100 bytes, the first returns 4
    // consumed and no output; the second takes 5 more, starts the decoder and feeds it the other
    // 95. Consumed is measured from in_size, so it includes the header bytes.
    std::size_t taken = 0;
    if (!lzma_started) {
      const std::size_t n = std::min(in_size, kLzmaHeaderSize - lzma_header_have);
      std::memcpy(lzma_header.data() + lzma_header_have, in, n);
      lzma_header_have += n;
      taken = n;
      if (lzma_header_have < kLzmaHeaderSize) return ZipDecodeStep{taken, 0, false};
      ZK_TRY_VOID(start_lzma(out, out_cap));
    }
    lzma.next_in = in + taken;
    lzma.avail_in = in_size - taken;
    lzma.next_out = out;
    lzma.avail_out = out_cap;
    const lzma_ret rc = lzma_code(&lzma, LZMA_RUN);
    const ZipDecodeStep step{in_size - lzma.avail_in, out_cap - lzma.avail_out,
                             rc == LZMA_STREAM_END};
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) {
      return fail(fmt::format("LZMA data is damaged (liblzma error {})", static_cast<int>(rc)));
    }
    return step;
  }

  // Starts liblzma's decoder for the .lzma format on a header made from the zip LZMA header.
  Result<void> start_lzma(unsigned char* scratch, std::size_t scratch_cap) {
    const unsigned props_size = lzma_header[2] | (lzma_header[3] << 8);
    if (props_size != 5) {
      return fail(fmt::format("LZMA properties of unsupported size {}", props_size));
    }
    // A dictionary larger than the whole output is never referenced; capping it keeps a damaged
    // header from reserving gigabytes.
    std::uint64_t dict = static_cast<std::uint64_t>(lzma_header[5]) |
                         (static_cast<std::uint64_t>(lzma_header[6]) << 8) |
                         (static_cast<std::uint64_t>(lzma_header[7]) << 16) |
                         (static_cast<std::uint64_t>(lzma_header[8]) << 24);
    // A header asking for 64 MiB in an entry of 10000 bytes gives 10000, and in an entry of 100
    // bytes gives 4096. The result never exceeds 32 bits, so the four bytes written below hold it
    // whole.
    dict = std::max<std::uint64_t>(std::min(dict, uncompressed_size), 4096);
    // The .lzma header: one properties byte, four of dictionary size and eight of uncompressed
    // size, both little-endian. A size of 1000 is stored as E8 03 and six zeros. All bits set
    // means the size is unknown.
    std::array<unsigned char, 13> alone{};
    alone[0] = lzma_header[4];
    for (int i = 0; i < 4; ++i) alone[1 + i] = static_cast<unsigned char>(dict >> (8 * i));
    // With an end marker the decoder stops at the marker; without one it stops at the size.
    const std::uint64_t size = (flags & kLzmaEosFlag) != 0 ? UINT64_MAX : uncompressed_size;
    for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<unsigned char>(size >> (8 * i));

    // UINT64_MAX turns off liblzma's memory limit; the dictionary cap above bounds the memory
    // instead.
    if (lzma_alone_decoder(&lzma, UINT64_MAX) != LZMA_OK) {
      return fail("LZMA decoder could not be started");
    }
    lzma.next_in = alone.data();
    lzma.avail_in = alone.size();
    // Only the made-up header is fed here, which yields no output, so the caller's buffer is still
    // unused when decode_lzma passes it in again for the real data.
    while (lzma.avail_in > 0) {
      lzma.next_out = scratch;
      lzma.avail_out = scratch_cap;
      const lzma_ret rc = lzma_code(&lzma, LZMA_RUN);
      if (rc != LZMA_OK) {
        return fail(
            fmt::format("LZMA properties are invalid (liblzma error {})", static_cast<int>(rc)));
      }
    }
    lzma_started = true;
    return {};
  }

  Result<ZipDecodeStep> decode_xz(const unsigned char* in, std::size_t in_size, unsigned char* out,
                                  std::size_t out_cap) {
    lzma.next_in = in;
    lzma.avail_in = in_size;
    lzma.next_out = out;
    lzma.avail_out = out_cap;
    const lzma_ret rc = lzma_code(&lzma, LZMA_RUN);
    const ZipDecodeStep step{in_size - lzma.avail_in, out_cap - lzma.avail_out,
                             rc == LZMA_STREAM_END};
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) {
      return fail(fmt::format("XZ data is damaged (liblzma error {})", static_cast<int>(rc)));
    }
    return step;
  }

  Result<ZipDecodeStep> decode_zstd(const unsigned char* in, std::size_t in_size,
                                    unsigned char* out, std::size_t out_cap) {
    ZSTD_inBuffer input{in, in_size, 0};
    ZSTD_outBuffer output{out, out_cap, 0};
    const std::size_t rc = ZSTD_decompressStream(zstd, &output, &input);
    if (ZSTD_isError(rc)) {
      return fail(fmt::format("Zstandard data is damaged: {}", ZSTD_getErrorName(rc)));
    }
    consumed_total += input.pos;
    // A frame has ended; another one may follow in the same entry.
    const bool done = rc == 0 && consumed_total == compressed_size;
    return ZipDecodeStep{input.pos, output.pos, done};
  }
};

ZipDecoder::ZipDecoder() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ZipDecoder::~ZipDecoder() = default;

// Resets the per-entry fields, then readies the state of the entry's method. It must run before
// the first decode of each entry, also when the previous entry was abandoned halfway.
Result<void> ZipDecoder::start(const ZipEntry& entry) {
  Impl& d = *impl_;
  d.method = entry.method;
  d.flags = entry.flags;
  d.uncompressed_size = entry.uncompressed_size;
  d.compressed_size = entry.compressed_size;
  d.consumed_total = 0;
  switch (entry.method) {
    case kZipStored:
      return {};
    case kZipDeflate: {
#ifdef ZELKOR_HAVE_ISAL
      // Relaxed order is enough: only the value itself matters, and no other data is published
      // through it.
      d.use_isal = g_inflate_backend.load(std::memory_order_relaxed) == InflateBackend::kIsal;
      if (d.use_isal) {
        if (!d.isal) d.isal = std::make_unique<inflate_state>();
        isal_inflate_init(d.isal.get());
        // Set after isal_inflate_init, which puts this field back to its default.
        d.isal->crc_flag = ISAL_DEFLATE;  // raw Deflate; the reader checks the CRC itself
        return {};
      }
#endif
      // Negative window bits select raw Deflate, without zlib's header and checksum. A reset keeps
      // that setting and the allocated memory.
      const int rc = d.zlib_ready ? inflateReset(&d.zlib) : inflateInit2(&d.zlib, -MAX_WBITS);
      if (rc != Z_OK) return fail(fmt::format("inflateInit2: {}", zError(rc)));
      d.zlib_ready = true;
      return {};
    }
    case kZipDeflate64:
      d.deflate64 = std::make_unique<Deflate64Decoder>();
      return {};
    case kZipBzip2: {
      d.end_bzip();
      // Null allocator fields make libbz2 use malloc and free; they must be set before the init
      // call.
      d.bzip = bz_stream{};
      const int rc = BZ2_bzDecompressInit(&d.bzip, 0, 0);
      if (rc != BZ_OK) return fail(fmt::format("BZ2_bzDecompressInit: error {}", rc));
      d.bzip_ready = true;
      return {};
    }
    case kZipLzma:
      // The decoder itself starts in decode_lzma, once the header at the front of the data is
      // complete.
      d.lzma_header_have = 0;
      d.lzma_started = false;
      return {};
    case kZipXz:
      // An .xz stream of its own: liblzma checks its integrity check as well.
      if (lzma_stream_decoder(&d.lzma, UINT64_MAX, 0) != LZMA_OK) {
        return fail("XZ decoder could not be started");
      }
      return {};
    case kZipZstd:
    case kZipZstdOld:
      if (d.zstd == nullptr) {
        d.zstd = ZSTD_createDStream();
        if (d.zstd == nullptr) return fail("ZSTD_createDStream failed");
      } else {
        // Drops any unfinished frame but keeps the context and its parameters for reuse.
        ZSTD_DCtx_reset(d.zstd, ZSTD_reset_session_only);
      }
      return {};
    default:
      return fail(fmt::format("unsupported compression method {}", entry.method));
  }
}

Result<ZipDecodeStep> ZipDecoder::decode(const unsigned char* in, std::size_t in_size,
                                         unsigned char* out, std::size_t out_cap) {
  Impl& d = *impl_;
  switch (d.method) {
    case kZipStored:
      return d.decode_stored(in, in_size, out, out_cap);
    case kZipDeflate:
      if (d.use_isal) return d.decode_isal(in, in_size, out, out_cap);
      return d.decode_deflate(in, in_size, out, out_cap);
    case kZipDeflate64:
      return d.decode_deflate64(in, in_size, out, out_cap);
    case kZipBzip2:
      return d.decode_bzip2(in, in_size, out, out_cap);
    case kZipLzma:
      return d.decode_lzma(in, in_size, out, out_cap);
    case kZipXz:
      return d.decode_xz(in, in_size, out, out_cap);
    case kZipZstd:
    case kZipZstdOld:
      return d.decode_zstd(in, in_size, out, out_cap);
    default:
      return fail(fmt::format("unsupported compression method {}", d.method));
  }
}

}  // namespace zelkor
