/*
 * Answers questions about installed and offered packages and prints the answers. Most questions
 * have two halves: one function builds plain result values from the installed and available maps,
 * and a print function writes them to a stream, so a lookup that fails does so before its answer
 * is printed. PackageFiles values and the result of find_installed point into the installed map,
 * which must stay unchanged while they are used. Paths are compared with the record as
 * "/"-separated text relative to the prefix dir. The print functions do not test the stream;
 * finish_output does that once, after the last of them.
 */
#include "query.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "console.h"
#include "hints.h"
#include "names.h"
#include "paths.h"
#include "pcre_regex.h"
#include "platform/platform.h"
#include "text.h"
#include "urls.h"
#include "work_pool.h"

namespace zelkor {
namespace {

namespace fs = std::filesystem;

std::string version_of_url(const std::string& url) {
  return get_package_version(get_package_fn(url));
}

// The name an error shows for a specification: the text as typed when it holds no name.
std::string shown_name(const std::string& spec, const std::string& name) {
  return name.empty() ? spec : name;
}

// The distinct version texts of `urls`, oldest first; versions that order as equal keep the
// order of the list.
std::vector<std::string> distinct_versions(const std::vector<std::string>& urls) {
  std::vector<std::string> versions;
  for (const std::string& url : urls) {
    std::string v = version_of_url(url);
    // Compared as text, so two spellings that compare_versions ranks as equal both stay in the
    // list.
    if (std::find(versions.begin(), versions.end(), v) == versions.end()) {
      versions.push_back(std::move(v));
    }
  }
  std::stable_sort(
      versions.begin(), versions.end(),
      [](const std::string& a, const std::string& b) { return compare_versions(a, b) < 0; });
  return versions;
}

// The bytes the files take on disk now; a missing or unreadable file takes no room.
std::uint64_t size_on_disk(const std::vector<const std::string_view*>& files, std::size_t begin,
                           std::size_t end, const std::string& prefix) {
  // Covers the half-open range [begin, end), so neighbouring chunks share no file. One string is
  // reused for all the paths to save an allocation per file.
  std::uint64_t total = 0;
  std::string path;
  for (std::size_t i = begin; i < end; ++i) {
    path.assign(prefix).append("/").append(*files[i]);
    std::error_code ec;
    const auto size = fs::file_size(to_path(path), ec);
    if (!ec) total += size;
  }
  return total;
}

// An entry of md5sums with a checksum counts as a file and one without as a directory. `files`
// holds addresses instead of copies of the paths, so the package must not change until the sizes
// are summed. Files missing from the disk still count in info.files, though they add nothing to
// info.size.
InstalledInfo describe_installed(const InstalledPackage& package, const std::string& prefix) {
  InstalledInfo info;
  info.version = package.version;
  info.t = package.t;
  info.backup = package.backup;
  std::vector<const std::string_view*> files;
  files.reserve(package.md5sums.size());
  for (const auto& [rel, sum] : package.md5sums) {
    if (sum) files.push_back(&rel);
  }
  info.files = files.size();
  info.directories = package.md5sums.size() - files.size();
  // One file-system query per file: a large package shares them out among the work pool.
  constexpr std::size_t kChunk = 4096;
  if (files.size() <= kChunk) {
    info.size = size_on_disk(files, 0, files.size(), prefix);
    return info;
  }
  // Rounded up so that the last, partly filled chunk gets a slot: 10,000 files give (10,000 +
  // 4,095) / 4,096 = 3 chunks, of 4,096, 4,096 and 1,808 files.
  std::vector<std::uint64_t> sizes((files.size() + kChunk - 1) / kChunk);
  auto summed =
      parallel_for(WorkPool::shared(), sizes.size(), [&](std::size_t i, const ParallelControl&) {
        // Each task writes its own slot only, so the sums need no lock; they are added up after
        // parallel_for has returned.
        sizes[i] =
            size_on_disk(files, i * kChunk, std::min(files.size(), (i + 1) * kChunk), prefix);
      });
  if (!summed) {
    // Only memory running out gets here: the files are summed again on this thread.
    info.size = size_on_disk(files, 0, files.size(), prefix);
    return info;
  }
  for (const std::uint64_t size : sizes) info.size += size;
  return info;
}

// Drops "." components and applies ".." to the component before it; nullopt when ".." would
// climb above the start. Empty components (from "//" or a trailing separator) are dropped.
std::optional<std::vector<std::string>> normal_components(const fs::path& relative) {
  // Pure text work, without a look at the disk: "a/./b/../c" gives "a", "c", while "a/../../b"
  // gives nullopt because the second ".." finds nothing left to remove.
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    const std::string text = to_utf8(part);
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(text);
  }
  return parts;
}

// Joins with "/" on every system, the separator of the recorded paths. With `from` at or past the
// end the result is empty.
std::string join_components(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

bool same_root_name(const std::string& a, const std::string& b) {
  // Drive letters are written in either case ("c:" and "C:" are one drive).
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // std::tolower is undefined for negative values, which a plain char above 0x7F can have; hence
    // the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The components of an absolute, lexically normal path: root name and root directory first.
std::vector<std::string> absolute_components(const fs::path& path) {
  // "C:/zk/bin" gives "C:", "/", "zk", "bin". The root directory is a component of its own, so a
  // path with one never matches a prefix without one.
  std::vector<std::string> parts;
  if (path.has_root_name()) parts.push_back(to_utf8(path.root_name()));
  if (path.has_root_directory()) parts.push_back("/");
  const auto rest = normal_components(path.relative_path());
  if (rest) parts.insert(parts.end(), rest->begin(), rest->end());
  return parts;
}

// The part of the absolute `path` below the absolute `prefix`, both lexically normal.
std::optional<std::string> lexically_below(const fs::path& path, const fs::path& prefix) {
  const std::vector<std::string> p = absolute_components(path);
  const std::vector<std::string> pre = absolute_components(prefix);
  // An equal count can at best be the prefix dir itself, which has no name below itself.
  if (p.size() <= pre.size()) return std::nullopt;
  for (std::size_t i = 0; i < pre.size(); ++i) {
    const bool root_name = i == 0 && prefix.has_root_name();
    // Whole components are compared, so "/opt/zk2/x" is not below "/opt/zk", though the text
    // begins alike. Only the root name ignores case; directory names must match exactly. For
    // "/opt/zk/bin/x" the three components "/", "opt" and "zk" match and "bin/x" is returned.
    if (root_name ? !same_root_name(p[i], pre[i]) : p[i] != pre[i]) return std::nullopt;
  }
  return join_components(p, pre.size());
}

// The path relative to `prefix` when `path`, resolved from the current directory, lies below it:
// as written, or else once symbolic links are resolved in both.
std::optional<std::string> below_prefix(const fs::path& path, const fs::path& prefix) {
  std::error_code ec;
  const fs::path abs_path = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path abs_prefix = fs::absolute(prefix, ec).lexically_normal();
  if (ec) return std::nullopt;
  // The path as written is tried first so that a symbolic link inside the prefix is found under
  // its own name, the one a package records, and not under that of its target.
  if (auto rel = lexically_below(abs_path, abs_prefix)) return rel;
  // weakly_canonical accepts a path whose last components do not exist, so the owner of a deleted
  // file can still be asked for. Both sides must be resolved: with a prefix reached through a
  // link, resolving only one would make them differ.
  const fs::path real_path = fs::weakly_canonical(abs_path, ec);
  if (ec) return std::nullopt;
  const fs::path real_prefix = fs::weakly_canonical(abs_prefix, ec);
  if (ec) return std::nullopt;
  return lexically_below(real_path.lexically_normal(), real_prefix.lexically_normal());
}

std::vector<std::pair<std::string, std::string>> owners_of(const std::string& relative,
                                                           const InstalledMap& installed) {
  std::vector<std::pair<std::string, std::string>> owners;
  for (const auto& [name, package] : installed) {
    if (package.md5sums.contains(relative)) owners.emplace_back(name, package.version);
  }
  // Several packages can record the same path, as with a shared directory. Sorting by name makes
  // the answer independent of the map's order.
  std::sort(owners.begin(), owners.end());
  return owners;
}

// Escapes every ASCII character that is not a letter or digit, so the pattern matches `text`
// literally; other characters stand for themselves in a PCRE2 pattern.
std::string literal_pattern(std::string_view text) {
  // "(?i)" makes the match ignore case: "c++" becomes "(?i)c\+\+".
  std::string pattern = "(?i)";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Letters and digits must stay bare, since a backslash would give them a meaning: "\d" matches
    // any digit. Bytes from 0x80 up are parts of UTF-8 sequences, which a backslash must not
    // split.
    if (u < 0x80 && !std::isalnum(u)) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace

// Gives one PackageInfo per spec, in the order of `specs`; the first spec that cannot be answered
// fails the whole call. `provenance` may be null, and the installed details then come without an
// origin and are measured under `prefix`.
Result<std::vector<PackageInfo>> get_package_infos(const std::vector<std::string>& specs,
                                                   const InstalledMap& installed,
                                                   const AvailableMap& available,
                                                   const std::string& prefix,
                                                   const ProvenanceMap* provenance) {
  std::vector<PackageInfo> infos;
  infos.reserve(specs.size());
  for (const std::string& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    const auto record = installed.find(name);
    const auto offered = available.find(name);
    const bool is_installed = record != installed.end();
    std::vector<std::string> urls;
    if (offered != available.end()) {
      for (const std::string& url : offered->second) {
        // A version in the spec must match the URL's version text exactly. The offered list and
        // the newest version below are then limited to that version.
        if (version.empty() || version_of_url(url) == version) urls.push_back(url);
      }
    }
    // An installed package is worth describing even when no repository offers it, provided the
    // spec names no version or the installed one.
    if (urls.empty() && !(is_installed && (version.empty() || version == record->second.version))) {
      // Tells an unknown name from an unknown version. With foo 1.0 installed and 1.1 offered,
      // "foo-2.0" takes the second message; if foo is in neither map, the first one adds a hint
      // drawn from the known names.
      if (version.empty() || (!is_installed && offered == available.end())) {
        std::vector<std::string> known = names_of(available);
        for (const auto& entry : installed) known.push_back(entry.first);
        return fail(with_unlisted_cause(error_with_hint(
            "unable to find url for package " + shown_name(spec, name), name, known)));
      }
      return fail("package " + name + "-" + version + " not available");
    }

    PackageInfo info;
    info.name = name;
    // Describes the version that is installed, even when the spec asks for another one that is
    // only offered.
    if (is_installed) {
      const Provenance* p = provenance != nullptr
                                ? find_provenance(*provenance, name, record->second.version)
                                : nullptr;
      // The remembered prefix wins over the caller's, because the sizes have to be read where the
      // files were put.
      const std::string& under = p != nullptr && !p->prefix.empty() ? p->prefix : prefix;
      info.installed = describe_installed(record->second, under);
      if (p != nullptr) info.installed->provenance = *p;
    }
    info.offered = distinct_versions(urls);
    if (const auto url = get_max_version_url(urls)) {
      info.newest = version_of_url(*url);
      info.newest_url = *url;
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

// The range test precedes the cast because converting a NaN or a value that does not fit into
// time_t is undefined. Fractions of a second are cut off.
std::optional<std::string> format_local_time(double t) {
  // Year 1970 to 9999: the range every C library can convert.
  if (!std::isfinite(t) || t < 0 || t >= 253402300800.0) return std::nullopt;
  const auto seconds = static_cast<std::time_t>(std::floor(t));
  const std::tm* local = std::localtime(&seconds);
  if (local == nullptr) return std::nullopt;
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  // strftime returns 0 when the text does not fit; the usual result has 19 characters and the
  // buffer holds 32.
  if (n == 0) return std::nullopt;
  return std::string(text, n);
}

void print_package_infos(const std::vector<PackageInfo>& infos, std::ostream& out) {
  // "  label:" padded to one column; an empty label continues the list above it.
  auto line = [&out](std::string_view label, std::string_view value) {
    // Values start 15 characters in: "version" takes 2 + 7 + 1 and 5 spaces of padding, an empty
    // label 2 + 0 + 1 and 12. A label may have at most 12 characters, or the unsigned subtraction
    // wraps round.
    out << "  " << label << (label.empty() ? ' ' : ':') << std::string(12 - label.size(), ' ')
        << value << '\n';
  };
  bool first = true;
  for (const PackageInfo& info : infos) {
    if (!first) out << '\n';
    first = false;
    if (!info.installed) {
      out << info.name << " (not installed)\n";
    } else {
      const InstalledInfo& i = *info.installed;
      out << info.name << '\n';
      line("version", i.version);
      const auto when = i.t ? format_local_time(*i.t) : std::nullopt;
      line("installed", when ? *when : "unknown");
      line("files", std::to_string(i.files));
      line("directories", std::to_string(i.directories));
      // Below 1024 the plain count stands alone, as in "500 bytes"; from there on it follows the
      // rounded size in brackets, so the exact number is always shown.
      const std::string bytes = std::to_string(i.size) + " bytes";
      line("size",
           i.size < 1024 ? bytes : format_bytes(static_cast<double>(i.size)) + " (" + bytes + ")");
      if (!i.backup || i.backup->empty()) {
        line("backup", "none");
      } else {
        // The label stands on the first backup only; the others line up beneath it.
        for (std::size_t k = 0; k < i.backup->size(); ++k) {
          line(k == 0 ? "backup" : "", (*i.backup)[k]);
        }
      }
      // describe_installed leaves `pinned` alone, so this line depends on the caller having filled
      // it in.
      if (i.pinned) line("pinned", "at " + *i.pinned);
      if (i.provenance) {
        const Provenance& p = *i.provenance;
        // The prefix and the repository can be empty in a record and are then left out, whereas
        // the signature line is always printed and says so when no key verified the file.
        if (!p.prefix.empty()) line("prefix", p.prefix);
        if (!p.repository.empty()) line("repository", p.repository);
        line("file", p.file);
        line("sha256", p.sha256);
        line("signed by", p.key_id.empty() ? "not verified" : "key " + p.key_id);
        if (!p.key_id.empty()) {
          // minisign separates the fields of its own trusted comment by tabs.
          std::string comment = p.trusted_comment;
          std::replace(comment.begin(), comment.end(), '\t', ' ');
          // The tabs are replaced first, so they come out as spaces and not as escaped control
          // characters.
          line("trusted", escape_control_chars(comment));
        }
      }
    }
    std::string offered;
    for (const std::string& v : info.offered) offered += (offered.empty() ? "" : ", ") + v;
    line("offered", offered.empty() ? "none" : offered);
    if (info.newest) {
      line("newest", *info.newest);
      // newest_url is set together with newest, so testing one is enough. It holds the URL in
      // full; masking happens only here, on output.
      line("url", redact_url(*info.newest_url));
    }
  }
}

// `name` is what gets looked up and `shown` is what the first error quotes, since a spec may hold
// no name at all. An empty `version` accepts whichever is installed; a wrong one fails with the
// installed version as the cause. The pointer returned is never null.
Result<const InstalledPackage*> find_installed(const InstalledMap& installed,
                                               const std::string& name, const std::string& version,
                                               std::string_view shown) {
  const auto it = installed.find(name);
  if (it == installed.end()) {
    return fail(error_with_hint("package " + std::string(shown) + " not installed", name,
                                names_of(installed)));
  }
  if (!version.empty() && version != it->second.version) {
    Error error = make_error("package " + name + "-" + version + " not installed");
    error.causes.push_back(name + "-" + it->second.version + " is installed");
    return fail(std::move(error));
  }
  return &it->second;
}

Result<std::vector<PackageFiles>> get_package_files(const std::vector<std::string>& specs,
                                                    const InstalledMap& installed) {
  std::vector<PackageFiles> files;
  files.reserve(specs.size());
  for (const std::string& spec : specs) {
    const auto [name, version] = split_package_name_version(spec);
    const InstalledPackage* record =
        ZK_TRY(find_installed(installed, name, version, shown_name(spec, name)));
    // Only the record's address is stored, so listing a large package copies none of its paths.
    files.push_back(PackageFiles{name, record});
  }
  return files;
}

void print_package_files(const std::vector<PackageFiles>& files, std::ostream& out) {
  // A package can record a million paths: they go out in 64 KiB pieces, not one call a line.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  // The size is tested after a path has been added, so a piece can run past 64 KiB; the spare 4096
  // bytes take up that overrun without a new allocation for paths of ordinary length.
  piece.reserve(kPiece + 4096);
  for (const PackageFiles& f : files) {
    for (const auto& entry : f.package->md5sums) {
      piece.append(entry.first).push_back('\n');
      if (piece.size() >= kPiece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        piece.clear();
      }
    }
  }
  // Sends the rest that never filled a piece; with nothing left it writes zero bytes.
  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
}

std::vector<std::string> owner_candidates(const std::string& path, const std::string& prefix) {
  // The first entry is only looked up; the others are paths the text names, so they are not
  // merged with it even when equal.
  std::vector<std::string> candidates{path};
  auto add = [&candidates](std::string c) {
    // The search starts at the second entry, which keeps the typed text out of the comparison.
    // find_owners relies on this: a size of 1 tells it that the text names no path under the
    // prefix.
    if (std::find(candidates.begin() + 1, candidates.end(), c) == candidates.end()) {
      candidates.push_back(std::move(c));
    }
  };
  std::string_view text = path;
  // The Win32 file namespace form \\?\C:\... names the same file as C:\...
  if (platform::kBackslashPaths && text.starts_with("\\\\?\\") && text.size() >= 6 &&
      text[5] == ':') {
    // `\\?\C:\zk\bin` becomes `C:\zk\bin`. The colon test leaves other forms alone, such as
    // `\\?\UNC\...`, which have no drive letter there.
    text.remove_prefix(4);
  }
  const fs::path p = to_path(text);
  if (auto rel = below_prefix(p, to_path(prefix))) add(std::move(*rel));
  // A relative path can be meant from the current directory or from the prefix dir, so both
  // readings are offered. For "bin/x" typed in /opt/zk/lib with the prefix /opt/zk, the candidates
  // are "bin/x" as typed, "lib/bin/x" and "bin/x" again.
  if (!p.has_root_name() && !p.has_root_directory()) {
    if (auto parts = normal_components(p); parts && !parts->empty()) add(join_components(*parts));
  }
  return candidates;
}

Result<std::vector<PathOwners>> find_owners(const std::vector<std::string>& paths,
                                            const InstalledMap& installed,
                                            const std::string& prefix) {
  std::vector<PathOwners> answers;
  answers.reserve(paths.size());
  for (const std::string& path : paths) {
    const std::vector<std::string> candidates = owner_candidates(path, prefix);
    PathOwners answer;
    answer.path = path;
    for (const std::string& c : candidates) {
      // The first candidate with an owner wins, so the text as typed goes before the reading from
      // the current directory, and that one before the reading from the prefix dir.
      answer.owners = owners_of(c, installed);
      if (!answer.owners.empty()) {
        answer.relative = c;
        break;
      }
    }
    if (answer.owners.empty()) {
      // The text as typed is a candidate only for being looked up as it is; the path it names
      // is one of the others.
      if (candidates.size() < 2) {
        return fail("path " + path + " is not below the prefix dir " + prefix);
      }
      // Nobody owns the path, which is an answer and not an error; the reading found first is
      // reported.
      answer.relative = candidates[1];
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

void print_owners(const std::vector<PathOwners>& owners, std::ostream& out) {
  for (const PathOwners& o : owners) {
    // One line per owner, so a shared path appears several times; one without owners still gets
    // its line.
    if (o.owners.empty()) out << o.path << ": not owned\n";
    for (const auto& [name, version] : o.owners)
      out << o.path << ": " << name << '-' << version << '\n';
  }
}

std::vector<UpdateOffer> find_updates(const InstalledMap& installed,
                                      const AvailableMap& available) {
  std::vector<UpdateOffer> updates;
  for (const auto& [name, package] : installed) {
    const auto offered = available.find(name);
    if (offered == available.end()) continue;
    const auto url = get_max_version_url(offered->second);
    if (!url) continue;
    std::string newest = version_of_url(*url);
    // Only a strictly newer version is an update: an equal one is skipped, and so is an offer
    // older than what is installed.
    if (compare_versions(newest, package.version) <= 0) continue;
    updates.push_back(UpdateOffer{name, package.version, std::move(newest), *url});
  }
  std::sort(updates.begin(), updates.end(),
            [](const UpdateOffer& a, const UpdateOffer& b) { return a.name < b.name; });
  return updates;
}

void print_updates(const std::vector<UpdateOffer>& updates, std::ostream& out) {
  for (const UpdateOffer& u : updates)
    out << u.name << ' ' << u.installed << " -> " << u.newest << (u.pinned ? " (pinned)" : "")
        << '\n';
}

Result<std::vector<SearchHit>> search_available(const std::string& text,
                                                const AvailableMap& available) {
  // Checked before the text becomes a pattern, so that bad bytes get this message and not one from
  // the regex library. An empty text is accepted and matches every name.
  if (!is_valid_utf8(text)) return fail("search text is not valid UTF-8");
  const Regex pattern(literal_pattern(text));
  if (!pattern.valid()) return fail("search text " + text + ": " + pattern.error());
  std::vector<SearchHit> hits;
  for (const auto& [name, urls] : available) {
    if (!pattern.search(name)) continue;
    const auto url = get_max_version_url(urls);
    // A name whose list yields no newest URL is left out, since a hit must carry a version and a
    // URL.
    if (!url) continue;
    hits.push_back(SearchHit{name, version_of_url(*url), *url});
  }
  std::sort(hits.begin(), hits.end(),
            [](const SearchHit& a, const SearchHit& b) { return a.name < b.name; });
  return hits;
}

void print_search_hits(const std::vector<SearchHit>& hits, std::ostream& out) {
  for (const SearchHit& h : hits) out << h.name << ' ' << h.newest << '\n';
}

Result<void> finish_output(std::ostream& out) {
  // Earlier writes may still sit in the stream's buffer, so a full disk or a closed pipe can show
  // up only at this flush. The error state of a stream stays set, which lets one test here cover
  // all the printing before it.
  out.flush();
  if (!out) return fail("failed to write to standard output");
  return {};
}

}  // namespace zelkor
