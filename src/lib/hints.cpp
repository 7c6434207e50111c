#include "hints.h"

#include <algorithm>
#include <cctype>

namespace zelkor {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> nearest_names(std::string_view word,
                                       const std::vector<std::string>& candidates,
                                       std::size_t limit) {
  const std::string folded = lower(word);
  const std::size_t most = word.size() <= 2 ? 1 : 2;
  std::size_t best = most + 1;
  std::vector<std::string> found;
  for (const std::string& c : candidates) {
    if (c == word) continue;
    // Letter case alone counts as nearer than any edit.
    const std::string c_folded = lower(c);
    const std::size_t distance = c_folded == folded ? 0 : edit_distance(folded, c_folded) + 1;
    if (distance > most + 1 || distance > best) continue;
    if (distance < best) {
      best = distance;
      found.clear();
    }
    found.push_back(c);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > limit) found.resize(limit);
  return found;
}

std::optional<std::string> did_you_mean(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  const std::vector<std::string> names = nearest_names(word, candidates);
  if (names.empty()) return std::nullopt;
  std::string text = "did you mean ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text + "?";
}

Error error_with_hint(std::string message, std::string_view word,
                      const std::vector<std::string>& candidates) {
  Error error = make_error(std::move(message));
  if (auto hint = did_you_mean(word, candidates)) error.causes.push_back(std::move(*hint));
  return error;
}

}  // namespace zelkor
