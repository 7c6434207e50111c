// libFuzzer target for the splitter of package specifications and file names, and the version
// order: the input is a specification, and its two halves (split at the first NUL byte, if
// any, else in the middle) are two versions to compare.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "names.h"

namespace {

constexpr std::string_view kSuffix = ".zelkor.zip";

// What is left of the text after the name and the version: nothing or the package suffix.
bool is_suffix_or_nothing(std::string_view rest) { return rest.empty() || rest == kSuffix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto [name, version] = zelkor::split_package_name_version(text);
  if (name.empty()) {
    zelkor::fuzz::require(version.empty(), "a version without a name");
  } else {
    zelkor::fuzz::require(text.starts_with(name), "the name is not where the text begins");
    std::string_view rest = text.substr(name.size());
    if (!version.empty()) {
      zelkor::fuzz::require(rest.starts_with("-" + version), "the version does not follow");
      rest.remove_prefix(version.size() + 1);
    }
    zelkor::fuzz::require(is_suffix_or_nothing(rest), "text left after name and version");
  }
  (void)zelkor::is_valid_package_fn(text);

  std::size_t cut = text.find('\0');
  const std::string_view a = text.substr(0, cut == std::string_view::npos ? size / 2 : cut);
  const std::string_view b = text.substr(std::min(size, a.size() + 1));
  const auto ab = zelkor::compare_versions(a, b);
  const auto ba = zelkor::compare_versions(b, a);
  zelkor::fuzz::require(ab == 0 ? ba == 0 : (ab < 0) == (ba > 0), "the order is not antisymmetric");
  zelkor::fuzz::require(zelkor::compare_versions(a, a) == 0, "a version unequal to itself");
  return 0;
}
