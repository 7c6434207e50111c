// libFuzzer target for the reader of installed.json: the input is written to a file and loaded.
// What loads must save, and the saved file must load again as the same map.

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "installed_db.h"
#include "paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& work = zelkor::fuzz::work_dir("zelkor_installed_db_fuzz");
  const std::string input = zelkor::to_utf8(work / "installed.json");
  const std::string saved = zelkor::to_utf8(work / "saved.json");
  zelkor::fuzz::write_input(work / "installed.json", data, size);

  auto loaded = zelkor::get_installed_packages(input);
  if (!loaded) return 0;
  bool has_nan = false;
  for (const auto& [name, package] : *loaded) has_nan |= package.t && std::isnan(*package.t);
  zelkor::fuzz::require(!has_nan, "a loaded time is not a number");
  zelkor::fuzz::require(zelkor::save_installed_packages(*loaded, saved).has_value(),
                        "a loaded map does not save");
  auto again = zelkor::get_installed_packages(saved);
  zelkor::fuzz::require(again.has_value(), "a saved map does not load");
  zelkor::fuzz::require(*again == *loaded, "a saved map loads as another map");
  return 0;
}
