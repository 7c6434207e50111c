// A small driver for the repository and download functions, used by bench/repos.sh and by the
// download end-to-end tests (install is the command that downloads, and this calls the same
// stage directly):
//
//   bench_repos list ENTRY                    prints the package URLs of one repository
//   bench_repos download CACHE_DIR URL...     runs the download stage, prints the local paths
//   bench_repos get [--idle-ms N] URL         GETs a URL, prints the status and the body size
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
#include "http.h"

namespace {

int usage() {
  std::cerr
      << "usage: bench_repos list ENTRY | download CACHE_DIR URL... | get [--idle-ms N] URL\n";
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

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "list" && args.size() == 2) {
    auto urls = zelkor::get_repo_listing(args[1], false, nullptr);
    if (!urls) return report(urls.error());
    for (const auto& url : *urls) {
      std::fwrite(url.data(), 1, url.size(), stdout);
      std::fputc('\n', stdout);
    }
    return 0;
  }
  if (args[0] == "download" && args.size() >= 3) {
    const std::vector<std::string> urls(args.begin() + 2, args.end());
    auto paths = zelkor::download_packages(urls, args[1], false);
    if (!paths) return report(paths.error());
    for (const auto& path : *paths) std::cout << path << '\n';
    return 0;
  }
  if (args[0] == "get" && (args.size() == 2 || (args.size() == 4 && args[1] == "--idle-ms"))) {
    zelkor::HttpSettings settings;
    if (args.size() == 4) settings.idle_timeout = std::chrono::milliseconds(std::stol(args[2]));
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
