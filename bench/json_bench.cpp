// Loading and saving a large installed.json: times get_installed_packages and
// save_installed_packages.
//
//   bench_json_bench generate FILE [PACKAGES [ENTRIES]]   writes a database of PACKAGES packages
//                                                         with ENTRIES md5sums entries each
//   bench_json_bench run FILE OUT                         loads FILE, saves it to OUT
//   bench_json_bench load FILE                            only loads FILE
//   bench_json_bench load-general FILE                    only loads FILE, with the general
//                                                         reader alone
//
// `run` prints "key value" lines for bench/json.sh to put in its table.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "installed_db.h"
#include "installed_json.h"
#include "platform/platform.h"

namespace {

using zelkor::InstalledMap;
using zelkor::InstalledPackage;

// The high-water mark of resident memory over the life of the process. It never falls, so the
// difference of two readings shows only growth past the earlier peak, not memory in use at that
// moment.
std::size_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;  // kilobytes on Linux
}

// Measured on the steady clock, so a change of the system time cannot distort a result.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every value is derived from the two loop counters, so the same arguments build the same map on
// each run. Returns the exit status: 0, or 1 when saving fails.
int generate(const std::string& file, int packages, int entries) {
  InstalledMap map;
  char text[64];
  for (int p = 0; p < packages; ++p) {
    InstalledPackage pkg;
    // Steps of one eighth are exact in a double, so package 3 gets precisely 1700000000.375 and
    // the times carry a fraction to write and read back.
    pkg.t = 1700000000.0 + p * 0.125;
    // The parts cycle with different periods to vary the text: package 8 gets "2.8-3".
    pkg.version =
        std::to_string(1 + p % 7) + "." + std::to_string(p % 13) + "-" + std::to_string(1 + p % 3);
    for (int e = 0; e < entries; ++e) {
      // One directory for every ten entries, the rest files with a sum.
      if (e % 10 == 0) {
        std::snprintf(text, sizeof text, "pkg%05d/lib/d%03d", p, e);
        // An entry without a sum stands for a directory; 100 entries give 10 of these and 90
        // files.
        pkg.md5sums.emplace(text, std::nullopt);
      } else {
        std::snprintf(text, sizeof text, "pkg%05d/lib/file%04d.dll", p, e);
        // The path must be copied out first, because the same buffer is overwritten with the sum
        // next.
        const std::string path = text;
        // The unsigned factors make the products wrap at 32 bits instead of overflowing a signed
        // int. Four groups of eight digits give 32 characters, the length of an MD5 sum in hex,
        // which fits the buffer with its terminator.
        std::snprintf(text, sizeof text, "%08x%08x%08x%08x", p * 2654435761u, e * 40503u,
                      (p ^ e) * 2246822519u, (p + e) * 3266489917u);
        pkg.md5sums.emplace(path, std::string_view(text));
      }
    }
    // Packages 0, 4, 8 and so on get a backup list; the others leave the field as constructed.
    if (p % 4 == 0)
      pkg.backup = std::vector<std::string>{"pkg" + std::to_string(p) + "/etc/a.conf"};
    map.emplace("package-" + std::to_string(p), std::move(pkg));
  }
  auto saved = zelkor::save_installed_packages(map, file);
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }
  return 0;
}

int run(const std::string& file, const std::string& out) {
  // Read before loading, as the baseline for the two later readings.
  const std::size_t rss_before = peak_rss_bytes();
  auto start = std::chrono::steady_clock::now();
  auto loaded = zelkor::get_installed_packages(file);
  // The time is taken before the result is checked, so reporting an error is not part of it.
  const double load_s = seconds_since(start);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  // Has to be read before the save, or the peak of the save would be counted as that of the load.
  const std::size_t rss_after_load = peak_rss_bytes();

  start = std::chrono::steady_clock::now();
  auto saved = zelkor::save_installed_packages(*loaded, out);
  const double save_s = seconds_since(start);
  if (!saved) {
    std::fprintf(stderr, "%s\n", saved.error().message.c_str());
    return 1;
  }

  // Counted after both timings, so that walking the map adds to neither.
  std::size_t entries = 0;
  for (const auto& [name, pkg] : *loaded) entries += pkg.md5sums.size();
  std::printf("packages %zu\n", loaded->size());
  std::printf("entries %zu\n", entries);
  std::printf("load_s %.3f\n", load_s);
  std::printf("save_s %.3f\n", save_s);
  std::printf("rss_start_bytes %zu\n", rss_before);
  std::printf("rss_after_load_bytes %zu\n", rss_after_load);
  // Equals the reading after the load when the save stayed below that peak.
  std::printf("peak_rss_bytes %zu\n", peak_rss_bytes());
  return 0;
}

// Only loads FILE, through the general reader alone when `general`.
int load(const std::string& file, bool general) {
  // The clock starts before the file is opened, so both ways of loading include the cost of
  // opening.
  const auto start = std::chrono::steady_clock::now();
  zelkor::Result<InstalledMap> loaded;
  if (general) {
    std::error_code ec;
    zelkor::platform::FilePtr f(zelkor::platform::open_file(file, "rb", ec));
    if (!f) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), ec.message().c_str());
      return 1;
    }
    // Turns off the stream's own buffer. The C standard requires this before any other operation
    // on the stream, so it must stay ahead of the read.
    std::setvbuf(f.get(), nullptr, _IONBF, 0);
    loaded = zelkor::installed_json::read_general(f.get(), file);
  } else {
    loaded = zelkor::get_installed_packages(file);
  }
  const double load_s = seconds_since(start);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  std::printf("load_s %.3f\n", load_s);
  return 0;
}

}  // namespace

// Each mode is taken only with a fitting number of arguments; anything else falls through to the
// usage text and status 2, apart from the 1 of a failed operation. Without its optional numbers,
// generate writes 10000 packages of 100 entries, a million in all.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc >= 3) {
    return generate(argv[2], argc > 3 ? std::atoi(argv[3]) : 10000,
                    argc > 4 ? std::atoi(argv[4]) : 100);
  }
  if (mode == "run" && argc == 4) return run(argv[2], argv[3]);
  if (mode == "load" && argc == 3) return load(argv[2], false);
  if (mode == "load-general" && argc == 3) return load(argv[2], true);
  std::fprintf(stderr,
               "usage: %s generate FILE [PACKAGES [ENTRIES]]\n"
               "       %s run FILE OUT\n"
               "       %s load FILE\n"
               "       %s load-general FILE\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
