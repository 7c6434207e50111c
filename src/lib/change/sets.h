#pragma once

// Sets of installed packages: the history of a run's package changes, the export document, and
// making the installed set match a wanted one (import of a document, rollback of history
// entries).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change/options.h"
#include "change/transaction.h"
#include "error.h"
#include "history.h"
#include "installed_db.h"
#include "pins.h"
#include "provenance.h"

namespace zelkor {

/// Adds every package change `tx` commits to `recorder`'s entry, with the SHA-256 of the package
/// file it used (an update's and a remove's old file by origin_of). `recorder` must outlive the
/// transaction's use.
void record_commits(Transaction& tx, HistoryRecorder& recorder);

/// The version of the export document this program writes and reads.
inline constexpr int kExportFormatVersion = 1;

/// How one package should be after an import or a rollback.
struct WantedPackage {
  std::string name;
  std::optional<std::string> version;  // nullopt: not installed
  bool any_version = false;            // only the pin changes; the package stays as it is
  std::string sha256;                  // of its package file; empty when not known
  std::string url;                     // where it came from; empty when not known
  std::optional<bool> pinned;          // nullopt: the pin stays as it is
};

/// The export document of the installed packages, in name order: name, version, url (password
/// masked), sha256, pinned; url and sha256 from the package's provenance when it has them, else
/// by origin_of, null when not known.
std::string export_document(const InstalledMap& installed, const Pins& pins,
                            const std::vector<HistoryEntry>& history, const std::string& cache_dir,
                            const ProvenanceMap& provenance = {});

/// The packages of the export document `text`, read from `file`. Refuses, naming the file, the
/// entry and the reason: malformed JSON, another format or version, an entry without a valid
/// name or version, a name given twice, a sum that is not 64 hex digits, a URL with a scheme
/// other than http or https.
Result<std::vector<WantedPackage>> parse_export_document(std::string_view text,
                                                         const std::string& file);

/// What a rollback of history entry `number` and every later one wants: each package touched by
/// them as it was before the first of them. Fails when there is no entry `number`.
Result<std::vector<WantedPackage>> rollback_wanted(const std::vector<HistoryEntry>& entries,
                                                   std::uint64_t number);

/// How apply_wanted runs.
struct ApplySettings {
  std::string what;      // "import" or "roll back", for messages
  bool exact = false;    // remove installed packages that `wanted` does not name
  bool dry_run = false;  // print the plan; download, ask and change nothing
  bool json = false;     // the plan as one JSON document on standard output
  std::string cache_dir;
};

/// Makes the installed set match `wanted`: removes, updates (up or down) and installs, each
/// package file found in the repositories by name and version (else at the wanted URL) and
/// checked against the wanted SHA-256 before anything changes; refused as a whole, naming every
/// file that is missing or different. Pins follow `wanted`. `tx` and `recorder` are null for a
/// dry run. True when it ran to its end.
Result<bool> apply_wanted(const std::vector<WantedPackage>& wanted, const ApplySettings& settings,
                          InstalledMap& installed, Pins& pins, const ChangeOptions& options,
                          Transaction* tx, HistoryRecorder* recorder);

/// The package file names (name-version.zelkor.zip) that rolling back the last `count` entries
/// would need.
std::vector<std::string> rollback_files(const std::vector<HistoryEntry>& entries,
                                        std::size_t count);

}  // namespace zelkor
