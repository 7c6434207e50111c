// libFuzzer target for the zip reader and the extraction: the input is written to a file,
// opened as an archive and extracted into a fresh directory by the parallel extraction (a pool
// of three workers and the calling thread, each with its own read handle); afterwards nothing
// may exist beside that directory. The parity of the input's size picks the inflate
// implementation of the extraction (ISA-L or zlib). Every entry is also decoded on its own
// through both implementations, so the codecs behind a failing entry are reached too, and where
// both accept an entry they must give the same bytes. The archive is extracted again entry after
// entry in archive order: both must succeed or fail alike, and list the same directories and
// files with the same sums, bytes and file times. An archive that extracts is extracted a third
// time as an update extracts it where every directory is there already (files written flat, no
// copies of directories): the listing and the sums must be the same and every file's bytes too,
// wherever it was written.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "paths.h"
#include "unzip.h"
#include "work_pool.h"
#include "zip.h"
#include "zip_codecs.h"

namespace fs = std::filesystem;

namespace {

// Inputs that claim more output than this are skipped, so that the disk is not filled by the
// large expansion ratios of bzip2, LZMA and Zstandard; sizes are enforced while decoding.
constexpr std::uint64_t kMaxTotalOutput = 16 * 1024 * 1024;

void check_only(const fs::path& dir, const std::string& a, const std::string& b,
                const std::string& c = {}) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = zelkor::to_utf8(e.path().filename());
    if (name != a && name != b && name != c) {
      std::fprintf(stderr, "written outside the destination: %s\n", e.path().c_str());
      std::abort();
    }
  }
}

zelkor::WorkPool& pool() {
  static zelkor::WorkPool workers(3);
  return workers;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> as_set(const std::vector<std::string>& paths) {
  return {paths.begin(), paths.end()};
}

// The modification time of `path` in nanoseconds, or -1 when it has none.
std::int64_t mtime_ns(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  return ec ? -1 : time.time_since_epoch().count();
}

// Whether two extractions gave a path the same time, or both a time of the run (from `start`
// on): the time of its creation or of the last name created in it, which differ by moments.
bool same_time(const fs::path& a, const fs::path& b, std::int64_t start) {
  const std::int64_t x = mtime_ns(a);
  const std::int64_t y = mtime_ns(b);
  return x == y || (x >= start && y >= start);
}

// Extracts `zip` again below `ordered_dest`, entry after entry, and aborts unless that succeeds
// or fails as `extracted` (the parallel extraction below `dest`, begun at `start`) did and, where
// both succeed, lists the same paths with the same sums and gives every file the same bytes and
// every path the same time.
void check_ordered_extraction(zelkor::ZipArchive& zip, const fs::path& dest,
                              const fs::path& ordered_dest,
                              const zelkor::Result<zelkor::ExtractedFiles>& extracted,
                              fs::file_time_type start) {
  fs::create_directories(ordered_dest);
  const auto ordered = zelkor::extract_in_order(zip, zelkor::to_utf8(ordered_dest), {});
  zelkor::fuzz::require(ordered.has_value() == extracted.has_value(),
                        "the extraction in order succeeds or fails alike");
  if (!ordered) return;
  zelkor::fuzz::require(as_set(ordered->dirs) == as_set(extracted->dirs),
                        "the extraction in order lists the same directories");
  zelkor::fuzz::require(as_set(ordered->files) == as_set(extracted->files),
                        "the extraction in order lists the same files");
  zelkor::fuzz::require(ordered->files.size() == extracted->files.size(),
                        "the listing names every file once");
  zelkor::fuzz::require(ordered->sums == extracted->sums,
                        "the extraction in order has the same sums");
  const std::int64_t run = start.time_since_epoch().count();
  for (const auto& f : extracted->files) {
    const fs::path path = zelkor::to_path(f);
    zelkor::fuzz::require(read_all(dest / path) == read_all(ordered_dest / path),
                          "the extraction in order writes the same bytes");
    zelkor::fuzz::require(same_time(dest / path, ordered_dest / path, run),
                          "the extraction in order gives a file the same time");
  }
  for (const auto& d : extracted->dirs) {
    const fs::path path = zelkor::to_path(d);
    zelkor::fuzz::require(same_time(dest / path, ordered_dest / path, run),
                          "the extraction in order gives a directory the same time");
  }
}

// Extracts `zip` again below `flat_dest` with every directory taken as there already, and
// aborts unless the listing, the sums and the bytes of every file equal those of `files`, the
// extraction below `dest`.
void check_flat_extraction(zelkor::ZipArchive& zip, const fs::path& dest, const fs::path& flat_dest,
                           const zelkor::ExtractedFiles& files) {
  fs::create_directories(flat_dest);
  zelkor::SameOnDisk same;
  same.dir_there = [](const std::string&) { return true; };
  auto flat = zelkor::extract_entries(zip, zelkor::to_utf8(flat_dest), {}, &pool(), &same);
  if (!flat || flat->sums != files.sums || flat->dirs != files.dirs || flat->files != files.files) {
    std::fprintf(stderr, "the flat extraction differs: %s\n",
                 flat ? "other sums or paths" : flat.error().message.c_str());
    std::abort();
  }
  for (const auto& key : files.files) {
    const auto source = flat->sources.find(key);
    const fs::path written =
        flat_dest / zelkor::to_path(source == flat->sources.end() ? key : source->second);
    if (read_all(written) != read_all(dest / zelkor::to_path(key))) {
      std::fprintf(stderr, "the flat extraction wrote other bytes for %s\n", key.c_str());
      std::abort();
    }
  }
}

// The entry's bytes through `backend`, or nullopt when it fails.
std::optional<std::string> decode(zelkor::ZipArchive& zip, std::size_t index,
                                  zelkor::InflateBackend backend) {
  zelkor::set_inflate_backend(backend);
  auto handle = zip.open_entry(index);
  if (!handle) return std::nullopt;
  std::string bytes;
  auto read = zip.read_entry(*handle, [&](const unsigned char* p, std::size_t n) {
    bytes.append(reinterpret_cast<const char*>(p), n);
    return zelkor::Result<void>{};
  });
  if (!read) return std::nullopt;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A level of our own above the directory the archive is extracted in, so that a name escaping
  // two levels up is seen too.
  static const fs::path work = [] {
    fs::path p = zelkor::fuzz::work_dir("zelkor_zip_fuzz") / "work";
    fs::create_directories(p);
    return p;
  }();
  const fs::path archive = work / "input.zip";
  const fs::path out = work / "out";
  const fs::path dest = out / "dest";
  fs::remove_all(out);
  fs::create_directories(dest);
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  auto zip = zelkor::ZipArchive::open(zelkor::to_utf8(archive));
  if (zip) {
    std::uint64_t total = 0;
    for (const auto& e : zip->entries()) {
      total += std::min<std::uint64_t>(e.uncompressed_size, kMaxTotalOutput + 1);
    }
    if (total <= kMaxTotalOutput) {
      zelkor::set_inflate_backend(size % 2 != 0 ? zelkor::InflateBackend::kZlib
                                                : zelkor::InflateBackend::kIsal);
      // A second early: the file system's clock may lag behind this one by a tick.
      const auto start = fs::file_time_type::clock::now() - std::chrono::seconds(1);
      const auto extracted = zelkor::extract_entries(*zip, zelkor::to_utf8(dest), {}, &pool());
      check_ordered_extraction(*zip, dest, out / "ordered", extracted, start);
      if (extracted) check_flat_extraction(*zip, dest, out / "flat", *extracted);
      for (std::size_t i = 0; i < zip->entries().size(); ++i) {
        const auto isal = decode(*zip, i, zelkor::InflateBackend::kIsal);
        const auto zlib = decode(*zip, i, zelkor::InflateBackend::kZlib);
        if (isal && zlib && *isal != *zlib) {
          std::fprintf(stderr, "ISA-L and zlib decode entry %zu differently\n", i);
          std::abort();
        }
      }
    }
  }

  check_only(out, "dest", "flat", "ordered");
  check_only(work, "input.zip", "out");
  check_only(work.parent_path(), "work", "work");
  if (fs::exists("/x")) {
    std::fprintf(stderr, "written outside the destination\n");
    std::abort();
  }
  fs::remove_all(out);
  return 0;
}
