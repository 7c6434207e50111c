#include "entry_rules.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "paths.h"
#include "platform/platform.h"
#include "text.h"
#include "zip.h"

namespace zelkor {
namespace fs = std::filesystem;

namespace {

// The components of an entry name, without empty and "." components.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string human_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{} bytes ({:.1f} {})", bytes, value, kUnits[unit]);
}

// `p` made absolute, with links and "." / ".." of its existing part resolved.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canonical = fs::weakly_canonical(abs, ec);
  if (ec) canonical = abs;
  return canonical.lexically_normal();
}

// The names of a path's parts, with the root separator as "/" and no empty trailing part.
std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string text = to_utf8(part);
    if (text.empty()) continue;
    if (text == "\\") text = "/";
    out.push_back(std::move(text));
  }
  return out;
}

bool lies_in(const std::vector<std::string>& target, const std::vector<std::string>& root) {
  if (target.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const bool same = kNativeNameRules == NameRules::kWindows ? ascii_iequals(target[i], root[i])
                                                              : target[i] == root[i];
    if (!same) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> windows_name_problem(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return std::nullopt;
  for (const char ch : component) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return fmt::format("holds the control character 0x{:02x}", c);
    if (std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) {
      return fmt::format("holds the character {}", ch);
    }
  }
  if (component.back() == '.') return "ends in a dot";
  if (component.back() == ' ') return "ends in a blank";
  // A device name stays one with any extension and with blanks before the extension.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string lower = ascii_folded(stem);
  static constexpr std::array<std::string_view, 6> kDevices = {"con", "prn",    "aux",
                                                               "nul", "conin$", "conout$"};
  bool device = false;
  for (const auto d : kDevices) device = device || lower == d;
  if ((lower.starts_with("com") || lower.starts_with("lpt"))) {
    const std::string_view number = std::string_view(lower).substr(3);
    // Windows also reads the superscript digits 1 to 3 as port numbers.
    device = device || (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
             number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
  }
  if (device) return fmt::format("is the device name {}", stem);
  return std::nullopt;
}

namespace {

// `name` without empty and "." components and without its final "/".
std::string cleaned(std::string_view name) {
  const bool plain = name.find("//") == std::string_view::npos && !name.starts_with("./") &&
                     name.find("/./") == std::string_view::npos && name != "." &&
                     !name.ends_with("/.");
  if (plain) return std::string(name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
  const auto parts = components(name);
  return joined(parts, parts.size());
}

}  // namespace

Result<void> check_entry_names(const std::vector<std::string>& names, const std::string& package_fn,
                               NameRules rules) {
  const bool windows = rules == NameRules::kWindows;
  // The cleaned name of every entry, and its key: the same, letter case folded under Windows
  // rules. The maps below point into these strings, so that a directory above an entry is a
  // prefix of its key and costs no copy.
  std::vector<std::string> clean(names.size());
  std::vector<std::string> folded(windows ? names.size() : 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (is_empty_entry_name(name)) {
      return fail(
          fmt::format("package {}: entry \"{}\" has an empty name: refused; the package is damaged",
                      package_fn, escape_control_chars(name)));
    }
    if (!is_safe_entry_name(name)) {
      return fail(fmt::format(
          "package {}: entry {} would be written outside the prefix dir (an absolute path, a "
          "drive or a \"..\" component): refused; the package is damaged or hostile",
          package_fn, escape_control_chars(name)));
    }
    if (windows) {
      for (const auto part : components(name)) {
        if (auto problem = windows_name_problem(part)) {
          return fail(fmt::format(
              "package {}: entry {}: Windows cannot create a file named \"{}\": it {}; the "
              "package must be re-packed with names Windows allows",
              package_fn, escape_control_chars(name), escape_control_chars(part), *problem));
        }
      }
    }
    clean[i] = cleaned(name);
    // On Windows itself names are folded as its file system folds them, beyond ASCII too.
    if (windows) {
      folded[i] = kNativeNameRules == NameRules::kWindows ? platform::comparable_name(clean[i])
                                                          : ascii_folded(clean[i]);
    }
  }
  const std::vector<std::string>& keys = windows ? folded : clean;

  // Every directory some entry needs and every entry, each with the first entry that names it.
  std::unordered_map<std::string_view, std::size_t> needed_dirs;
  std::unordered_map<std::string_view, std::size_t> entries;
  needed_dirs.reserve(names.size());
  entries.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view key = keys[i];
    if (key.empty()) continue;
    // From the innermost directory out; once one is known, so are those above it.
    for (std::size_t slash = key.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = key.rfind('/', slash - 1)) {
      if (!needed_dirs.emplace(key.substr(0, slash), i).second) break;
    }
    if (names[i].back() == '/') needed_dirs.emplace(key, i);
    auto [it, added] = entries.emplace(key, i);
    if (!added && clean[it->second] != clean[i]) {
      return fail(fmt::format(
          "package {}: entries {} and {} differ only in letter case and would be one file on "
          "Windows: refused; the package must be re-packed without one of them",
          package_fn, escape_control_chars(names[it->second]), escape_control_chars(names[i])));
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (keys[i].empty() || names[i].back() == '/') continue;
    if (auto it = needed_dirs.find(keys[i]); it != needed_dirs.end()) {
      return fail(fmt::format(
          "package {}: entry {} is a file, but entry {} needs a directory of that name: "
          "refused; the package is damaged",
          package_fn, escape_control_chars(names[i]), escape_control_chars(names[it->second])));
    }
  }
  return {};
}

Result<void> check_entry_kinds(std::span<const ZipEntry> entries, const std::string& package_fn) {
  for (const ZipEntry& e : entries) {
    if (e.is_symlink()) {
      return fail(fmt::format(
          "package {}: entry {} is a symbolic link: refused; zelkor installs files and "
          "directories only, the package must be re-packed with the file the link points at",
          package_fn, escape_control_chars(e.name)));
    }
  }
  return {};
}

Result<void> check_unpacked_size(std::uint64_t unpacked, std::uint64_t available,
                                 const std::string& package_fn, const std::string& tmp_dir) {
  if (unpacked <= available) return {};
  return fail(fmt::format(
      "package {}: unpacked size {} is more than the {} free on the volume of {}: refused; free "
      "space there first",
      package_fn, human_size(unpacked), human_size(available), tmp_dir));
}

Result<void> check_root_dir(const std::vector<std::string>& names, const std::string& package_fn,
                            const std::string& prefix, const std::string& root) {
  const fs::path root_path = to_path(root);
  const std::vector<std::string> root_parts = parts_of(resolved(root_path));
  const fs::path prefix_path = resolved(to_path(prefix));
  // Whether an existing directory on the way to a target is the root dir under another name
  // (a link, a junction, another drive mapped onto it); each directory is asked once.
  std::unordered_map<std::string, bool> same_as_root;
  auto inside_root = [&](fs::path dir) {
    std::vector<std::string> unknown;
    bool inside = false;
    for (;;) {
      std::string key = to_utf8(dir);
      if (auto it = same_as_root.find(key); it != same_as_root.end()) {
        inside = it->second;
        break;
      }
      std::error_code ec;
      if (fs::equivalent(dir, root_path, ec) && !ec) {
        inside = true;
        same_as_root.emplace(std::move(key), true);
        break;
      }
      unknown.push_back(std::move(key));
      const fs::path parent = dir.parent_path();
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
    for (auto& key : unknown) same_as_root.emplace(std::move(key), inside);
    return inside;
  };
  // Most entries share their directory with others: each directory is resolved and judged
  // once. A file inside a directory outside the root dir can only be the root dir itself.
  struct Dir {
    std::vector<std::string> parts;  // of the resolved directory
    bool inside = false;
  };
  std::unordered_map<std::string, Dir> dirs;
  auto judged_dir = [&](std::string relative) -> const Dir& {
    auto it = dirs.find(relative);
    if (it == dirs.end()) {
      const fs::path dir = resolved(prefix_path / to_path(relative));
      Dir judged{parts_of(dir), false};
      judged.inside = lies_in(judged.parts, root_parts) || inside_root(dir);
      it = dirs.emplace(std::move(relative), std::move(judged)).first;
    }
    return it->second;
  };
  for (const std::string& name : names) {
    const auto parts = components(name);
    const bool is_dir = parts.empty() || name.back() == '/';
    // A file's own name is not resolved: the file replaces whatever link is there.
    const Dir& dir = judged_dir(joined(parts, is_dir ? parts.size() : parts.size() - 1));
    bool inside = dir.inside;
    if (!inside && !is_dir && dir.parts.size() + 1 == root_parts.size()) {
      std::vector<std::string> target = dir.parts;
      target.emplace_back(parts.back());
      inside = lies_in(target, root_parts);
    }
    if (inside) {
      return fail(fmt::format(
          "package {}: entry {} would be written into zelkor's own directory {}: refused, also "
          "with -f; a package cannot change zelkor's files",
          package_fn, escape_control_chars(name), root));
    }
  }
  return {};
}

}  // namespace zelkor
