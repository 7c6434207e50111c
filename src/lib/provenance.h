#pragma once

// The provenance record: root dir + "/provenance.json", beside installed.json (whose format it
// leaves alone). Per installed package it tells where the package file came from, its SHA-256,
// the key that verified its signature, and the prefix dir it was installed under. Kept in step
// with the installed-package record by the same journal and commit.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "installed_db.h"

namespace zelkor {

/// Where one installed package came from.
struct Provenance {
  std::string version;          // the version the facts are about
  std::string repository;       // the repository entry, password masked
  std::string file;             // the URL or path of the package file, password masked
  std::string sha256;           // of the package file, 64 lowercase hex digits
  std::string key_id;           // the key that verified the signature; empty when unsigned
  std::string trusted_comment;  // the signature's trusted comment, when verified
  std::string prefix;           // the prefix dir it was installed under

  friend bool operator==(const Provenance&, const Provenance&) = default;
};

/// Package name to its provenance.
using ProvenanceMap = std::map<std::string, Provenance>;

/// One entry as a compact JSON object, and back.
std::string provenance_to_json(const Provenance& p);
Result<Provenance> provenance_from_json(std::string_view text);

/// The record at `path`; empty when there is none. A record this program cannot read fails,
/// naming the file.
Result<ProvenanceMap> load_provenance(const std::string& path);

/// Writes the whole record to `path` durably.
Result<void> save_provenance(const std::string& path, const ProvenanceMap& map);

/// Puts one package change into the record at `path`: `erase` (when not empty) leaves it, then
/// `set` (when not empty) gets `p`, or loses its entry when `p` is absent. Writes nothing when
/// nothing changes.
Result<void> change_provenance(const std::string& path, const std::string& erase,
                               const std::string& set, const std::optional<Provenance>& p);

/// The entry of `name` when it is about `version`: facts about another version (left by a run
/// that recorded the package by other means) are not this package's.
const Provenance* find_provenance(const ProvenanceMap& map, const std::string& name,
                                  const std::string& version);

/// Whether two prefix dirs name the same directory as typed (separators and "." normalised).
bool same_prefix(const std::string& a, const std::string& b);

/// Fails with "package {name} was installed under {prefix}; run with --prefix {prefix}" when
/// the package's remembered prefix is not `prefix`. A package without one passes.
Result<void> check_prefix(const ProvenanceMap& map, const std::string& name,
                          const std::string& version, const std::string& prefix);

/// check_prefix for every installed package that `specs` (name or name-version) name; a name
/// that is not installed is left to the command's own message.
Result<void> check_prefixes(const ProvenanceMap& map, const InstalledMap& installed,
                            const std::vector<std::string>& specs, const std::string& prefix);

/// The names of the installed packages that a command given no names works on under `prefix`:
/// those remembered under it and those with no remembered prefix, in the map's order.
std::vector<std::string> names_under_prefix(const ProvenanceMap& map, const InstalledMap& installed,
                                            const std::string& prefix);

}  // namespace zelkor
