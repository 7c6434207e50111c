// The layout of an archive's entries: the paths their names make, as the file system compares
// them, with the chains of entries that name one file.

#include "entry_layout.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "platform/platform.h"
#include "text.h"
#include "zip.h"

namespace zelkor {

bool is_control_file(std::string_view relative_path) {
  return relative_path.starts_with(".zelkor_");
}

NameFold native_name_fold() {
  if constexpr (platform::kBackslashPaths) return &platform::comparable_name;
  return nullptr;
}

namespace {

constexpr std::size_t kNone = EntryLayout::kNone;

// The entry's name without its final "/" when it is already in the form of its key: no empty,
// "." or ".." component and (on Windows) no backslash; nearly every name is. Otherwise nullopt.
std::optional<std::string_view> plain_key(const std::string& name) {
  bool plain = !name.empty();
  std::size_t start = 0;
  std::size_t end = name.size();
  if (end > 0 && name[end - 1] == '/') --end;
  while (plain && start <= end) {
    std::size_t stop = name.find('/', start);
    if (stop == std::string::npos || stop > end) stop = end;
    const std::string_view part(name.data() + start, stop - start);
    if (part.empty() || part == "." || part == "..") plain = false;
    if (platform::kBackslashPaths && part.find('\\') != std::string_view::npos) plain = false;
    start = stop + 1;
  }
  if (!plain) return std::nullopt;
  return std::string_view(name).substr(0, end);
}

// The path a name that plain_key does not take stands for: its components other than empty and
// "." ones (a safe name has no ".."), joined by "/"; empty for the destination itself.
std::string cleaned_key(std::string_view name) {
  const std::string_view separators = platform::kBackslashPaths ? "/\\" : "/";
  std::string key;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t stop = name.find_first_of(separators, start);
    if (stop == std::string_view::npos) stop = name.size();
    const std::string_view part = name.substr(start, stop - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
    start = stop + 1;
  }
  return key;
}

// The names of an archive's entries, in archive order up to the first one that is refused (the
// walk in order stops there): the path each stands for, spelled and as the file system compares
// it.
struct EntryKeys {
  std::size_t named = 0;  // entries [0, named) have names that are taken
  NameRefusal refusal = NameRefusal::kNone;
  bool cleaned = false;                   // a name was not in the form of its path
  std::vector<std::string_view> spelled;  // of every named entry
  std::vector<std::string_view> compared;
  std::deque<std::string> owned;  // cleaned and folded names; a deque keeps them in place
};

EntryKeys entry_keys(std::span<const ZipEntry> entries, NameFold fold) {
  EntryKeys keys;
  keys.spelled.reserve(entries.size());
  for (; keys.named < entries.size(); ++keys.named) {
    const std::string& name = entries[keys.named].name;
    keys.refusal = entry_refusal(entries[keys.named]);
    if (keys.refusal != NameRefusal::kNone) break;
    if (const auto key = plain_key(name)) {
      keys.spelled.push_back(*key);
    } else {
      keys.cleaned = true;
      keys.spelled.push_back(keys.owned.emplace_back(cleaned_key(name)));
    }
  }
  if (fold == nullptr) {
    keys.compared = keys.spelled;
  } else {
    keys.compared.reserve(keys.named);
    for (const auto key : keys.spelled) keys.compared.push_back(keys.owned.emplace_back(fold(key)));
  }
  return keys;
}

// The paths of a layout being made, each once as the file system compares it.
class PathIndex {
 public:
  PathIndex(EntryLayout& layout, NameFold fold, std::size_t expected)
      : layout_(layout), flat_dir_(fold != nullptr ? fold(kFlatDir) : std::string(kFlatDir)) {
    index_.reserve(expected);
  }

  // The path of entry `entry`, whose key is `spelled` and `compared` (the same components):
  // adds every directory above it that is not known yet, top down, and then the path itself when
  // it is new. Notes a path that is a file for one entry and a directory for another.
  std::size_t path_of(std::string_view spelled, std::string_view compared, std::size_t entry,
                      bool is_dir) {
    // From the innermost directory out, as the positions of the "/" after each in both forms;
    // once one is known, so are those above it.
    std::size_t parent = kNone;
    std::size_t from = 0;  // where the first unknown component begins in `spelled`
    unknown_.clear();
    for (std::size_t end = spelled.size(), compared_end = compared.size();;) {
      const std::size_t slash = spelled.rfind('/', end - 1);
      const std::size_t compared_slash = compared.rfind('/', compared_end - 1);
      if (slash == std::string_view::npos || compared_slash == std::string_view::npos) break;
      if (const auto it = index_.find(compared.substr(0, compared_slash)); it != index_.end()) {
        parent = it->second;
        from = slash + 1;
        if (!layout_.paths[parent].is_dir) layout_.in_order = true;
        break;
      }
      unknown_.emplace_back(slash, compared_slash);
      if (slash == 0 || compared_slash == 0) break;
      end = slash;
      compared_end = compared_slash;
    }
    for (auto it = unknown_.rbegin(); it != unknown_.rend(); ++it) {
      parent = add(compared.substr(0, it->second), spelled.substr(from, it->first - from), parent,
                   entry, true);
      from = it->first + 1;
    }
    if (const auto it = index_.find(compared); it != index_.end()) {
      if (layout_.paths[it->second].is_dir != is_dir) layout_.in_order = true;
      return it->second;
    }
    return add(compared, spelled.substr(from), parent, entry, is_dir);
  }

 private:
  // A new path: `component` in the directory `parent`.
  std::size_t add(std::string_view compared, std::string_view component, std::size_t parent,
                  std::size_t entry, bool is_dir) {
    std::string spelled;
    if (parent == kNone) {
      spelled = component;
      layout_.names_flat_dir = layout_.names_flat_dir || compared == flat_dir_;
    } else {
      const std::string& above = layout_.paths[parent].spelled;
      spelled.reserve(above.size() + 1 + component.size());
      spelled.append(above).append(1, '/').append(component);
    }
    layout_.paths.push_back({std::move(spelled), parent, entry, is_dir});
    index_.emplace(compared, layout_.paths.size() - 1);
    return layout_.paths.size() - 1;
  }

  EntryLayout& layout_;
  const std::string flat_dir_;                               // kFlatDir as compared
  std::unordered_map<std::string_view, std::size_t> index_;  // path as compared -> paths
  std::vector<std::pair<std::size_t, std::size_t>> unknown_;
};

}  // namespace

EntryLayout lay_out_entries(std::span<const ZipEntry> entries, NameFold fold) {
  const EntryKeys keys = entry_keys(entries, fold);
  const std::size_t named = keys.named;
  EntryLayout layout;
  layout.named = named;
  layout.refusal = keys.refusal;
  // Other names ("a//b", "./a", "a\\b" on Windows) are rare enough to take the walk in order,
  // which treats them exactly as the system does.
  layout.in_order = keys.cleaned;
  layout.path_of.assign(named, kNone);
  layout.next_same.assign(std::min(named + 1, entries.size()), kNone);
  layout.tasks.reserve(named + 1);
  // Entries that name the same file form a chain taken by one worker in archive order, so that
  // the later one wins as it does entry by entry.
  std::vector<std::size_t> last_entry;  // of a file path: its last entry so far
  PathIndex index(layout, fold, named + named / 4);
  for (std::size_t i = 0; i < named; ++i) {
    if (keys.spelled[i].empty()) continue;  // the destination itself
    const bool is_dir = entries[i].is_directory();
    const std::size_t path = index.path_of(keys.spelled[i], keys.compared[i], i, is_dir);
    layout.path_of[i] = path;
    if (is_dir) {
      layout.tasks.push_back(i);
      continue;
    }
    if (path >= last_entry.size()) last_entry.resize(layout.paths.size(), kNone);
    if (layout.paths[path].is_dir) continue;  // only in an archive taken in order
    if (last_entry[path] == kNone) {
      layout.tasks.push_back(i);
    } else {
      layout.next_same[last_entry[path]] = i;
    }
    last_entry[path] = i;
  }
  if (named < entries.size()) layout.tasks.push_back(named);
  return layout;
}

ExtractedFiles listed_paths(EntryLayout layout) {
  ExtractedFiles listed;
  std::size_t dirs = 0;
  for (const auto& p : layout.paths) dirs += p.is_dir ? 1 : 0;
  listed.dirs.reserve(dirs);
  listed.files.reserve(layout.paths.size() - dirs);
  for (auto& p : layout.paths) {
    if (p.is_dir) {
      listed.dirs.push_back(std::move(p.spelled));
    } else if (!is_control_file(p.spelled)) {
      listed.files.push_back(std::move(p.spelled));
    }
  }
  return listed;
}

NameRefusal name_refusal(const std::string& name) {
  if (is_empty_entry_name(name)) return NameRefusal::kEmpty;
  if (!is_safe_entry_name(name)) return NameRefusal::kOutside;
  if (!is_valid_utf8(name)) return NameRefusal::kNotUtf8;
  return NameRefusal::kNone;
}

NameRefusal entry_refusal(const ZipEntry& entry) {
  const NameRefusal refusal = name_refusal(entry.name);
  if (refusal == NameRefusal::kNone && entry.is_symlink()) return NameRefusal::kLink;
  return refusal;
}

std::string refusal_message(const std::string& name, NameRefusal refusal, std::string_view where) {
  const std::string shown = escape_control_chars(name);
  switch (refusal) {
    case NameRefusal::kOutside:
      return "zip entry " + shown + " would be extracted outside " + std::string(where) +
             ": refused";
    case NameRefusal::kEmpty:
      return "zip entry \"" + shown + "\" has an empty name: refused";
    case NameRefusal::kLink:
      return "zip entry " + shown + " is a symbolic link: refused";
    case NameRefusal::kNotUtf8:
    case NameRefusal::kNone:
      break;
  }
  return "zip entry " + shown + ": name is not valid UTF-8";
}

}  // namespace zelkor
