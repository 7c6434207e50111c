// libFuzzer target for the reader of the repository list (repos.txt): the input is written to a
// file and read as the list. Every entry is valid UTF-8, trimmed, not empty, on one line and no
// comment.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>

#include "files.h"
#include "fuzz_support.h"
#include "paths.h"
#include "text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& work = zelkor::fuzz::work_dir("zelkor_repos_list_fuzz");
  zelkor::fuzz::write_input(work / "repos.txt", data, size);
  auto lines = zelkor::read_lines(zelkor::to_utf8(work / "repos.txt"));
  if (!lines) return 0;
  std::size_t total = 0;
  for (const auto& line : *lines) {
    zelkor::fuzz::require(!line.empty(), "an empty entry");
    zelkor::fuzz::require(line.front() != '#', "a comment taken for an entry");
    zelkor::fuzz::require(line.find('\n') == std::string::npos, "an entry over two lines");
    zelkor::fuzz::require(zelkor::is_valid_utf8(line), "an entry that is not UTF-8");
    zelkor::fuzz::require(zelkor::trim_unicode(line) == line, "an entry not trimmed");
    total += line.size();
  }
  zelkor::fuzz::require(total <= size, "entries longer than the file");
  return 0;
}
