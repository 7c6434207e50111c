#pragma once

// What the fuzz targets share: a work directory of their own, removed when the run ends, and a
// way to stop on a broken property so that libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace zelkor::fuzz {

/// A fresh directory below the system's temporary directory (TMPDIR, which scripts/fuzz points
/// at a scratch directory of its own), made on first use and removed with its content when the
/// process exits normally, as libFuzzer's does at the end of a timed run. After a crash the
/// directory stays for the script to remove.
inline const std::filesystem::path& work_dir(std::string_view label) {
  struct Dir {
    explicit Dir(std::string_view label) {
      std::random_device rd;
      path = std::filesystem::temp_directory_path() /
             (std::string(label) + "_" + std::to_string(rd()) + std::to_string(rd()));
      std::filesystem::create_directories(path);
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
  };
  static const Dir dir(label);
  return dir.path;
}

/// Writes the input to `path`, replacing what was there.
inline void write_input(const std::filesystem::path& path, const std::uint8_t* data,
                        std::size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

/// Ends the run with `what` on standard error when a property does not hold; libFuzzer takes
/// the abort for a crash and keeps the input.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace zelkor::fuzz
