#pragma once

// What the names of an archive's entries make below the directory it is extracted to: every
// directory and file once, the entries of one file in a chain, and the listing of a package's
// files. Pure: reads the names only.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zip_entry.h"

namespace zelkor {

/// Whether a relative path is a control file: it begins with ".zelkor_". Control files are
/// extracted like the others but are not files of the package.
bool is_control_file(std::string_view relative_path);

/// The directory of an extraction dir that holds the files written flat (see SameOnDisk).
inline constexpr std::string_view kFlatDir = ".zelkor_flat";

/// A package's files as an extraction lists them: relative paths in the form of as_unix_path,
/// each component spelled as the first entry that names it spells it (where the file system
/// folds names, a later entry of the same name lands in what that first entry made).
struct ExtractedFiles {
  /// Every directory, named by an entry or above one, each before those below it, in the order
  /// the entries first name them.
  std::vector<std::string> dirs;
  /// Every file but the control files, in the order the entries first name them; those in
  /// `unchanged` come after the others, so that their actions form one run.
  std::vector<std::string> files;
  /// The MD5 of every file of `files`: that of the last entry of its name.
  std::unordered_map<std::string, std::string> sums;
  /// The files whose target already holds exactly their bytes (and would gain nothing but the
  /// times from a new copy), with their times; they were not extracted.
  std::unordered_map<std::string, std::int64_t> unchanged;
  /// The files extracted elsewhere than at their relative paths: where they are below the
  /// extraction dir.
  std::unordered_map<std::string, std::string> sources;
  /// The directories of which no copy was extracted, with the times their copies would have had.
  std::unordered_map<std::string, std::int64_t> dir_times;
};

/// How names are compared: nullptr for byte by byte, otherwise a function that gives the form in
/// which two names of one file are equal, with the same components as the name.
using NameFold = std::string (*)(std::string_view name);

/// The file system's comparison: platform::comparable_name where names fold (Windows), byte by
/// byte elsewhere.
NameFold native_name_fold();

/// Why an extraction refuses an entry's name.
enum class NameRefusal : char {
  kNone,
  kOutside,  // the name leaves the destination (see is_safe_entry_name)
  kNotUtf8,  // the name is not valid UTF-8
  kEmpty,    // the name is empty or nothing but separators
  kLink,     // the entry is a symbolic link
};

/// Why an extraction refuses the entry name `name`, or kNone.
NameRefusal name_refusal(const std::string& name);

/// Why an extraction refuses `entry`: its name (see name_refusal), or its being a symbolic link;
/// kNone when it is taken.
NameRefusal entry_refusal(const ZipEntry& entry);

/// The error message of an extraction that refuses entry `name` for `refusal` (not kNone),
/// extracting into `where`.
std::string refusal_message(const std::string& name, NameRefusal refusal, std::string_view where);

/// What the names of an archive's entries make below the destination: the first stage of an
/// extraction, and the listing the dry run shows.
struct EntryLayout {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  /// One directory or file that the entries name, or a directory above one.
  struct Path {
    std::string spelled;  // relative, each component as the first entry naming it spells it
    std::size_t parent;   // the directory it is in (an index of `paths`), kNone at the top
    std::size_t first;    // the first entry that names it or a path below it
    bool is_dir;
  };

  /// Entries [0, named) have names the extraction takes; entry `named`, when there is one, is
  /// refused for `refusal`, and nothing after it is extracted.
  std::size_t named = 0;
  NameRefusal refusal = NameRefusal::kNone;
  /// Whether the archive must be extracted entry after entry: a name is not in the form of its
  /// path ("./a", "a//b"), or a path is a file for one entry and a directory for another, so
  /// that the outcome depends on the order of every step. Its `paths` then are what the names
  /// say once cleaned, a path keeping the kind its first entry gives it.
  bool in_order = false;
  /// Whether an entry is kFlatDir or lies below it.
  bool names_flat_dir = false;
  /// Every path, each after the directory it is in, in the order the entries first name them.
  std::vector<Path> paths;
  /// Of every entry [0, named): its path, or kNone for a name that is the destination itself.
  std::vector<std::size_t> path_of;
  /// Of every entry [0, named]: the next entry of the same file (a chain), or kNone.
  std::vector<std::size_t> next_same;
  /// The units of work, in archive order: every directory entry, the first entry of every
  /// file's chain, and the refused entry (which is only opened: an error of opening it comes
  /// first).
  std::vector<std::size_t> tasks;

  /// The path of entry `i` (< named) as the listing spells it.
  const std::string& listed(std::size_t i) const { return paths[path_of[i]].spelled; }
};

/// The layout of `entries`, whose names are compared with `fold`. Reads the names only.
EntryLayout lay_out_entries(std::span<const ZipEntry> entries, NameFold fold = native_name_fold());

/// The directories and files of `layout` as ExtractedFiles lists them (control files left out),
/// without sums.
ExtractedFiles listed_paths(EntryLayout layout);

}  // namespace zelkor
