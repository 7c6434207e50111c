// libFuzzer target for the readers of the history file and of export documents. Every history
// entry read must write out as a line that reads back as the same entry; a document that is
// accepted names each package once, with a valid name, version and sum.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "change/sets.h"
#include "fuzz_support.h"
#include "history.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const zelkor::History history = zelkor::parse_history(text);
  for (const zelkor::HistoryEntry& e : history.entries) {
    const zelkor::History again = zelkor::parse_history(zelkor::history_entry_line(e) + "\n");
    zelkor::fuzz::require(again.entries.size() == 1 && again.damaged.empty(),
                          "a written entry does not read back");
    zelkor::fuzz::require(
        again.entries[0].changes == e.changes && again.entries[0].number == e.number,
        "a written entry reads back as another");
  }
  const auto wanted = zelkor::parse_export_document(text, "doc.json");
  if (wanted) {
    std::set<std::string> names;
    for (const zelkor::WantedPackage& w : *wanted) {
      zelkor::fuzz::require(names.insert(w.name).second, "a name is accepted twice");
      zelkor::fuzz::require(w.version.has_value() && !w.version->empty(), "no version");
      zelkor::fuzz::require(w.sha256.empty() || w.sha256.size() == 64, "a short sum");
    }
  }
  return 0;
}
