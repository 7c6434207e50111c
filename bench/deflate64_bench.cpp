// Throughput of the Deflate64 decoder against zlib's inflate on the same data, both fed through
// 8 KiB input and output buffers as the zip reader does:
//
//   bench_deflate64_bench [FILE]   FILE: the data to compress (default: 64 MiB of generated data,
//                                  text-like words, random runs and far repeats)
//
// The data is zipped twice by 7z, once with Deflate64 and once with Deflate; each entry is
// decoded RUNS times (environment, default 5) and the best time is shown.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "deflate64.h"
#include "paths.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
constexpr std::size_t kBuffer = 8192;

Bytes generate(std::size_t size) {
  static const char* const kWords[] = {"package", "install", "version", "the",    "of",
                                       "file",    "update",  "remove",  "window", "zip",
                                       "deflate", "stream",  "and",     "to",     "a"};
  std::mt19937 rng(42);
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    switch (rng() % 4) {
      case 0: {  // random bytes, stored or near-stored
        for (int i = 0; i < 20000; ++i) data.push_back(static_cast<unsigned char>(rng()));
        break;
      }
      case 1: {  // a copy of something 20..64 KiB back
        std::size_t back = 20000 + rng() % 45000;
        if (data.size() < back) break;
        std::size_t from = data.size() - back;
        for (std::size_t i = 0; i < 30000; ++i) data.push_back(data[from + i]);
        break;
      }
      default: {  // text
        for (int i = 0; i < 8000; ++i) {
          const char* w = kWords[rng() % std::size(kWords)];
          data.insert(data.end(), w, w + std::char_traits<char>::length(w));
          data.push_back(rng() % 11 == 0 ? '\n' : ' ');
        }
      }
    }
  }
  data.resize(size);
  return data;
}

std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The data of the first entry of a zip, located through the central directory.
Bytes first_entry(const Bytes& zip) {
  std::size_t eocd = zip.size() - 22;
  while (le32(zip, eocd) != 0x06054b50) --eocd;
  std::size_t cd = le32(zip, eocd + 16);
  std::size_t csize = le32(zip, cd + 20);
  std::size_t local = le32(zip, cd + 42);
  std::size_t start = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
  return Bytes(zip.begin() + start, zip.begin() + start + csize);
}

// Feeds the entry through 8 KiB buffers; returns the number of output bytes, 0 on failure.
std::size_t run_deflate64(const Bytes& in) {
  zelkor::Deflate64Decoder decoder;
  unsigned char out[kBuffer];
  std::size_t pos = 0, total = 0;
  for (;;) {
    std::size_t n = std::min(kBuffer, in.size() - pos);
    auto step = decoder.decode(in.data() + pos, n, out, sizeof out);
    if (!step) {
      std::fprintf(stderr, "deflate64: %s\n", step.error().message.c_str());
      return 0;
    }
    pos += step->consumed;
    total += step->produced;
    if (step->done) return total;
    if (step->consumed == 0 && step->produced == 0) return 0;
  }
}

std::size_t run_zlib(const Bytes& in) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  unsigned char out[kBuffer];
  std::size_t pos = 0, total = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    std::size_t n = std::min(kBuffer, in.size() - pos);
    zs.next_in = const_cast<unsigned char*>(in.data() + pos);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out;
    zs.avail_out = sizeof out;
    rc = inflate(&zs, Z_NO_FLUSH);
    pos += n - zs.avail_in;
    total += sizeof out - zs.avail_out;
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? total : 0;
}

template <class F>
double best_seconds(F run, const Bytes& in, std::size_t expected, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::size_t got = run(in);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != expected) {
      std::fprintf(stderr, "wrong output size %zu, expected %zu\n", got, expected);
      std::exit(1);
    }
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::getenv("RUNS") ? std::atoi(std::getenv("RUNS")) : 5;
  Bytes data = argc > 1 ? read_file(zelkor::to_path(argv[1])) : generate(std::size_t{64} << 20);
  const fs::path dir = fs::temp_directory_path() / "zelkor_bench_deflate64";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "data", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  const std::string cd = "cd '" + zelkor::to_utf8(dir) + "' && ";
  if (std::system((cd + "7z a -tzip -mm=Deflate64 d64.zip data > /dev/null").c_str()) != 0 ||
      std::system((cd + "7z a -tzip -mm=Deflate d32.zip data > /dev/null").c_str()) != 0) {
    std::fprintf(stderr, "7z failed\n");
    return 1;
  }
  Bytes d64 = first_entry(read_file(dir / "d64.zip"));
  Bytes d32 = first_entry(read_file(dir / "d32.zip"));
  fs::remove_all(dir);

  const double mb = static_cast<double>(data.size()) / 1e6;
  double t64 = best_seconds(run_deflate64, d64, data.size(), runs);
  double tz = best_seconds(run_zlib, d32, data.size(), runs);
  std::printf("data: %.1f MB; Deflate64 entry %.1f MB, Deflate entry %.1f MB; best of %d\n", mb,
              d64.size() / 1e6, d32.size() / 1e6, runs);
  std::printf("%-34s %10s\n", "decoder (entry)", "MB/s out");
  std::printf("%-34s %10.0f\n", "Deflate64Decoder (Deflate64)", mb / t64);
  std::printf("%-34s %10.0f\n", "zlib inflate (Deflate)", mb / tz);
  return 0;
}
