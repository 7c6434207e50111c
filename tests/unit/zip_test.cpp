// The zip reader and unzip_to, on archives made at test time by real tools (Info-ZIP zip, 7z,
// Python's zipfile) and on small archives written here byte by byte for the cases no tool makes.

#include "zip.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "console.h"
#include "files.h"
#include "paths.h"
#include "platform/platform.h"
#include "test_support.h"
#include "unzip.h"
#include "work_pool.h"
#include "zip_codecs.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// 2021-06-15 12:34:56 as a DOS date and time.
constexpr std::uint16_t kDosDate = ((2021 - 1980) << 9) | (6 << 5) | 15;
constexpr std::uint16_t kDosTime = (12 << 11) | (34 << 5) | (56 / 2);

long utc_offset() { return platform::current_utc_offset().value_or(0); }

// The inflate implementations of this build: ISA-L (when built in) and zlib.
std::vector<InflateBackend> backends() {
  std::vector<InflateBackend> all;
  if (isal_inflate_available()) all.push_back(InflateBackend::kIsal);
  all.push_back(InflateBackend::kZlib);
  return all;
}

const char* backend_name(InflateBackend backend) {
  return backend == InflateBackend::kIsal ? "ISA-L" : "zlib";
}

// Selects an inflate implementation for the scope's lifetime.
class BackendScope {
 public:
  explicit BackendScope(InflateBackend backend) : previous_(inflate_backend()) {
    set_inflate_backend(backend);
  }
  ~BackendScope() { set_inflate_backend(previous_); }
  BackendScope(const BackendScope&) = delete;
  BackendScope& operator=(const BackendScope&) = delete;

 private:
  InflateBackend previous_;
};

std::int64_t expected_crafted_time() {
  const auto day = sys_days{year{2021} / 6 / 15}.time_since_epoch().count();
  return day * 86400 + 12 * 3600 + 34 * 60 + 56 - utc_offset();
}

std::int64_t mtime_of(const fs::path& p) {
  const auto t = file_clock::to_sys(fs::last_write_time(p));
  return duration_cast<seconds>(t.time_since_epoch()).count();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

bool have_tool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// ---------------------------------------------------------------------------------------------
// A minimal zip writer for archives no tool makes: Zstandard entries, a ZIP64 directory with
// every field in the extra field, invalid times, wrong sizes, unknown methods.

struct RawEntry {
  std::string name{};
  std::string data{};  // the uncompressed bytes
  std::uint16_t method = kZipStored;
  std::uint16_t flags = 0;
  std::uint16_t dos_date = kDosDate;
  std::uint16_t dos_time = kDosTime;
  bool zip64 = false;                   // sizes and offset only in the ZIP64 extra field
  bool two_frames = false;              // Zstandard data as two frames
  std::optional<std::uint64_t> size{};  // the recorded uncompressed size, when not the real one
  std::size_t cut = 0;                  // compressed bytes dropped from the end
  std::string central_extra{};          // extra fields of the central directory header
  std::string local_extra{};            // extra fields of the local header
  std::uint16_t made_by = 0x031e;       // Unix, version 3.0
  std::uint32_t external = 0;           // external attributes
};

void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, static_cast<std::uint32_t>(v));
  put32(s, static_cast<std::uint32_t>(v >> 32));
}

std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

std::string xz_compress(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t pos = 0;
  lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                          reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string make_zip(const std::vector<RawEntry>& entries, bool zip64_end = false) {
  std::string zip;
  std::string central;
  for (const auto& e : entries) {
    std::string payload = e.data;
    if (e.method == kZipZstd || e.method == kZipZstdOld) {
      if (e.two_frames) {
        const auto half = e.data.size() / 2;
        payload = zstd_compress(e.data.substr(0, half)) + zstd_compress(e.data.substr(half));
      } else {
        payload = zstd_compress(e.data);
      }
    }
    if (e.method == kZipDeflate) payload = raw_deflate(e.data);
    if (e.method == kZipXz) payload = xz_compress(e.data);
    payload.resize(payload.size() - e.cut);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint64_t usize = e.size.value_or(e.data.size());
    const std::uint64_t offset = zip.size();
    std::string local_extra = e.local_extra;
    std::string central_extra = e.central_extra;
    if (e.zip64) {
      put16(local_extra, 0x0001);
      put16(local_extra, 16);
      put64(local_extra, usize);
      put64(local_extra, payload.size());
      put16(central_extra, 0x0001);
      put16(central_extra, 24);
      put64(central_extra, usize);
      put64(central_extra, payload.size());
      put64(central_extra, offset);
    }
    const auto small = [&](std::uint64_t v) {
      return e.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    };
    put32(zip, 0x04034b50);
    put16(zip, e.zip64 ? 45 : 20);
    put16(zip, e.flags);
    put16(zip, e.method);
    put16(zip, e.dos_time);
    put16(zip, e.dos_date);
    put32(zip, crc);
    put32(zip, small(payload.size()));
    put32(zip, small(usize));
    put16(zip, static_cast<std::uint32_t>(e.name.size()));
    put16(zip, static_cast<std::uint32_t>(local_extra.size()));
    zip += e.name + local_extra + payload;

    put32(central, 0x02014b50);
    put16(central, e.made_by);
    put16(central, e.zip64 ? 45 : 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, e.dos_time);
    put16(central, e.dos_date);
    put32(central, crc);
    put32(central, small(payload.size()));
    put32(central, small(usize));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, static_cast<std::uint32_t>(central_extra.size()));
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.external);
    put32(central, small(offset));
    central += e.name + central_extra;
  }
  const std::uint64_t cd_offset = zip.size();
  zip += central;
  if (zip64_end) {
    const std::uint64_t end64 = zip.size();
    put32(zip, 0x06064b50);
    put64(zip, 44);
    put16(zip, 45);
    put16(zip, 45);
    put32(zip, 0);
    put32(zip, 0);
    put64(zip, entries.size());
    put64(zip, entries.size());
    put64(zip, central.size());
    put64(zip, cd_offset);
    put32(zip, 0x07064b50);
    put32(zip, 0);
    put64(zip, end64);
    put32(zip, 1);
  }
  put32(zip, 0x06054b50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(zip, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(zip, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
  put32(zip, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
  put16(zip, 0);
  return zip;
}

// ---------------------------------------------------------------------------------------------

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> out(size);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

std::uint32_t zlib_crc(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

// The CRC-32 against zlib's crc32, over every length around the block sizes of the folding
// code, at every alignment, and continued across splits as the reader feeds it.
TEST(ZipCrc32, MatchesZlibForEveryLengthAndAlignment) {
  const auto data = random_bytes(9000, 1);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t size = 0; size <= 300; ++size) {
      ASSERT_EQ(zip_crc32(0, data.data() + offset, size), zlib_crc(0, data.data() + offset, size))
          << "offset " << offset << ", size " << size;
    }
  }
  for (const std::size_t size : {1023u, 1024u, 4095u, 8192u, 8191u, 8193u - 16u}) {
    EXPECT_EQ(zip_crc32(0, data.data() + 3, size), zlib_crc(0, data.data() + 3, size)) << size;
  }
}

TEST(ZipCrc32, ContinuesAcrossSplits) {
  const auto data = random_bytes(100000, 2);
  const std::uint32_t whole = zlib_crc(0, data.data(), data.size());
  // Chunks of the reader's 8 KiB, and irregular ones with short and long pieces mixed.
  for (const std::size_t step : {8192u, 7u, 63u, 64u, 65u, 1000u, 4099u}) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < data.size(); at += step) {
      crc = zip_crc32(crc, data.data() + at, std::min(step, data.size() - at));
    }
    EXPECT_EQ(crc, whole) << "step " << step;
  }
}

TEST(ZipCrc32, KnownValues) {
  const std::string text = "123456789";
  EXPECT_EQ(zip_crc32(0, reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            0xCBF43926u);
  const std::vector<unsigned char> zeros(4096, 0);
  EXPECT_EQ(zip_crc32(0, zeros.data(), zeros.size()), zlib_crc(0, zeros.data(), zeros.size()));
  const std::vector<unsigned char> ones(4096, 0xFF);
  EXPECT_EQ(zip_crc32(0xFFFFFFFFu, ones.data(), ones.size()),
            zlib_crc(0xFFFFFFFFu, ones.data(), ones.size()));
  EXPECT_EQ(zip_crc32(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(ZipNames, SafetyOfEntryNames) {
  const struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"a.txt", true},      {"a/b/c.txt", true},     {"dir/", true},
      {"a/..b/c", true},    {"a/b../c", true},       {"./a", true},
      {"...", true},        {"a\\b", true},          {"../x", false},
      {"..", false},        {"a/..", false},         {"a/../b", false},
      {"a/../../x", false}, {"a\\..\\..\\x", false}, {"..\\x", false},
      {"/x", false},        {"\\x", false},          {"//server/x", false},
      {"c:/x", false},      {"c:x", false},          {"C:\\x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_safe_entry_name(c.name), c.safe);
  }
  EXPECT_FALSE(is_safe_entry_name(std::string("..\0x", 4)));
}

TEST(ZipNames, CodePage437) {
  EXPECT_EQ(cp437_to_utf8("plain.txt"), "plain.txt");
  EXPECT_EQ(cp437_to_utf8("\x82t\x82.txt"), "\xC3\xA9t\xC3\xA9.txt");  // été
  EXPECT_EQ(cp437_to_utf8("\xC3\xA9"), "\xE2\x94\x9C\xE2\x8C\x90");    // ├⌐
  EXPECT_EQ(cp437_to_utf8("\xFF\xE1"), "\xC2\xA0\xC3\x9F");            // nbsp ß
}

TEST(ZipTimes, DosDateAndTime) {
  const auto at = [](int y, int mo, int d, int h, int mi, int s) {
    return sys_days{year{y} / mo / d}.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s;
  };
  const auto dos_date = [](int y, int mo, int d) {
    return static_cast<std::uint16_t>(((y - 1980) << 9) | (mo << 5) | d);
  };
  const auto dos_time = [](int h, int mi, int s) {
    return static_cast<std::uint16_t>((h << 11) | (mi << 5) | (s / 2));
  };
  EXPECT_EQ(dos_time_to_unix(kDosDate, kDosTime, 0), at(2021, 6, 15, 12, 34, 56));
  EXPECT_EQ(dos_time_to_unix(kDosDate, kDosTime, 7200), at(2021, 6, 15, 10, 34, 56));
  EXPECT_EQ(dos_time_to_unix(kDosDate, kDosTime, -3600), at(2021, 6, 15, 13, 34, 56));
  EXPECT_EQ(dos_time_to_unix(dos_date(1980, 1, 1), 0, 0), at(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(dos_time_to_unix(dos_date(2107, 12, 31), dos_time(23, 59, 58), 0),
            at(2107, 12, 31, 23, 59, 58));
  EXPECT_EQ(dos_time_to_unix(dos_date(2024, 2, 29), 0, 0), at(2024, 2, 29, 0, 0, 0));

  const struct {
    const char* what;
    std::uint16_t date;
    std::uint16_t time;
  } invalid[] = {
      {"all zero", 0, 0},
      {"month 13", dos_date(2020, 13, 1), 0},
      {"month 0", dos_date(2020, 0, 1), 0},
      {"day 0", dos_date(2020, 1, 0), 0},
      {"February 30", dos_date(2021, 2, 30), 0},
      {"February 29 of a common year", dos_date(2023, 2, 29), 0},
      {"hour 24", kDosDate, dos_time(24, 0, 0)},
      {"minute 60", kDosDate, dos_time(0, 60, 0)},
      {"second 60", kDosDate, static_cast<std::uint16_t>(30)},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dos_time_to_unix(c.date, c.time, 0), std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "out");
    dest_ = root_ / "out" / "dest";
    fs::create_directories(dest_);
  }
  std::string archive_path(const std::string& name = "a.zip") const {
    return to_utf8(root_ / name);
  }
  std::string write_archive(const std::string& bytes, const std::string& name = "a.zip") {
    write_file(root_ / name, bytes);
    return archive_path(name);
  }
  Result<ExtractedFiles> unzip(const std::string& archive) {
    auto zip = ZK_TRY(ZipArchive::open(archive));
    return unzip_to(zip, to_utf8(dest_), "test");
  }
  // Nothing but dest was created next to dest.
  void expect_nothing_outside() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "out")) {
      names.push_back(to_utf8(e.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"dest"});
  }
  // Runs a shell command with {src} and {out} replaced.
  bool run(std::string cmd, const fs::path& src, const std::string& out) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{src}", to_utf8(src)},
                                     {"{out}", out},
                                     {"{py}", to_utf8(root_ / "make.py")}}) {
      for (auto at = cmd.find(key); at != std::string::npos; at = cmd.find(key)) {
        cmd.replace(at, key.size(), value);
      }
    }
    return std::system(cmd.c_str()) == 0;
  }

  test::TempDir tmp_{"zelkor_zip"};
  fs::path root_ = tmp_.path();
  fs::path dest_;
};

constexpr const char* kPythonMaker = R"(
import os, sys, zipfile
method, src, out = sys.argv[1:4]
comp = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED,
        'bzip2': zipfile.ZIP_BZIP2, 'lzma': zipfile.ZIP_LZMA}[method]
target = sys.stdout.buffer if out == '-' else out
with zipfile.ZipFile(target, 'w', comp) as z:
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(root, name)
            z.write(path, os.path.relpath(path, src))
)";

// Text that repeats with a period longer than Deflate's 32 KiB window, so that Deflate64 and
// LZMA reach further back than Deflate can.
std::string long_range_data() {
  std::string block;
  std::uint32_t x = 12345;
  while (block.size() < 50000) {
    x = x * 1103515245 + 12345;
    block += "line " + std::to_string(x % 100000) + " of the block\n";
  }
  std::string data;
  while (data.size() < 300000) data += block;
  return data;
}

// Archives of one source tree made by every tool and method; each must extract to the same
// bytes with the stored modification time, and the sums must be those of the files.
TEST_F(UnzipTest, ArchivesOfRealTools) {
  const fs::path src = root_ / "src";
  const std::map<std::string, std::string> files = {
      {"a/b/c.txt", "hello\n"},
      {"big.bin", long_range_data()},
      {"empty.txt", ""},
      {"top.txt", std::string(20000, 'z') + "end"},
  };
  for (const auto& [name, content] : files) write_file(src / to_path(name), content);
  fs::create_directories(src / "dir");
  // A time an hour ago in whole even seconds: DOS times have two-second steps, and an hour ago
  // the UTC offset is (almost surely) the current one.
  const std::int64_t when =
      (duration_cast<seconds>(system_clock::now().time_since_epoch()).count() - 3600) & ~1LL;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    ASSERT_FALSE(platform::set_file_times(entry.path(), when));
  }
  write_file(root_ / "make.py", kPythonMaker);

  const struct {
    const char* label;
    const char* tool;
    const char* command;
  } kinds[] = {
      {"zip deflate", "zip", "cd {src} && zip -q -r -X {out} ."},
      {"zip stored", "zip", "cd {src} && zip -q -r -X -0 {out} ."},
      {"zip without directory entries", "zip", "cd {src} && zip -q -r -X -D {out} ."},
      {"zip streamed (data descriptors)", "zip", "cd {src} && zip -q -r -X - . | cat > {out}"},
      {"zip forced ZIP64", "zip", "cd {src} && zip -q -r -X -fz {out} ."},
      {"7z deflate", "7z", "cd {src} && 7z a -tzip -bd -bso0 {out} ."},
      {"7z deflate64", "7z", "cd {src} && 7z a -tzip -bd -bso0 -mm=Deflate64 {out} ."},
      {"7z bzip2", "7z", "cd {src} && 7z a -tzip -bd -bso0 -mm=BZip2 {out} ."},
      {"7z lzma", "7z", "cd {src} && 7z a -tzip -bd -bso0 -mm=LZMA {out} ."},
      {"python stored", "/usr/bin/python3", "/usr/bin/python3 {py} stored {src} {out}"},
      {"python deflate", "/usr/bin/python3", "/usr/bin/python3 {py} deflate {src} {out}"},
      {"python bzip2", "/usr/bin/python3", "/usr/bin/python3 {py} bzip2 {src} {out}"},
      {"python lzma", "/usr/bin/python3", "/usr/bin/python3 {py} lzma {src} {out}"},
      {"python deflate streamed", "/usr/bin/python3",
       "/usr/bin/python3 {py} deflate {src} - | cat > {out}"},
  };
  // A missing tool fails the test in CI; elsewhere its archives are left out, the others are
  // still read, and the test is marked skipped at the end.
  std::set<std::string> missing;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    if (!have_tool(kind.tool)) {
      if (test::in_ci()) {
        ADD_FAILURE() << kind.tool << " is not installed (a missing tool fails the tests in CI)";
      } else {
        std::cout << "left out (" << kind.tool << " is not installed): " << kind.label << "\n";
        missing.insert(kind.tool);
      }
      continue;
    }
    const std::string archive = archive_path("a.zip");
    fs::remove(archive);
    ASSERT_TRUE(run(kind.command, src, archive));
    for (const InflateBackend backend : backends()) {
      SCOPED_TRACE(backend_name(backend));
      const BackendScope scope(backend);
      fs::remove_all(dest_);
      fs::create_directories(dest_);

      auto r = unzip(archive);
      ASSERT_TRUE(r) << r.error().message;
      auto& sums = r->sums;
      for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        const fs::path out = dest_ / to_path(name);
        EXPECT_TRUE(read_file(out) == content);
        EXPECT_EQ(mtime_of(out), when);
        auto md5 = get_md5_sum(to_utf8(out));
        ASSERT_TRUE(md5);
        EXPECT_EQ(sums[name], *md5);
      }
      EXPECT_EQ(sums.size(), files.size());
      // Without directory entries an empty directory is not in the archive at all.
      if (std::string(kind.label) != "zip without directory entries") {
        EXPECT_TRUE(fs::is_directory(dest_ / "dir"));
        EXPECT_EQ(mtime_of(dest_ / "dir"), when);
      }
      expect_nothing_outside();
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& tool : missing) names += (names.empty() ? "" : ", ") + tool;
    GTEST_SKIP() << "not installed: " << names;
  }
}

// Entries written here: Zstandard (both method numbers, one and two frames), a ZIP64 directory
// with sizes and offsets only in the extra field, a code page 437 name and a UTF-8 name.
TEST_F(UnzipTest, CraftedArchives) {
  const std::string data = long_range_data();
  const struct {
    const char* label;
    std::vector<RawEntry> entries;
    bool zip64_end;
  } cases[] = {
      {"zstd", {{.name = "d/z.bin", .data = data, .method = kZipZstd}}, false},
      {"zstd two frames",
       {{.name = "d/z.bin", .data = data, .method = kZipZstd, .two_frames = true}},
       false},
      {"zstd old method number", {{.name = "d/z.bin", .data = data, .method = kZipZstdOld}}, false},
      {"xz", {{.name = "d/z.bin", .data = data, .method = kZipXz}}, false},
      {"zip64 everything",
       {{.name = "d/", .zip64 = true}, {.name = "d/z.bin", .data = data, .zip64 = true}},
       true},
      {"same name twice keeps the later",
       {{.name = "d/z.bin", .data = "first"}, {.name = "d/z.bin", .data = data}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = unzip(write_archive(make_zip(c.entries, c.zip64_end)));
    ASSERT_TRUE(r) << r.error().message;
    auto& sums = r->sums;
    const fs::path out = dest_ / "d" / "z.bin";
    EXPECT_TRUE(read_file(out) == data);
    EXPECT_EQ(mtime_of(out), expected_crafted_time());
    EXPECT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums["d/z.bin"], *get_md5_sum(to_utf8(out)));
    expect_nothing_outside();
  }

  fs::remove_all(dest_);
  fs::create_directories(dest_);
  auto r = unzip(write_archive(make_zip({{.name = "\x82t\x82.txt", .data = "cp437"},
                                         {.name = "\xC3\xA9t\xC3\xA9/", .flags = 0x0800}})));
  ASSERT_TRUE(r) << r.error().message;
  const auto& sums = r->sums;
  EXPECT_EQ(read_file(dest_ / to_path("\xC3\xA9t\xC3\xA9.txt")), "cp437");
  EXPECT_TRUE(fs::is_directory(dest_ / to_path("\xC3\xA9t\xC3\xA9")));
  EXPECT_EQ(sums.count("\xC3\xA9t\xC3\xA9.txt"), 1u);
}

// The bar counts entries and is labelled with the label; an empty archive shows an empty bar,
// creates nothing and succeeds.
TEST_F(UnzipTest, ProgressBarAndEmptyArchive) {
  const struct {
    const char* label;
    std::vector<RawEntry> entries;
    const char* count;
  } cases[] = {
      {"empty", {}, "0/0"},
      {"three entries", {{.name = "d/"}, {.name = "d/a", .data = "a"}, {.name = "b"}}, "3/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    std::ostringstream drawn;
    redirect_bar_output(&drawn, 80);
    auto r = unzip(write_archive(make_zip(c.entries)));
    redirect_bar_output(nullptr, 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(drawn.str().find("test: unzip ["), std::string::npos) << drawn.str();
    EXPECT_NE(drawn.str().find(c.count), std::string::npos) << drawn.str();
    EXPECT_EQ(fs::is_empty(dest_), c.entries.empty());
    expect_nothing_outside();
  }
}

// An entry without a calendar date keeps the times the file system gave it and logs a warning.
TEST_F(UnzipTest, InvalidDosTimeKeepsFileSystemTimes) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  auto r = unzip(write_archive(
      make_zip({{.name = "zero.txt", .data = "x", .dos_date = 0, .dos_time = 0},
                {.name = "month13.txt",
                 .data = "y",
                 .dos_date = static_cast<std::uint16_t>((40 << 9) | (13 << 5) | 1)}})));
  spdlog::set_default_logger(previous);
  ASSERT_TRUE(r) << r.error().message;
  for (const char* name : {"zero.txt", "month13.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_GE(mtime_of(dest_ / name), before - 1);
  }
  const auto logged = sink->last_formatted();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("zip entry zero.txt has no valid date and time"), std::string::npos);
}

// Damaged and unsupported archives fail with an error naming the problem (and the entry), and
// write nothing outside the destination.
TEST_F(UnzipTest, DamagedOrUnsupportedArchivesFail) {
  const std::string data = long_range_data();
  const std::string good = make_zip({{.name = "a.txt", .data = "hello"},
                                     {.name = "b/big.bin", .data = data, .method = kZipZstd}});
  std::string flipped_stored = good;
  flipped_stored[30 + 5 + 2] ^= 0x01;  // inside "hello"
  std::string flipped_zstd = good;
  flipped_zstd[good.find("b/big.bin") + 9 + 200] ^= 0x40;
  const std::string deflated = make_zip({{.name = "d.bin", .data = data, .method = kZipDeflate}});
  std::string flipped_deflate = deflated;
  flipped_deflate[30 + 5 + 300] ^= 0x10;
  // A block type of 3, which no Deflate stream has: the first byte's bits 1 and 2.
  std::string bad_block = deflated;
  bad_block[30 + 5] = static_cast<char>(bad_block[30 + 5] | 0x06);
  std::string bad_sig = good;
  bad_sig[0] = 'X';
  // The directory says the first entry's data is longer than the whole file.
  std::string too_long = good;
  const std::size_t cd = static_cast<unsigned char>(good[good.size() - 6]) |
                         (static_cast<unsigned char>(good[good.size() - 5]) << 8) |
                         (static_cast<unsigned char>(good[good.size() - 4]) << 16);
  too_long[cd + 20 + 3] = 0x10;
  // A stored entry read in three pieces: the CRC covers the last one as well.
  std::string long_stored =
      make_zip({{.name = "long.bin", .data = (data + data + data).substr(0, 700 * 1024)}});
  long_stored[30 + 8 + 700 * 1024 - 10] ^= 0x01;

  const struct {
    const char* label;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"flipped byte in stored data", flipped_stored, "entry a.txt: CRC-32 mismatch"},
      {"flipped byte in the last piece of a long stored entry", long_stored,
       "entry long.bin: CRC-32 mismatch"},
      {"flipped byte in zstd data", flipped_zstd, "entry b/big.bin"},
      {"flipped byte in Deflate data", flipped_deflate, "entry d.bin: "},
      {"invalid Deflate block type", bad_block, "entry d.bin: data is damaged"},
      {"Deflate data cut short",
       make_zip({{.name = "d.bin", .data = data, .method = kZipDeflate, .cut = 10}}),
       "entry d.bin: data ends before the end of its stream"},
      {"truncated to its first half", good.substr(0, good.size() / 2),
       "no end of central directory record"},
      {"not a zip at all", "just some text, long enough to hold a record", "damaged zip archive"},
      {"local header missing", bad_sig, "local header of entry a.txt not found"},
      {"data past the end of the file", too_long, "data of entry a.txt runs past the end"},
      {"xz data cut short",
       make_zip({{.name = "x.bin", .data = data, .method = kZipXz, .cut = 10}}),
       "entry x.bin: data ends before the end of its stream"},
      {"zstd data cut short",
       make_zip({{.name = "z.bin", .data = data, .method = kZipZstd, .cut = 10}}),
       "entry z.bin: data ends before the end of its stream"},
      {"recorded size too small", make_zip({{.name = "a.txt", .data = "hello", .size = 3}}),
       "entry a.txt: size mismatch"},
      {"recorded size too large", make_zip({{.name = "a.txt", .data = "hello", .size = 9}}),
       "entry a.txt: size mismatch"},
      {"unknown method", make_zip({{.name = "a.txt", .data = "hello", .method = 6}}),
       "entry a.txt: unsupported compression method 6"},
      {"PPMd", make_zip({{.name = "a.txt", .data = "hello", .method = 98}}),
       "entry a.txt: unsupported compression method 98 (PPMd); re-pack the archive with Deflate"},
      {"AES", make_zip({{.name = "a.txt", .data = "hello", .method = 99}}),
       "entry a.txt: encrypted entries are not supported (method 99 (AES encryption))"},
      {"encryption flag", make_zip({{.name = "a.txt", .data = "hello", .flags = 1}}),
       "entry a.txt: encrypted entries are not supported"},
  };
  for (const InflateBackend backend : backends()) {
    SCOPED_TRACE(backend_name(backend));
    const BackendScope scope(backend);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto r = unzip(write_archive(c.bytes));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
      expect_nothing_outside();
    }
  }
}

TEST_F(UnzipTest, EncryptedEntryOfZipIsRefused) {
  if (!have_tool("zip")) ZK_NEED_MISSING("zip is not installed");
  write_file(root_ / "src" / "secret.txt", "secret");
  ASSERT_TRUE(run("cd {src} && zip -q -P pw {out} secret.txt", root_ / "src", archive_path()));
  auto r = unzip(archive_path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("entry secret.txt: encrypted entries are not supported"),
            std::string::npos)
      << r.error().message;
  EXPECT_FALSE(fs::exists(dest_ / "secret.txt"));
}

// Names that would leave the destination are refused before anything of that entry is
// written; the entries before it stay.
TEST_F(UnzipTest, UnsafeNamesAreRefused) {
  if (!have_tool("/usr/bin/python3")) ZK_NEED_MISSING("/usr/bin/python3 is not installed");
  write_file(root_ / "make_unsafe.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    z.writestr('ok.txt', 'fine')
    z.writestr(zipfile.ZipInfo(sys.argv[1]), 'escaped')
)");
  const char* names[] = {
      "../x", "/zelkor_unzip_test_x", "c:/x", "a\\..\\..\\x", "a/../../x", "..\\x", "../d/", "\\x"};
  ASSERT_FALSE(fs::exists("/zelkor_unzip_test_x"));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const std::string archive = archive_path();
    ASSERT_TRUE(run(std::string("/usr/bin/python3 ") + to_utf8(root_ / "make_unsafe.py") + " '" +
                        name + "' {out}",
                    root_, archive));
    auto r = unzip(archive);
    ASSERT_FALSE(r);
    // The reader turns "\\" into "/".
    std::string read_name = name;
    std::replace(read_name.begin(), read_name.end(), '\\', '/');
    EXPECT_NE(r.error().message.find("zip entry " + read_name), std::string::npos)
        << r.error().message;
    EXPECT_EQ(read_file(dest_ / "ok.txt"), "fine");
    std::vector<std::string> in_dest;
    for (const auto& e : fs::recursive_directory_iterator(dest_)) {
      in_dest.push_back(to_utf8(e.path().lexically_relative(dest_)));
    }
    EXPECT_EQ(in_dest, std::vector<std::string>{"ok.txt"});
    expect_nothing_outside();
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists("/zelkor_unzip_test_x"));
  }
}

// Archives of a few hundred entries extract in order into directories created on demand, and
// the reader streams entries much larger than its buffers.
TEST_F(UnzipTest, ManyEntriesAndReaderApi) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 300; ++i) {
    // Built piecewise: g++ 12 warns falsely (-Wrestrict) on a chain of literal + string at -O3.
    std::string name = "d";
    name += std::to_string(i % 7);
    name += "/f";
    name += std::to_string(i);
    name += ".txt";
    entries.push_back({.name = name,
                       .data = std::string(static_cast<std::size_t>(i) * 37, 'a' + i % 26),
                       .method = i % 2 == 0 ? kZipStored : kZipZstd});
  }
  const std::string archive = write_archive(make_zip(entries));
  auto zip = ZipArchive::open(archive);
  ASSERT_TRUE(zip) << zip.error().message;
  ASSERT_EQ(zip->entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = zip->entries()[i];
    ASSERT_EQ(e.name, entries[i].name);
    EXPECT_EQ(e.uncompressed_size, entries[i].data.size());
    auto handle = zip->open_entry(i);
    ASSERT_TRUE(handle);
    std::string got;
    std::size_t chunks = 0;
    auto r = zip->read_entry(*handle, [&](const unsigned char* p, std::size_t n) -> Result<void> {
      got.append(reinterpret_cast<const char*>(p), n);
      ++chunks;
      return {};
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(got == entries[i].data);
    // An entry that fits the output buffer reaches the sink, and so its file, in one write.
    EXPECT_EQ(chunks, entries[i].data.empty() ? 0u : 1u);
  }
  auto r = unzip(archive);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->sums.size(), entries.size());
  EXPECT_TRUE(read_file(dest_ / "d5" / "f299.txt") == entries[299].data);
}

// The extraction on the work pool gives what extracting entry after entry gives: the later of
// two entries of one name wins, a directory keeps its entry's time only when nothing was
// created in it after that entry, and the sums are those of the files. The listing has every
// directory before what is in it and every file once, in the order the entries first name them.
TEST_F(UnzipTest, ParallelExtractionKeepsTheResultOfArchiveOrder) {
  std::vector<RawEntry> entries = {
      {.name = "early/"},  // its files come after it: it ends with the time of their creation
      {.name = "late/a/x.txt", .data = "x"},
      {.name = "dup.txt", .data = "first", .method = kZipDeflate},
      {.name = "late/"},  // everything in it came before: it keeps the entry's time
      {.name = "empty/"},
      {.name = "mixed/"},
      {.name = "mixed/old.txt", .data = "old"},
  };
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i);
    entries.push_back({.name = "early/f" + n + ".txt",
                       .data = std::string(static_cast<std::size_t>(i) * 301, 'a' + i % 26),
                       .method = i % 3 == 0   ? kZipStored
                                 : i % 3 == 1 ? kZipDeflate
                                              : kZipZstd});
  }
  entries.push_back({.name = "dup.txt", .data = "second", .method = kZipStored});
  entries.push_back({.name = "mixed/sub/new.txt", .data = "new"});
  entries.push_back({.name = "dup.txt", .data = long_range_data(), .method = kZipDeflate});
  const std::string archive = write_archive(make_zip(entries));
  const std::int64_t entry_time = expected_crafted_time();

  WorkPool pool(4);
  for (WorkPool* p : {static_cast<WorkPool*>(nullptr), &pool}) {
    for (const InflateBackend backend : backends()) {
      SCOPED_TRACE(std::string(p == nullptr ? "calling thread" : "pool of 4") + ", " +
                   backend_name(backend));
      const BackendScope scope(backend);
      fs::remove_all(dest_);
      fs::create_directories(dest_);
      auto zip = ZipArchive::open(archive);
      ASSERT_TRUE(zip) << zip.error().message;
      std::atomic<int> calls{0};
      auto r = extract_entries(
          *zip, to_utf8(dest_), [&] { ++calls; }, p);
      ASSERT_TRUE(r) << r.error().message;
      auto& sums = r->sums;
      EXPECT_EQ(calls.load(), static_cast<int>(entries.size()));
      EXPECT_TRUE(read_file(dest_ / "dup.txt") == long_range_data());
      EXPECT_EQ(sums["dup.txt"], *get_md5_sum(to_utf8(dest_ / "dup.txt")));
      for (int i = 0; i < 120; ++i) {
        const fs::path f = dest_ / "early" / ("f" + std::to_string(i) + ".txt");
        ASSERT_TRUE(read_file(f) == entries[7 + static_cast<std::size_t>(i)].data) << i;
        EXPECT_EQ(mtime_of(f), entry_time);
        EXPECT_EQ(sums["early/f" + std::to_string(i) + ".txt"], *get_md5_sum(to_utf8(f)));
      }
      // Files and directories written without a record of their own are not summed.
      EXPECT_EQ(sums.size(), 120u + 4u);
      EXPECT_EQ(r->dirs, (std::vector<std::string>{"early", "late", "late/a", "empty", "mixed",
                                                   "mixed/sub"}));
      std::vector<std::string> files = {"late/a/x.txt", "dup.txt", "mixed/old.txt"};
      for (int i = 0; i < 120; ++i) files.push_back("early/f" + std::to_string(i) + ".txt");
      files.push_back("mixed/sub/new.txt");
      EXPECT_EQ(r->files, files);
      EXPECT_EQ(mtime_of(dest_ / "late"), entry_time);
      EXPECT_EQ(mtime_of(dest_ / "empty"), entry_time);
      EXPECT_NE(mtime_of(dest_ / "early"), entry_time);
      EXPECT_NE(mtime_of(dest_ / "mixed"), entry_time);
      EXPECT_NE(mtime_of(dest_ / "late" / "a"), entry_time);
      expect_nothing_outside();
    }
  }
}

// Whatever the workers' timing, the error is that of the first failing entry in archive order,
// nothing of the entries after a refused name is written, and the entries before stay.
TEST_F(UnzipTest, ParallelExtractionReportsTheFirstErrorInArchiveOrder) {
  auto many = [](std::size_t n) {
    std::vector<RawEntry> entries;
    for (std::size_t i = 0; i < n; ++i) {
      entries.push_back({.name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i),
                         .data = std::string(2000 + i * 13, static_cast<char>('a' + i % 26)),
                         .method = i % 2 == 0 ? kZipDeflate : kZipStored});
    }
    return entries;
  };
  auto bad_size = [](RawEntry& e) { e.size = e.data.size() + 1; };
  struct Case {
    const char* label;
    std::vector<RawEntry> entries;
    std::string message;
    std::size_t kept;  // entries before the failing one, all of which must be there
  };
  std::vector<Case> cases;
  {
    auto e = many(200);
    bad_size(e[150]);
    bad_size(e[60]);
    cases.push_back({"two damaged entries", e, "entry d0/f60: size mismatch", 60});
  }
  {
    auto e = many(200);
    bad_size(e[90]);
    e[40].name = "../escape";
    cases.push_back({"refused name before a damaged entry", e, "zip entry ../escape", 40});
  }
  {
    auto e = many(200);
    bad_size(e[20]);
    e[70].name = "../escape";
    cases.push_back({"damaged entry before a refused name", e, "entry d0/f20: size mismatch", 20});
  }
  {
    auto e = many(100);
    e[30].method = 6;
    e[30].name = "../escape";
    cases.push_back({"an entry that cannot be opened and has a refused name", e,
                     "unsupported compression method 6", 30});
  }
  WorkPool pool(8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string archive = write_archive(make_zip(c.entries));
    for (int round = 0; round < 5; ++round) {
      fs::remove_all(dest_);
      fs::create_directories(dest_);
      auto zip = ZipArchive::open(archive);
      ASSERT_TRUE(zip) << zip.error().message;
      auto r = extract_entries(*zip, to_utf8(dest_), {}, &pool);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
      for (std::size_t i = 0; i < c.kept; ++i) {
        ASSERT_TRUE(read_file(dest_ / to_path(c.entries[i].name)) == c.entries[i].data) << i;
      }
      if (std::string(c.message).starts_with("zip entry")) {
        for (std::size_t i = c.kept; i < c.entries.size(); ++i) {
          ASSERT_FALSE(fs::exists(dest_ / to_path(c.entries[i].name))) << i;
        }
      }
      expect_nothing_outside();
      EXPECT_FALSE(fs::exists(root_ / "out" / "escape"));
    }
  }
}

// A path that is a file for one entry and a directory for another is extracted strictly in
// order, with the error the order gives; names the parallel walk does not take as they are
// ("./a", "a//b") extract as they always did.
TEST_F(UnzipTest, ConflictingAndUnusualNamesExtractInOrder) {
  WorkPool pool(4);
  {
    auto zip_path = write_archive(
        make_zip({{.name = "a", .data = "file"}, {.name = "a/b.txt", .data = "below a file"}}));
    auto zip = ZipArchive::open(zip_path);
    ASSERT_TRUE(zip);
    auto r = extract_entries(*zip, to_utf8(dest_), {}, &pool);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("create_dir("), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(dest_ / "a"), "file");
  }
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  {
    auto zip_path = write_archive(make_zip({{.name = "./x/a.txt", .data = "1"},
                                            {.name = "x//b.txt", .data = "2"},
                                            {.name = "x/a.txt", .data = "3"}}));
    auto zip = ZipArchive::open(zip_path);
    ASSERT_TRUE(zip);
    auto r = extract_entries(*zip, to_utf8(dest_), {}, &pool);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_ / "x" / "a.txt"), "3");
    EXPECT_EQ(read_file(dest_ / "x" / "b.txt"), "2");
    // Listed as the directory holds them.
    EXPECT_EQ(r->dirs, std::vector<std::string>{"x"});
    std::vector<std::string> files = r->files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"x/a.txt", "x/b.txt"}));
    EXPECT_EQ(r->sums.size(), 2u);
    EXPECT_EQ(r->sums["x/a.txt"], *get_md5_sum(to_utf8(dest_ / "x" / "a.txt")));
  }
}

}  // namespace
}  // namespace zelkor

namespace zelkor {
namespace {

// `zip` (ending in an end record without comment) with `comment` as its archive comment.
std::string with_comment(std::string zip, const std::string& comment) {
  zip[zip.size() - 2] = static_cast<char>(comment.size() & 0xFF);
  zip[zip.size() - 1] = static_cast<char>(comment.size() >> 8);
  return zip + comment;
}

// Data put before an archive: a self-extractor's stub holds code, and signatures now and then.
std::string stub(std::size_t size) {
  std::string s = "MZ\x90";
  while (s.size() < size) s += "stub code PK\x01\x02 and more stub ";
  s.resize(size);
  return s;
}

// An archive behind a stub (a self-extractor, an executable with a zip appended) reads as the
// archive alone: every offset is corrected by the stub's size, also in a ZIP64 archive.
TEST_F(UnzipTest, DataBeforeTheArchive) {
  const std::string data = long_range_data();
  const struct {
    const char* label;
    std::string zip;
  } cases[] = {
      {"stored", make_zip({{.name = "d/", .data = ""}, {.name = "d/z.bin", .data = data}})},
      {"deflated", make_zip({{.name = "d/z.bin", .data = data, .method = kZipDeflate}})},
      {"zip64", make_zip({{.name = "d/", .zip64 = true},
                          {.name = "d/z.bin", .data = data, .method = kZipDeflate, .zip64 = true}},
                         true)},
      {"with a comment", with_comment(make_zip({{.name = "d/z.bin", .data = data}}), "a comment")},
  };
  for (const auto& c : cases) {
    for (const std::size_t size : {1, 4096, 70000}) {
      SCOPED_TRACE(std::string(c.label) + " behind " + std::to_string(size) + " bytes");
      fs::remove_all(dest_);
      fs::create_directories(dest_);
      auto r = unzip(write_archive(stub(size) + c.zip));
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_TRUE(read_file(dest_ / "d" / "z.bin") == data);
      EXPECT_EQ(mtime_of(dest_ / "d" / "z.bin"), expected_crafted_time());
      expect_nothing_outside();
    }
  }
  // Zero bytes after the end record (padding) do not disturb the reading either.
  fs::remove_all(dest_);
  fs::create_directories(dest_);
  auto r = unzip(write_archive(stub(100) + make_zip({{.name = "a.txt", .data = "hello"}}) +
                               std::string(512, '\0')));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_ / "a.txt"), "hello");
}

// Offsets that do not fit after the correction are refused, and nothing is read outside the
// file.
TEST_F(UnzipTest, BadDataBeforeTheArchiveIsRefused) {
  const std::string good = make_zip({{.name = "a.txt", .data = "hello"}});
  const std::string good64 = make_zip({{.name = "a.txt", .data = "hello", .zip64 = true}}, true);
  // Bytes cut from the front: the stored offsets point past where the data now lies.
  const std::string front_cut = good.substr(10);
  // A stub that is itself a whole archive, in front of an archive whose end record is lost.
  const std::string inner_end = good + good.substr(0, good.size() - 22);
  // The comment holds a second end record.
  const std::string fake_end = with_comment(good, good.substr(good.size() - 22));
  // The central directory's local header offset is past the end of the file.
  std::string far_header = stub(64) + good;
  far_header[far_header.size() - 22 - 46 - 5 + 42 + 3] = 0x7f;
  // The locator of a ZIP64 archive points nowhere and no record lies before it.
  std::string lost64 = good64;
  lost64.erase(lost64.size() - 22 - 20 - 56, 4);

  const struct {
    const char* label;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"bytes cut from the front", front_cut, "central directory lies outside the file"},
      {"end record inside the stub", inner_end, "bytes of data after the end of central"},
      {"second end record in the comment", fake_end, "comment holds a second end of central"},
      {"local header past the file", far_header, "local header of entry a.txt lies outside"},
      {"ZIP64 end record lost", lost64, "ZIP64 end of central directory record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = unzip(write_archive(c.bytes));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("damaged zip archive"), std::string::npos);
    expect_nothing_outside();
  }
}

// Extra fields as the tools write them.
std::string timestamp_extra(std::int64_t mtime, std::uint8_t flags = 0x01) {
  std::string f;
  put16(f, 0x5455);
  put16(f, 5);
  f += static_cast<char>(flags);
  put32(f, static_cast<std::uint32_t>(mtime));
  return f;
}
std::string ntfs_extra(std::int64_t mtime) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(mtime + 11644473600) * 10000000 + 1234567;
  std::string f;
  put16(f, 0x000a);
  put16(f, 32);
  put32(f, 0);  // reserved
  put16(f, 1);
  put16(f, 24);
  put64(f, ticks);
  put64(f, ticks);  // access
  put64(f, ticks);  // creation
  return f;
}
std::string unicode_path_extra(const std::string& header_name, const std::string& utf8) {
  std::string f;
  put16(f, 0x7075);
  put16(f, static_cast<std::uint32_t>(5 + utf8.size()));
  f += '\x01';
  put32(f, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(header_name.data()),
                                            static_cast<uInt>(header_name.size()))));
  return f + utf8;
}

// The extended timestamp and NTFS fields give the time in UTC and win over the DOS time, which
// is local time; a field of the local header wins over one of the central directory.
TEST_F(UnzipTest, TimesOfExtraFields) {
  constexpr std::int64_t kUtc = 1600000000;  // 2020-09-13 12:26:40 UTC, not the DOS time
  constexpr std::int64_t kOther = 1500000000;
  const struct {
    const char* label;
    std::string central, local;
    std::int64_t expected;
  } cases[] = {
      {"extended timestamp", timestamp_extra(kUtc), timestamp_extra(kUtc), kUtc},
      {"NTFS", ntfs_extra(kUtc), "", kUtc},
      {"both: the extended timestamp wins", ntfs_extra(kOther) + timestamp_extra(kUtc), "", kUtc},
      {"timestamp without a modification time, then NTFS",
       timestamp_extra(kOther, 0x02) + ntfs_extra(kUtc), "", kUtc},
      {"the local header's field wins over the central directory's", timestamp_extra(kOther),
       timestamp_extra(kUtc), kUtc},
      {"the local header's field alone", "", ntfs_extra(kUtc), kUtc},
      {"invalid DOS time, the local header's field", "", timestamp_extra(kUtc), kUtc},
      {"the older Unix field",
       [] {
         std::string f;
         put16(f, 0x5855);
         put16(f, 8);
         put32(f, 1);  // access
         put32(f, kUtc);
         return f;
       }(),
       "", kUtc},
      {"no field: the DOS time", "", "", expected_crafted_time()},
      {"unknown and truncated fields: the DOS time", std::string("\x99\x99\x00\x00\x55\x54\x09", 7),
       "", expected_crafted_time()},
  };
  // Where the headers' DOS times disagree, the local header's counts.
  {
    std::string zip = make_zip({{.name = "f.txt", .data = "x"}});
    zip[10] = static_cast<char>(kDosTime & 0xE0);  // the local header's time: 12:34:00
    auto r = unzip(write_archive(zip));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(mtime_of(dest_ / "f.txt"), expected_crafted_time() - 56);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    const bool bad_dos = std::string_view(c.label).starts_with("invalid");
    const std::uint16_t dos_date = bad_dos ? 0 : kDosDate;
    const std::string zip = make_zip(
        {{.name = "d/f.txt",
          .data = "x",
          .dos_date = dos_date,
          .central_extra = c.central,
          .local_extra = c.local},
         // After the file, so that creating the file does not change the directory's time.
         {.name = "d/", .dos_date = dos_date, .central_extra = c.central, .local_extra = c.local}});
    auto r = unzip(write_archive(zip));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(mtime_of(dest_ / "d" / "f.txt"), c.expected);
    EXPECT_EQ(mtime_of(dest_ / "d"), c.expected);
    // Entry after entry, as archives with unusual names are extracted, the same.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto archive = ZipArchive::open(write_archive(zip));
    ASSERT_TRUE(archive);
    ASSERT_TRUE(extract_in_order(*archive, to_utf8(dest_), {}));
    EXPECT_EQ(mtime_of(dest_ / "d" / "f.txt"), c.expected);
    EXPECT_EQ(mtime_of(dest_ / "d"), c.expected);
  }
}

// Names: the Unicode Path field when its CRC is that of the header's name, the bytes as UTF-8
// when flagged or when they are UTF-8 beyond ASCII, code page 437 otherwise.
TEST(ZipNames, FormsOfEntryNames) {
  const std::string oel = "\xC3\x96lf\xC3\xA4sser.txt";  // Ölfässer.txt
  const auto span = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  const struct {
    const char* label;
    std::string raw;
    std::uint16_t flags;
    std::string extra;
    std::string expected;
  } cases[] = {
      {"Unicode Path field", "%U00D6lf%U00E4sser.txt", 0,
       unicode_path_extra("%U00D6lf%U00E4sser.txt", oel), oel},
      {"Unicode Path field behind another field", "_15.txt", 0,
       timestamp_extra(1) + unicode_path_extra("_15.txt",
                                               "\xE2\x82\xAC"
                                               "15.txt"),
       "\xE2\x82\xAC"
       "15.txt"},
      {"Unicode Path field of another name", "old.txt", 0, unicode_path_extra("new.txt", oel),
       "old.txt"},
      {"Unicode Path field of a later version", "a.txt", 0,
       [&] {
         std::string f = unicode_path_extra("a.txt", oel);
         f[4] = 2;
         return f;
       }(),
       "a.txt"},
      {"UTF-8 flag", "\xC3\xBC/f", 0x0800, "", "\xC3\xBC/f"},
      {"UTF-8 without the flag", "\xC3\xBC/f", 0, "", "\xC3\xBC/f"},
      {"code page 437", "\x81/f", 0, "", "\xC3\xBC/f"},
      {"code page 437 that is no UTF-8", "\x82t\x82", 0, "", "\xC3\xA9t\xC3\xA9"},
      {"plain ASCII", "a/b.txt", 0, "", "a/b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(zip_entry_name(c.raw, c.flags, span(c.extra)), c.expected);
  }
}

// Entries that are no plain files or directories, and archives whose records disagree.
TEST_F(UnzipTest, LinksDosDirectoriesTrailingBytesAndCounts) {
  constexpr std::uint32_t kLink = 0120777u << 16;
  // A link refused before anything of the archive is written.
  {
    auto r =
        unzip(write_archive(make_zip({{.name = "link", .data = "/etc/passwd", .external = kLink},
                                      {.name = "a.txt", .data = "a"}})));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("zip entry link is a symbolic link: refused"),
              std::string::npos)
        << r.error().message;
    EXPECT_TRUE(fs::is_empty(dest_));
  }
  // The same attributes written on MS-DOS mean nothing: a file.
  {
    auto r = unzip(write_archive(
        make_zip({{.name = "link", .data = "text", .made_by = 0x0014, .external = kLink | 0x20}})));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_ / "link"), "text");
  }
  // A directory marked by the MS-DOS attribute alone; a Unix file's attributes keep it a file.
  for (const std::uint16_t made_by : {0x0014, 0x0b14}) {
    SCOPED_TRACE(made_by);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = unzip(write_archive(make_zip(
        {{.name = "d", .made_by = made_by, .external = 0x10}, {.name = "d/f.txt", .data = "f"}})));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_ / "d" / "f.txt"), "f");
    EXPECT_EQ(r->dirs, std::vector<std::string>{"d"});
  }
  {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = unzip(write_archive(
        make_zip({{.name = "e", .made_by = 0x031e, .external = (0100644u << 16) | 0x10}})));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::is_regular_file(dest_ / "e"));
  }
  // Bytes after the end record: padding and signatures are read past; headers of entries there
  // mean that the record found belongs to a stub in front of an archive whose end is lost.
  const std::string good = make_zip({{.name = "a.txt", .data = "hello"}});
  for (const std::string& trailer :
       {std::string("signed by someone\n"), std::string(3, '\xff'), std::string(70000, 'x')}) {
    SCOPED_TRACE(trailer.size());
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = unzip(write_archive(good + trailer));
    if (trailer.size() > 65535) {
      // Further than any end record can lie from the end of the file.
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_damaged_archive(r.error()));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_ / "a.txt"), "hello");
    // Behind a stub, too.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    r = unzip(write_archive(stub(300) + good + trailer));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_ / "a.txt"), "hello");
  }
  // An end record whose comment runs past the end of the file is read as far as it goes.
  {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    std::string cut = with_comment(good, "a comment");
    cut.resize(cut.size() - 4);
    auto r = unzip(write_archive(cut));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(dest_ / "a.txt"), "hello");
    // Without a central directory where it points, it is no end record.
    std::string lost = stub(100) + cut.substr(cut.size() - 22 - 5);
    r = unzip(write_archive(lost));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_damaged_archive(r.error()));
  }
  // Local and central headers that disagree on the method.
  {
    std::string mixed = make_zip({{.name = "a.txt", .data = "hello"}});
    mixed[8] = 8;  // the local header's method: Deflate
    auto r = unzip(write_archive(mixed));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_damaged_archive(r.error()));
    EXPECT_NE(r.error().message.find("entry a.txt: the local header gives the method 8 (Deflate), "
                                     "the central directory 0 (stored)"),
              std::string::npos)
        << r.error().message;
  }
  // An end record that counts fewer entries than its directory holds, or more.
  std::string short_count = make_zip(
      {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}, {.name = "c", .data = "3"}});
  short_count[short_count.size() - 12] = 2;
  short_count[short_count.size() - 14] = 2;
  std::string long_count = short_count;
  long_count[long_count.size() - 12] = 4;
  long_count[long_count.size() - 14] = 4;
  for (const auto& [bytes, message] :
       {std::pair{short_count, "counts 2 entries, the central directory holds more"},
        std::pair{long_count, "central directory"}}) {
    SCOPED_TRACE(message);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = unzip(write_archive(bytes));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_damaged_archive(r.error()));
    EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
    EXPECT_TRUE(fs::is_empty(dest_));
  }
}

// Control characters of entry names never reach a message as they are; an empty name says so.
TEST_F(UnzipTest, ControlCharactersOfNamesAreEscaped) {
  const struct {
    std::string name;
    const char* message;
  } cases[] = {
      {"../\x1b[31mred", "zip entry ../\\x1b[31mred would be extracted outside"},
      {std::string("..\0x", 4), "zip entry ..\\x00x would be extracted outside"},
      {"../a\nb\rc", "zip entry ../a\\x0ab\\x0dc would"},
      {"", "zip entry \"\" has an empty name: refused"},
      {"//", "zip entry \"//\" has an empty name: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto r = unzip(write_archive(make_zip({{.name = c.name, .data = "x"}})));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find_first_of(std::string("\x1b\n\r\0", 4)), std::string::npos);
  }
}

// Entry names with "\\" between components (some Windows tools write them) land where the same
// names with "/" land, on every system; a ".." behind "\\" is still refused.
TEST_F(UnzipTest, BackslashesSeparateComponents) {
  auto zip = ZipArchive::open(
      to_utf8(write_archive(make_zip({{.name = "d\\e\\"}, {.name = "d\\e\\f.txt", .data = "x"}}))));
  ASSERT_TRUE(zip) << zip.error().message;
  ASSERT_EQ(zip->entries().size(), 2u);
  EXPECT_EQ(zip->entries()[0].name, "d/e/");
  EXPECT_TRUE(zip->entries()[0].is_directory());
  EXPECT_EQ(zip->entries()[1].name, "d/e/f.txt");

  auto r =
      unzip(write_archive(make_zip({{.name = "d\\e\\"}, {.name = "d\\e\\f.txt", .data = "x"}})));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dest_ / "d" / "e" / "f.txt"), "x");
  EXPECT_FALSE(unzip(write_archive(make_zip({{.name = "..\\x.txt", .data = "x"}}))));
  expect_nothing_outside();
}

// Methods are named by number and name, with what the user can do about them.
TEST(ZipNames, MethodTexts) {
  EXPECT_EQ(zip_method_text(98), "98 (PPMd)");
  EXPECT_EQ(zip_method_text(99), "99 (AES encryption)");
  EXPECT_EQ(zip_method_text(8), "8 (Deflate)");
  EXPECT_EQ(zip_method_text(77), "77 (unknown)");
}

// An entry whose bytes equal those of the file already on disk is decoded and hashed but not
// written, and listed after the other files; any difference, wherever it falls in the entry, and
// every other reason to write it (no such file, another size, two entries of one name) gives the
// file as always.
TEST_F(UnzipTest, EntriesEqualToFilesOnDiskAreLeftOut) {
  const std::string big = long_range_data() + long_range_data();  // several decoded pieces
  std::string late = big;
  late.back() ^= 1;
  std::string middle = big;
  middle[big.size() / 2] ^= 1;
  const std::vector<RawEntry> entries = {
      {.name = "d/"},
      {.name = "d/same.bin", .data = big, .method = kZipDeflate},
      {.name = "d/late.bin", .data = big, .method = kZipDeflate},
      {.name = "d/middle.bin", .data = big, .method = kZipDeflate},
      {.name = "first.txt", .data = "new text", .method = kZipDeflate},
      {.name = "small.txt", .data = "stored", .method = kZipStored},
      {.name = "shorter.txt", .data = "abc"},
      {.name = "absent.txt", .data = "nothing there"},
      {.name = "dup.txt", .data = "one"},
      {.name = "dup.txt", .data = "two"},
  };
  const std::map<std::string, std::string> on_disk = {
      {"d/same.bin", big},       {"d/late.bin", late},    {"d/middle.bin", middle},
      {"first.txt", "old text"}, {"small.txt", "stored"}, {"shorter.txt", "ab"},
      {"dup.txt", "two"},
  };
  const fs::path disk = root_ / "disk";
  for (const auto& [rel, data] : on_disk) {
    fs::create_directories((disk / rel).parent_path());
    write_file(disk / rel, data);
  }
  const std::string archive = write_archive(make_zip(entries));
  WorkPool pool(4);
  for (WorkPool* p : {static_cast<WorkPool*>(nullptr), &pool}) {
    SCOPED_TRACE(p == nullptr ? "calling thread" : "pool of 4");
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto zip = ZipArchive::open(archive);
    ASSERT_TRUE(zip) << zip.error().message;
    SameOnDisk same;
    same.on_disk = [&](const std::string& rel) {
      return rel == "absent.txt" || on_disk.contains(rel) ? to_utf8(disk / rel) : std::string();
    };
    auto r = extract_entries(*zip, to_utf8(dest_), {}, p, &same);
    ASSERT_TRUE(r) << r.error().message;
    auto& sums = r->sums;
    const std::int64_t t = expected_crafted_time();
    EXPECT_EQ(r->unchanged,
              (std::unordered_map<std::string, std::int64_t>{{"d/same.bin", t}, {"small.txt", t}}));
    EXPECT_EQ(r->files,
              (std::vector<std::string>{"d/late.bin", "d/middle.bin", "first.txt", "shorter.txt",
                                        "absent.txt", "dup.txt", "d/same.bin", "small.txt"}));
    EXPECT_TRUE(r->sources.empty());
    EXPECT_TRUE(r->dir_times.empty());
    EXPECT_FALSE(fs::exists(dest_ / "d" / "same.bin"));
    EXPECT_FALSE(fs::exists(dest_ / "small.txt"));
    for (const char* rel : {"d/late.bin", "d/middle.bin"}) {
      EXPECT_TRUE(read_file(dest_ / rel) == big) << rel;
      EXPECT_EQ(mtime_of(dest_ / rel), t) << rel;
    }
    EXPECT_EQ(read_file(dest_ / "first.txt"), "new text");
    EXPECT_EQ(read_file(dest_ / "shorter.txt"), "abc");
    EXPECT_EQ(read_file(dest_ / "absent.txt"), "nothing there");
    EXPECT_EQ(read_file(dest_ / "dup.txt"), "two");
    // The sums are those of the entries, written or not.
    EXPECT_EQ(sums["d/same.bin"], *get_md5_sum(to_utf8(disk / "d/same.bin")));
    EXPECT_EQ(sums["d/late.bin"], *get_md5_sum(to_utf8(dest_ / "d/late.bin")));
    EXPECT_EQ(sums["small.txt"], *get_md5_sum(to_utf8(disk / "small.txt")));
    EXPECT_EQ(sums.size(), 8u);
    // The files on disk are only read.
    for (const auto& [rel, data] : on_disk) EXPECT_TRUE(read_file(disk / rel) == data) << rel;
    expect_nothing_outside();
  }
}

// Below a directory that is there already, the files to write go flat into one directory of
// the extraction dir (the entries of one name into one file, the later winning), with no copy of
// such a directory, which is reported with the time its copy would have had. Files below a
// directory that is not there, and at the top, are written as always. An entry named like that
// one directory leaves every file where it always goes.
TEST_F(UnzipTest, FilesBelowDirectoriesThatAreThereGoFlat) {
  const std::vector<RawEntry> base = {
      {.name = "d/"},                       // 0: comes before what is in it
      {.name = "d/f.txt", .data = "f"},     // 1
      {.name = "d/same.txt", .data = "s"},  // 2: the same on disk
      {.name = "d/dup.txt", .data = "one"},
      {.name = "d/dup.txt", .data = "two"},  // 3, 4
      {.name = "new/g.txt", .data = "g"},    // 5
      {.name = "top.txt", .data = "t"},      // 6
      {.name = "e/sub/h.txt", .data = "h"},  // 7
      {.name = "e/sub/"},
      {.name = "e/"},  // 8, 9: after what is in them
  };
  const fs::path disk = root_ / "disk";
  fs::create_directories(disk / "d");
  write_file(disk / "d" / "same.txt", "s");
  for (const bool named_like_it : {false, true}) {
    SCOPED_TRACE(named_like_it ? "an entry named like the flat directory" : "flat");
    std::vector<RawEntry> entries = base;
    if (named_like_it) entries.push_back({.name = std::string(kFlatDir) + "/x", .data = "x"});
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto zip = ZipArchive::open(write_archive(make_zip(entries)));
    ASSERT_TRUE(zip) << zip.error().message;
    SameOnDisk same;
    same.on_disk = [&](const std::string& rel) {
      return rel == "d/same.txt" ? to_utf8(disk / rel) : std::string();
    };
    same.dir_there = [](const std::string& rel) { return rel == "d" || rel.starts_with("e"); };
    const auto start = std::chrono::system_clock::now();
    WorkPool pool(4);
    auto r = extract_entries(*zip, to_utf8(dest_), {}, &pool, &same);
    ASSERT_TRUE(r) << r.error().message;
    auto& sums = r->sums;
    const std::int64_t t = expected_crafted_time();
    EXPECT_EQ(r->unchanged, (std::unordered_map<std::string, std::int64_t>{{"d/same.txt", t}}));
    EXPECT_EQ(read_file(dest_ / "new" / "g.txt"), "g");
    EXPECT_EQ(read_file(dest_ / "top.txt"), "t");
    // Every file of the package, each name once; the control file is none.
    EXPECT_EQ(sums.size(), 6u);
    EXPECT_EQ(r->files, (std::vector<std::string>{"d/f.txt", "d/dup.txt", "new/g.txt", "top.txt",
                                                  "e/sub/h.txt", "d/same.txt"}));
    std::vector<std::string> dirs = {"d", "new", "e", "e/sub"};
    if (named_like_it) dirs.push_back(std::string(kFlatDir));
    EXPECT_EQ(r->dirs, dirs);
    if (named_like_it) {
      // The entry's directory holds only the entry.
      EXPECT_EQ(read_file(dest_ / kFlatDir / "x"), "x");
      EXPECT_FALSE(fs::exists(dest_ / kFlatDir / "1"));
      EXPECT_TRUE(r->sources.empty());
      EXPECT_TRUE(r->dir_times.empty());
      EXPECT_EQ(read_file(dest_ / "d" / "dup.txt"), "two");
      EXPECT_EQ(read_file(dest_ / "e" / "sub" / "h.txt"), "h");
      continue;
    }
    const std::string flat(kFlatDir);
    EXPECT_EQ(
        r->sources,
        (std::unordered_map<std::string, std::string>{
            {"d/f.txt", flat + "/1"}, {"d/dup.txt", flat + "/3"}, {"e/sub/h.txt", flat + "/7"}}));
    EXPECT_EQ(read_file(dest_ / flat / "1"), "f");
    EXPECT_EQ(read_file(dest_ / flat / "3"), "two");
    EXPECT_EQ(read_file(dest_ / flat / "7"), "h");
    EXPECT_EQ(sums["d/dup.txt"], *get_md5_sum(to_utf8(dest_ / flat / "3")));
    EXPECT_FALSE(fs::exists(dest_ / "d"));
    EXPECT_FALSE(fs::exists(dest_ / "e"));
    // "d" has names made in it after its entry: the time of the extraction (whole seconds).
    ASSERT_EQ(r->dir_times.size(), 3u);
    EXPECT_GE(r->dir_times["d"],
              std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
    EXPECT_EQ(r->dir_times["e"], t);
    EXPECT_EQ(r->dir_times["e/sub"], t);
    expect_nothing_outside();
  }
}

}  // namespace
}  // namespace zelkor
