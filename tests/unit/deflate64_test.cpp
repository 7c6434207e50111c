#include "deflate64.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "paths.h"
#include "test_support.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// What decoding a whole stream came to: the output and input used when it ended, or the error
// message ("truncated" when input ran out first).
struct Outcome {
  bool ok = false;
  Bytes output;
  std::size_t consumed = 0;
  std::string error;
};

// Feeds `data` the way the zip reader does: at most in_chunk new bytes offered after the
// unconsumed rest, an output buffer of out_chunk bytes each call.
Outcome decode_all(const Bytes& data, std::size_t in_chunk, std::size_t out_chunk) {
  Deflate64Decoder decoder;
  Outcome outcome;
  Bytes out(out_chunk);
  std::size_t pos = 0;
  for (;;) {
    std::size_t n = std::min(in_chunk, data.size() - pos);
    auto step = decoder.decode(data.data() + pos, n, out.data(), out.size());
    if (!step) {
      outcome.error = step.error().message;
      return outcome;
    }
    if (step->consumed > n || step->produced > out.size()) {
      outcome.error = "out of bounds";
      return outcome;
    }
    pos += step->consumed;
    outcome.output.insert(outcome.output.end(), out.begin(), out.begin() + step->produced);
    if (step->done) {
      outcome.ok = true;
      outcome.consumed = pos;
      return outcome;
    }
    if (step->consumed == 0 && step->produced == 0) {
      // No progress is allowed only when the decoder has seen all the input there is.
      outcome.error = n < in_chunk || n == 0 ? "truncated" : "stalled";
      return outcome;
    }
  }
}

struct Chunking {
  std::size_t in_chunk;
  std::size_t out_chunk;
};
// Whole input at once, the zip reader's buffers, one byte in at a time, and tiny outputs.
constexpr Chunking kChunkings[] = {
    {std::size_t{1} << 30, std::size_t{1} << 24}, {8192, 8192}, {1, 8192}, {8192, 1}, {3, 7}};

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// Text of random words from a small vocabulary: many short matches, none near 258 bytes.
Bytes words(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                       "eta",   "theta", "iota",  "kappa", "lambda",  "mu"};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % std::size(kWords)];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
    b.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  b.resize(n);
  return b;
}

Bytes repeated(const Bytes& block, int times) {
  Bytes b;
  for (int i = 0; i < times; ++i) b.insert(b.end(), block.begin(), block.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Raw Deflate from zlib; nullopt-like empty result is never produced for these inputs.
Bytes zlib_deflate(const Bytes& data, int level, int strategy) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&zs, data.size()) + 16);
  zs.next_in = const_cast<unsigned char*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Raw inflate with zlib's 32 KiB window; false when zlib rejects the stream.
bool zlib_inflate(const Bytes& data, Bytes& out) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = const_cast<unsigned char*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  unsigned char buf[65536];
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

std::uint32_t le16(const Bytes& b, std::size_t at) { return b.at(at) | (b.at(at + 1) << 8); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

struct ZipEntry {
  std::uint32_t method;
  Bytes data;
};

// The entries of a zip file by name, read through the central directory.
std::map<std::string, ZipEntry> read_zip(const Bytes& zip) {
  std::map<std::string, ZipEntry> entries;
  std::size_t eocd = zip.size() - 22;
  while (le32(zip, eocd) != 0x06054b50) --eocd;
  std::size_t count = le16(zip, eocd + 10);
  std::size_t at = le32(zip, eocd + 16);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(le32(zip, at), 0x02014b50u);
    std::uint32_t method = le16(zip, at + 10);
    std::size_t csize = le32(zip, at + 20);
    std::size_t name_len = le16(zip, at + 28);
    std::size_t local = le32(zip, at + 42);
    std::string name(zip.begin() + at + 46, zip.begin() + at + 46 + name_len);
    EXPECT_EQ(le32(zip, local), 0x04034b50u);
    std::size_t start = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
    entries[name] = {method, Bytes(zip.begin() + start, zip.begin() + start + csize)};
    at += 46 + name_len + le16(zip, at + 30) + le16(zip, at + 32);
  }
  return entries;
}

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Writes LSB-first bit fields the way Deflate packs them, for hand-made streams.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) put((value >> i) & 1);
  }
  // A Huffman code: most significant bit first.
  void code(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((value >> i) & 1);
  }
  // A symbol of the fixed literal/length code.
  void fixed_lit(unsigned sym) {
    if (sym < 144)
      code(0x30 + sym, 8);
    else if (sym < 256)
      code(0x190 + sym - 144, 9);
    else if (sym < 280)
      code(sym - 256, 7);
    else
      code(0xc0 + sym - 280, 8);
  }
  void stored(const Bytes& data, bool final_block) {
    bits(final_block, 1);
    bits(0, 2);
    if (used_ != 0) used_ = 8;  // to the byte boundary
    bytes_.push_back(static_cast<unsigned char>(data.size()));
    bytes_.push_back(static_cast<unsigned char>(data.size() >> 8));
    bytes_.push_back(static_cast<unsigned char>(~data.size()));
    bytes_.push_back(static_cast<unsigned char>(~data.size() >> 8));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    used_ = 8;
  }
  Bytes finish() const { return bytes_; }

 private:
  void put(unsigned bit) {
    if (used_ == 8) {
      bytes_.push_back(0);
      used_ = 0;
    }
    bytes_.back() |= static_cast<unsigned char>(bit << used_++);
  }
  Bytes bytes_;
  unsigned used_ = 8;
};

// Files compressed by 7z with Deflate64, built once for all tests.
class SevenZipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    have_7z_ = std::system("7z i > /dev/null 2>&1") == 0;
    if (!have_7z_) return;
    const test::TempDir temp("zelkor_deflate64");
    const fs::path& dir = temp.path();
    Bytes block40k = random_bytes(40 * 1024, 1);
    Bytes block60k = random_bytes(60 * 1024, 2);
    originals_ = new std::map<std::string, Bytes>{
        // 7z stores empty, tiny and incompressible files, so all of these compress.
        {"small.txt", words(3000, 17)},
        // Far matches: distances near 40 KiB and 60 KiB need distance codes 30 and 31 or
        // at least the 64 KiB window.
        {"repeat40k", repeated(block40k, 5)},
        {"repeat60k", repeated(block60k, 4)},
        {"zeros", Bytes(1 << 20, 0)},
        {"pattern", repeated({'a', 'b', 'c', 'd', 'e'}, 50000)},
        {"mixed", concat({words(2 << 20, 4), random_bytes(500 * 1024, 5), repeated(block60k, 8),
                          words(1 << 20, 6), Bytes(300 * 1024, 'x'), random_bytes(100, 7),
                          repeated(block40k, 10)})},
    };
    std::string command = "cd '" + to_utf8(dir) + "' && 7z a -tzip -mm=Deflate64 x.zip";
    for (const auto& [name, data] : *originals_) {
      std::ofstream(dir / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
      command += " " + name;
    }
    command += " > /dev/null";
    if (std::system(command.c_str()) == 0) {
      entries_ = new std::map<std::string, ZipEntry>(read_zip(read_file(dir / "x.zip")));
    }
  }
  static void TearDownTestSuite() {
    delete originals_;
    delete entries_;
  }
  void SetUp() override {
    if (!have_7z_) ZK_NEED_MISSING("7z is not installed");
    ASSERT_NE(entries_, nullptr) << "7z did not make the test archive";
  }

  static bool have_7z_;
  static std::map<std::string, Bytes>* originals_;
  static std::map<std::string, ZipEntry>* entries_;
};
bool SevenZipTest::have_7z_ = false;
std::map<std::string, Bytes>* SevenZipTest::originals_ = nullptr;
std::map<std::string, ZipEntry>* SevenZipTest::entries_ = nullptr;

TEST_F(SevenZipTest, DecodesEveryFileWithAnySplitOfInputAndOutput) {
  for (const auto& [name, original] : *originals_) {
    const ZipEntry& entry = entries_->at(name);
    ASSERT_EQ(entry.method, 9u) << name;
    for (const Chunking& c : kChunkings) {
      SCOPED_TRACE(name + " in " + std::to_string(c.in_chunk) + " out " +
                   std::to_string(c.out_chunk));
      Outcome outcome = decode_all(entry.data, c.in_chunk, c.out_chunk);
      ASSERT_TRUE(outcome.ok) << outcome.error;
      EXPECT_TRUE(outcome.output == original);
      EXPECT_EQ(outcome.consumed, entry.data.size());
    }
  }
}

TEST_F(SevenZipTest, FarMatchesAreBeyondPlainDeflate) {
  // Shows that the cases above use what Deflate lacks: zlib cannot decode them.
  for (const char* name : {"repeat40k", "repeat60k"}) {
    Bytes out;
    EXPECT_FALSE(zlib_inflate(entries_->at(name).data, out) && out == originals_->at(name)) << name;
  }
}

TEST_F(SevenZipTest, TruncatedStreamsNeverFinish) {
  for (const char* name : {"small.txt", "repeat40k", "mixed"}) {
    const Bytes& data = entries_->at(name).data;
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, data.size() / 2, data.size() - 1}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(cut));
      Bytes part(data.begin(), data.begin() + cut);
      for (const Chunking& c : {kChunkings[0], kChunkings[1]}) {
        Outcome outcome = decode_all(part, c.in_chunk, c.out_chunk);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, "truncated");
      }
    }
  }
}

TEST_F(SevenZipTest, StopsAtTheEndOfTheStream) {
  Bytes data = concat({entries_->at("small.txt").data, random_bytes(100, 8)});
  for (const Chunking& c : kChunkings) {
    Outcome outcome = decode_all(data, c.in_chunk, c.out_chunk);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.consumed, entries_->at("small.txt").data.size());
    EXPECT_TRUE(outcome.output == originals_->at("small.txt"));
  }
}

TEST(Deflate64, DecodesPlainDeflateWithoutLongMatches) {
  // Deflate and Deflate64 differ only in length code 285 and far distances, which zlib does not
  // produce for text of short words, literal-only or stored output.
  struct Case {
    const char* name;
    Bytes data;
    int level;
    int strategy;
  };
  const Case cases[] = {
      {"empty", {}, 6, Z_DEFAULT_STRATEGY},
      {"words", words(300000, 9), 9, Z_DEFAULT_STRATEGY},
      {"fixed", words(5000, 10), 6, Z_FIXED},
      {"literals only", words(200000, 11), 6, Z_HUFFMAN_ONLY},
      {"stored", random_bytes(200000, 12), 0, Z_DEFAULT_STRATEGY},
      {"incompressible", random_bytes(100000, 13), 9, Z_DEFAULT_STRATEGY},
  };
  for (const Case& c : cases) {
    Bytes compressed = zlib_deflate(c.data, c.level, c.strategy);
    for (const Chunking& ch : kChunkings) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(ch.in_chunk));
      Outcome outcome = decode_all(compressed, ch.in_chunk, ch.out_chunk);
      ASSERT_TRUE(outcome.ok) << outcome.error;
      EXPECT_TRUE(outcome.output == c.data);
      EXPECT_EQ(outcome.consumed, compressed.size());
    }
  }
}

TEST(Deflate64, LongestLengthAndFarthestDistance) {
  // 65536 bytes of history in two stored blocks, then length 65538 at distance 65536 and
  // length 3 from code 285 with zero extra bits (258 in plain Deflate).
  Bytes history = random_bytes(65536, 14);
  BitWriter w;
  w.stored(Bytes(history.begin(), history.begin() + 40000), false);
  w.stored(Bytes(history.begin() + 40000, history.end()), false);
  w.bits(1, 1);
  w.bits(1, 2);
  w.fixed_lit(285);
  w.bits(65535, 16);
  w.code(31, 5);
  w.bits(16383, 14);
  w.fixed_lit(285);
  w.bits(0, 16);
  w.code(30, 5);
  w.bits(0, 14);  // distance 32769
  w.fixed_lit(256);
  Bytes expected = history;
  for (std::size_t i = 0; i < 65538; ++i) expected.push_back(expected[expected.size() - 65536]);
  for (std::size_t i = 0; i < 3; ++i) expected.push_back(expected[expected.size() - 32769]);
  for (const Chunking& c : kChunkings) {
    Outcome outcome = decode_all(w.finish(), c.in_chunk, c.out_chunk);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_TRUE(outcome.output == expected);
  }
}

Bytes fixed_block(std::initializer_list<std::pair<unsigned, int>> symbols) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(1, 2);
  for (auto [sym, dist_code] : symbols) {
    w.fixed_lit(sym);
    if (sym > 256) w.code(static_cast<unsigned>(dist_code), 5);  // no extra bits used below
  }
  return w.finish();
}

// A dynamic block header whose code length code has one-bit codes for symbols 1 and 18, and the
// given code length symbols (18 with its 7 extra bits, 1 as itself).
Bytes dynamic_lengths(std::initializer_list<int> zero_runs) {
  BitWriter w;
  w.bits(1, 1);
  w.bits(2, 2);
  w.bits(0, 5);  // 257 literal/length codes
  w.bits(0, 5);  // 1 distance code
  w.bits(14,
         4);  // 18 code length lengths, in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
  for (int i = 0; i < 18; ++i) w.bits(i == 2 || i == 17 ? 1 : 0, 3);
  for (int run : zero_runs) {
    w.code(1, 1);  // symbol 18
    w.bits(static_cast<unsigned>(run - 11), 7);
  }
  return w.finish();
}

TEST(Deflate64, RejectsMalformedStreams) {
  BitWriter oversubscribed;
  oversubscribed.bits(1, 1);
  oversubscribed.bits(2, 2);
  oversubscribed.bits(0, 10);
  oversubscribed.bits(15, 4);
  for (int i = 0; i < 19; ++i) oversubscribed.bits(1, 3);
  BitWriter repeat_first;
  repeat_first.bits(1, 1);
  repeat_first.bits(2, 2);
  repeat_first.bits(0, 10);
  repeat_first.bits(0, 4);  // lengths for 16 17 18 0
  for (int i = 0; i < 4; ++i) repeat_first.bits(2, 3);
  repeat_first.code(1, 2);  // symbol 16 (code 01) first
  repeat_first.bits(0, 2);
  struct Case {
    const char* name;
    Bytes data;
    const char* error;
  };
  const Case cases[] = {
      {"block type 3", {0x07}, "deflate64: invalid block type"},
      {"stored lengths", {0x01, 0x05, 0x00, 0x00, 0x00}, "deflate64: invalid stored block lengths"},
      {"distance before start", fixed_block({{'a', 0}, {257, 1}, {256, 0}}),
       "deflate64: invalid distance"},
      {"match in empty output", fixed_block({{257, 0}, {256, 0}}), "deflate64: invalid distance"},
      {"literal/length 286", fixed_block({{'a', 0}, {286, 0}}),
       "deflate64: invalid literal/length code"},
      {"literal/length 287", fixed_block({{287, 0}}), "deflate64: invalid literal/length code"},
      {"oversubscribed code lengths", oversubscribed.finish(),
       "deflate64: invalid code lengths set"},
      {"repeat with no previous length", repeat_first.finish(),
       "deflate64: invalid bit length repeat"},
      {"repeat past the end", dynamic_lengths({138, 138}), "deflate64: invalid bit length repeat"},
      {"no end-of-block code", dynamic_lengths({138, 120}), "deflate64: missing end-of-block code"},
  };
  for (const Case& c : cases) {
    for (const Chunking& ch : kChunkings) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(ch.in_chunk));
      Outcome outcome = decode_all(c.data, ch.in_chunk, ch.out_chunk);
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.error, c.error);
    }
  }
}

TEST(Deflate64, ErrorsAreSticky) {
  Deflate64Decoder decoder;
  const unsigned char bad[] = {0x07, 0x00};
  unsigned char out[16];
  EXPECT_FALSE(decoder.decode(bad, 1, out, sizeof out));
  auto again = decoder.decode(bad + 1, 1, out, sizeof out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "deflate64: invalid block type");
}

TEST(Deflate64, GarbageAndDamagedStreamsEndTheSameWhateverTheSplit) {
  // Random bytes and valid streams with bytes changed: each must end in an error, as truncated
  // or as a stream, and the same way for every split.
  std::vector<Bytes> inputs;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    inputs.push_back(random_bytes(1 + seed * 7 % 3000, 100 + seed));
  }
  Bytes base = zlib_deflate(words(100000, 15), 9, Z_DEFAULT_STRATEGY);
  std::mt19937 rng(16);
  for (int i = 0; i < 200; ++i) {
    Bytes damaged = base;
    for (int k = 0; k < 1 + i % 4; ++k) damaged[rng() % damaged.size()] ^= 1u << (rng() % 8);
    inputs.push_back(std::move(damaged));
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE("input " + std::to_string(i));
    Outcome whole = decode_all(inputs[i], kChunkings[1].in_chunk, kChunkings[1].out_chunk);
    EXPECT_NE(whole.error, "stalled");
    for (const Chunking& c : {kChunkings[2], kChunkings[4]}) {
      Outcome split = decode_all(inputs[i], c.in_chunk, c.out_chunk);
      EXPECT_EQ(split.ok, whole.ok);
      EXPECT_EQ(split.error, whole.error);
      if (whole.ok) {
        EXPECT_TRUE(split.output == whole.output);
        EXPECT_EQ(split.consumed, whole.consumed);
      }
    }
  }
}

}  // namespace
}  // namespace zelkor
