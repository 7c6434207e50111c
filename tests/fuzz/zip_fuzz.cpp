// libFuzzer target for the zip reader and the extraction: the input is written to a file,
// opened as an archive and extracted into a fresh directory by the parallel extraction (a pool
// of three workers and the calling thread, each with its own read handle); afterwards nothing
// may exist beside that directory. The parity of the input's size picks the inflate implementation of
// the extraction (ISA-L or zlib). Every entry is also decoded on its own through both
// implementations, so the codecs behind a failing entry are reached too, and where both accept
// an entry they must give the same bytes. An archive that extracts is extracted a second time as
// an update extracts it where every directory is there already (files written flat, no copies of
// directories): the sums must be the same and every file's bytes too, wherever it was written.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "unzip.h"
#include "fuzz_support.h"
#include "paths.h"
#include "work_pool.h"
#include "zip.h"
#include "zip_codecs.h"

namespace fs = std::filesystem;

namespace {

// Inputs that claim more output than this are skipped, so that the disk is not filled by the
// large expansion ratios of bzip2, LZMA and Zstandard; sizes are enforced while decoding.
constexpr std::uint64_t kMaxTotalOutput = 16 * 1024 * 1024;

void check_only(const fs::path& dir, const std::string& a, const std::string& b) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = zelkor::to_utf8(e.path().filename());
    if (name != a && name != b) {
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

// Extracts `zip` again below `flat_dest` with every directory taken as there already, and
// aborts unless the sums and the bytes of every file equal those of the extraction below `dest`.
void check_flat_extraction(zelkor::ZipArchive& zip, const fs::path& dest, const fs::path& flat_dest,
                           const zelkor::ExtractedSums& sums) {
  fs::create_directories(flat_dest);
  zelkor::ExtractedSums flat_sums;
  zelkor::SameOnDisk same;
  same.dir_there = [](const std::string&) { return true; };
  auto extracted =
      zelkor::extract_entries(zip, zelkor::to_utf8(flat_dest), &flat_sums, {}, &pool(), &same);
  if (!extracted || flat_sums != sums) {
    std::fprintf(stderr, "the flat extraction differs: %s\n",
                 extracted ? "other sums" : extracted.error().message.c_str());
    std::abort();
  }
  const std::map<std::string, std::string> sources(same.flat.begin(), same.flat.end());
  for (const auto& [key, sum] : sums) {
    const auto source = sources.find(key);
    const fs::path written = flat_dest / zelkor::to_path(source == sources.end() ? key : source->second);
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
      zelkor::ExtractedSums sums;
      zelkor::set_inflate_backend(size % 2 != 0 ? zelkor::InflateBackend::kZlib
                                                                 : zelkor::InflateBackend::kIsal);
      if (zelkor::extract_entries(*zip, zelkor::to_utf8(dest), &sums, {}, &pool())) {
        check_flat_extraction(*zip, dest, out / "flat", sums);
      }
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

  check_only(out, "dest", "flat");
  check_only(work, "input.zip", "out");
  check_only(work.parent_path(), "work", "work");
  if (fs::exists("/x")) {
    std::fprintf(stderr, "written outside the destination\n");
    std::abort();
  }
  fs::remove_all(out);
  return 0;
}
