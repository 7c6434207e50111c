// libFuzzer target for the zip reader and the extraction: the input is written to a file,
// opened as an archive and extracted into a fresh directory; afterwards nothing may exist beside
// that directory. Every entry is also decoded on its own, so the codecs behind a failing entry
// are reached too.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs_helpers.h"
#include "fuzz_support.h"
#include "paths.h"
#include "zip.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& work = zelkor::fuzz::work_dir("zelkor_zip_fuzz");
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
      (void)zelkor::extract_entries(*zip, zelkor::to_utf8(dest), &sums, {});
      for (std::size_t i = 0; i < zip->entries().size(); ++i) {
        auto handle = zip->open_entry(i);
        if (!handle) continue;
        (void)zip->read_entry(
            *handle, [](const unsigned char*, std::size_t) -> zelkor::Result<void> { return {}; });
      }
    }
  }

  check_only(out, "dest", "dest");
  check_only(work, "input.zip", "out");
  const fs::path parent = work.parent_path();
  if (fs::exists(parent / "x") || fs::exists("/x")) {
    std::fprintf(stderr, "written outside the destination\n");
    std::abort();
  }
  fs::remove_all(out);
  return 0;
}
