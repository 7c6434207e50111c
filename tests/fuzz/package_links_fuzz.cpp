// libFuzzer target for the scanner of a repository's listing page: the input is the page. Every
// link found ends in the package suffix and goes on through the checks the listing applies to a
// file name. (A link is the href as HTML reads it, character references decoded, so it need not
// stand in the page letter for letter.)

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "names.h"
#include "repos.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  auto links = zelkor::find_package_links(page);
  if (!links) return 0;
  for (const auto& link : *links) {
    zelkor::fuzz::require(link.ends_with(".zelkor.zip"), "a link without the package suffix");
    const std::string fn = zelkor::get_package_fn(link);
    if (zelkor::is_valid_package_fn(fn) && zelkor::is_safe_package_fn(fn)) {
      (void)zelkor::get_package_name(fn);
    }
  }
  return 0;
}
