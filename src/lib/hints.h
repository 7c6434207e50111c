#pragma once

// Hints for a mistyped word: the known words nearest to it, as the cause line of an error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace zelkor {

/// The number of single-character insertions, deletions, substitutions and swaps of two
/// neighbours that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

/// The candidates nearest to `word`: those equal to it but for letter case; else those within
/// two edits (one for a word of two characters or fewer), ignoring letter case, at the smallest
/// distance found. At most `limit`, in byte order; never `word` itself. Pure.
std::vector<std::string> nearest_names(std::string_view word,
                                       const std::vector<std::string>& candidates,
                                       std::size_t limit = 3);

/// "did you mean tool?", "did you mean tool or tools?", "did you mean a, b or c?"; nullopt when
/// no candidate is near.
std::optional<std::string> did_you_mean(std::string_view word,
                                        const std::vector<std::string>& candidates);

/// The keys of a map of names (installed or offered packages), as candidates.
template <class Map>
std::vector<std::string> names_of(const Map& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(std::string(entry.first));
  return names;
}

/// `message`, with "did you mean ...?" as its cause when a candidate is near `word`.
Error error_with_hint(std::string message, std::string_view word,
                      const std::vector<std::string>& candidates);

}  // namespace zelkor
