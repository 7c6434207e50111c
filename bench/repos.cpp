// A small driver for the repository and download functions, used by bench/repos.sh and by the
// download end-to-end tests (install is the command that downloads, and this calls the same
// stage directly):
//
//   bench_repos [OPTIONS] list ENTRY                 prints the package URLs of one repository
//   bench_repos [OPTIONS] download CACHE_DIR URL...  runs the download stage, prints the paths
//   bench_repos [OPTIONS] get URL                    GETs a URL, prints the status and body size
//
// OPTIONS shorten the client's waits so that tests need not sit out the real ones:
//   --idle-ms N        longest time without a received byte
//   --low-speed-ms N   how long a transfer may stay below 1 KiB/s
//   --max-unsized N    the most bytes a download without a length may bring (instead of the
//                      free space of the cache's volume)
//   --retries N        further attempts of a request that failed transiently
// The zelkor program itself has no way to change the first three.
//
// Log records (info and up, or every level with ZELKOR_BENCH_TRACE set) go to standard error.

#include "repos.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cache.h"
#include "console.h"
#include "http.h"

namespace {

int usage() {
  std::cerr
      << "usage: bench_repos [--idle-ms N] [--low-speed-ms N] [--max-unsized N] [--retries N] "
         "(list ENTRY | download CACHE_DIR URL... | get URL)\n";
  return 2;
}

int report(const zelkor::Error& error) {
  std::cerr << "error: " << error.message << '\n';
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto logger = spdlog::stderr_logger_mt("zelkor");
  logger->set_pattern("[%l] %v");
  logger->set_level(std::getenv("ZELKOR_BENCH_TRACE") ? spdlog::level::trace : spdlog::level::info);
  spdlog::set_default_logger(logger);

  std::vector<std::string> args(argv + 1, argv + argc);
  zelkor::HttpSettings settings;
  while (args.size() >= 2 && args[0].starts_with("--")) {
    const auto ms = std::chrono::milliseconds(std::stol(args[1]));
    if (args[0] == "--max-unsized") {
      settings.max_unsized_body = std::stoull(args[1]);
    } else if (args[0] == "--retries") {
      settings.retries = std::stoi(args[1]);
    } else if (args[0] == "--idle-ms") {
      settings.idle_timeout = ms;
    } else if (args[0] == "--low-speed-ms") {
      settings.low_speed_time = ms;
    } else {
      return usage();
    }
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage();
  if (args[0] == "list" && args.size() == 2) {
    zelkor::http_global_init();
    auto group = zelkor::BarGroup::create();
    auto bar = group->add(zelkor::make_progress_bar(0, args[1], zelkor::kListingTemplate));
    auto urls = zelkor::get_repo_listing(args[1], settings, bar);
    bar.reset();
    group.reset();
    std::cerr << '\n';
    if (!urls) return report(urls.error());
    for (const auto& url : *urls) {
      std::fwrite(url.data(), 1, url.size(), stdout);
      std::fputc('\n', stdout);
    }
    return 0;
  }
  if (args[0] == "download" && args.size() >= 3) {
    const std::vector<std::string> urls(args.begin() + 2, args.end());
    auto paths = zelkor::download_packages(urls, args[1], settings);
    if (!paths) return report(paths.error());
    for (const auto& path : *paths) std::cout << path << '\n';
    return 0;
  }
  if (args[0] == "get" && args.size() == 2) {
    std::uint64_t received = 0;
    auto response = zelkor::http_get(
        args.back(), settings, {},
        [](const zelkor::HttpResponse&) -> zelkor::Result<void> { return {}; },
        [&](std::string_view piece) -> zelkor::Result<void> {
          received += piece.size();
          return {};
        });
    if (!response) return report(response.error());
    std::cout << response->status << ' ' << received << '\n';
    return 0;
  }
  return usage();
}
