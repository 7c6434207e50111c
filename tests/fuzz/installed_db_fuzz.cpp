// libFuzzer target for the readers of installed.json: the input is written to a file and loaded.
// The fast reader either declines the file or reads the map the general reader reads, with the
// same times bit for bit; the load gives the general reader's result, map or message. What
// loads must save, and the saved file must load again as the same map.

#include <spdlog/spdlog.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "installed_db.h"
#include "installed_json.h"
#include "paths.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

namespace {

zelkor::platform::FilePtr open_input(const std::filesystem::path& path) {
  std::error_code ec;
  zelkor::platform::FilePtr f(zelkor::platform::open_file(path, "rb", ec));
  zelkor::fuzz::require(f != nullptr, "the input cannot be opened");
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

bool same_times(const zelkor::InstalledMap& a, const zelkor::InstalledMap& b) {
  for (const auto& [name, package] : a) {
    const auto it = b.find(name);
    if (it == b.end() || package.t.has_value() != it->second.t.has_value()) return false;
    if (package.t &&
        std::bit_cast<std::uint64_t>(*package.t) != std::bit_cast<std::uint64_t>(*it->second.t)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& work = zelkor::fuzz::work_dir("zelkor_installed_db_fuzz");
  const std::string input = zelkor::to_utf8(work / "installed.json");
  const std::string saved = zelkor::to_utf8(work / "saved.json");
  zelkor::fuzz::write_input(work / "installed.json", data, size);

  const auto general =
      zelkor::installed_json::read_general(open_input(work / "installed.json").get(), input);
  const auto fast =
      zelkor::installed_json::read_fast(open_input(work / "installed.json").get(), size);
  if (fast) {
    zelkor::fuzz::require(general.has_value(), "the fast reader takes a file the general refuses");
    zelkor::fuzz::require(*fast == *general, "the two readers read different maps");
    zelkor::fuzz::require(same_times(*fast, *general), "the two readers read different times");
  }
  auto loaded = zelkor::get_installed_packages(input);
  zelkor::fuzz::require(loaded.has_value() == general.has_value(),
                        "the load and the general reader disagree on success");
  if (!loaded) {
    zelkor::fuzz::require(loaded.error().message == general.error().message,
                          "the load fails with another message than the general reader");
    return 0;
  }
  zelkor::fuzz::require(*loaded == *general && same_times(*loaded, *general),
                        "the load reads another map than the general reader");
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
