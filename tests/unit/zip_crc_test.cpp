// The CRC-32 of zip entries against zlib's crc32, over every length around the block sizes of
// the folding code, at every alignment, and continued across splits as the reader feeds it.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zip.h"

namespace zelkor {
namespace {

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> out(size);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

std::uint32_t zlib_crc(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
}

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

}  // namespace
}  // namespace zelkor
