// libFuzzer target for the reader of signature files (.minisig, fetched from beside a package
// file) and for the verification that follows: neither may crash, and a parsed signature keeps
// its trusted comment on one line.

#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "signature.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sig = zelkor::parse_signature(text);
  if (!sig) return 0;
  zelkor::fuzz::require(sig->trusted_comment.find('\n') == std::string::npos,
                        "a trusted comment over two lines");
  // The key of the corpus' signatures, so that inputs near them reach the Ed25519 checks.
  const auto key =
      zelkor::parse_public_key("RWQbimK0877KAzCXi+CXcBSuHb/AWvxD+qryp/07XVvAWK5PL9FkYebv");
  zelkor::fuzz::require(key.has_value(), "the fixed key does not parse");
  const std::array<unsigned char, 64> hash{};
  const auto check = zelkor::check_signature(*sig, {*key}, "hello, signed world\n", hash);
  zelkor::fuzz::require(!check.ok || check.key.id == sig->key_id, "verified by another key");
  return 0;
}
