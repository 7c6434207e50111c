// Extracts an archive with unzip_to, collecting the MD5 sum of every file as install does, and
// prints the number of files and the time taken. Driven by bench/unzip.sh.

#include <chrono>
#include <cstdio>
#include <string>

#include "unzip.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DEST\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  zelkor::ExtractedSums sums;
  auto r = zelkor::unzip_to(argv[1], argv[2], "bench", &sums);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!r) {
    std::fprintf(stderr, "unzip_to: %s\n", r.error().message.c_str());
    return 1;
  }
  std::printf("%zu files with sums in %.3f s\n", sums.size(), took.count());
  return 0;
}
