/*
 * Reads the pin file into a map, writes the map back, and tests requested changes against it. The
 * functions keep no state of their own: the caller holds the map, passes it to each call, and must
 * call save_pins for changes made by drop_stale_pins to reach the file. Versions are compared as
 * plain text here, so "1.0" and "1.00" differ although compare_versions ranks them equal.
 */
#include "pins.h"

#include "console.h"
#include "files.h"
#include "names.h"
#include "text.h"

namespace zelkor {

Result<Pins> load_pins(const std::string& path) {
  Pins pins;
  if (!path_exists(path)) return pins;
  const std::string text = ZK_TRY(read_text_file(path));
  const std::vector<std::string> lines = split_text(text, "\n");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> words = split_text(line, " ");
    if (words.size() != 2 || words[0].empty() || words[1].empty()) {
      return fail(path + ":" + std::to_string(i + 1) +
                  ": not a pin (a package name and its version)");
    }
    // A name listed twice keeps the version of its later line.
    pins[words[0]] = words[1];
  }
  return pins;
}

Result<void> save_pins(const std::string& path, const Pins& pins) {
  if (pins.empty()) {
    // Without this test, saving an empty map would try to delete a file that may never have
    // existed.
    if (!path_exists(path)) return {};
    return try_delete(path);
  }
  std::string text;
  for (const auto& [name, version] : pins) text += name + " " + version + "\n";
  return replace_file_durably(path, text);
}

Error pinned_error(const std::string& name, const std::string& version) {
  return make_error("package " + name + " is pinned at " + version + " (zelkor unpin " + name +
                    " to change it)");
}

Result<void> check_pins(const std::vector<std::string>& specs, const Pins& pins, bool update,
                        bool force) {
  for (const std::string& spec : specs) {
    const std::size_t dots = spec.find("..");
    // For "foo-1.0-1..foo-1.1-1" this keeps "foo-1.0-1", so the pin is looked up under "foo".
    const std::string first = dots == std::string::npos ? spec : spec.substr(0, dots);
    const auto [name, version] = split_package_name_version(first);
    const auto pin = pins.find(name);
    if (pin == pins.end()) continue;
    if (update) {
      // "old..new" replaces the package whatever versions it names.
      if (dots != std::string::npos || version != pin->second) {
        return fail(pinned_error(name, pin->second));
      }
    } else if (version.empty() ? force : version != pin->second) {
      return fail(pinned_error(name, pin->second));
    }
  }
  return {};
}

std::vector<std::string> without_pinned(const std::vector<std::string>& names, const Pins& pins) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    const auto pin = pins.find(name);
    if (pin == pins.end()) {
      kept.push_back(name);
    } else {
      print_line(name + "-" + pin->second + " is pinned; not updated");
    }
  }
  return kept;
}

Pins drop_stale_pins(Pins& pins, const InstalledMap& installed) {
  Pins dropped;
  for (auto it = pins.begin(); it != pins.end();) {
    const auto record = installed.find(it->first);
    if (record == installed.end() || record->second.version != it->second) {
      // Copy the entry first, since erase invalidates the iterator and returns the next one.
      dropped.insert(*it);
      it = pins.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

}  // namespace zelkor
