// Extracts an archive with unzip_to, collecting the MD5 sum of every file as install does, and
// prints the number of files and the time taken. Driven by bench/unzip.sh.

#include <chrono>
#include <cstdio>
#include <string>

#include "unzip.h"
#include "zip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DEST\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto zip = zelkor::ZipArchive::open(argv[1]);
  if (!zip) {
    std::fprintf(stderr, "open: %s\n", zip.error().message.c_str());
    return 1;
  }
  auto files = zelkor::unzip_to(*zip, argv[2], "bench");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!files) {
    std::fprintf(stderr, "unzip_to: %s\n", files.error().message.c_str());
    return 1;
  }
  std::printf("%zu files with sums in %.3f s\n", files->sums.size(), took.count());
  return 0;
}
