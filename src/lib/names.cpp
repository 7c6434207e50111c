#include "names.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "pcre_regex.h"
#include "text.h"
#include "urls.h"

namespace zelkor {
namespace {

// Name, optional "-" and version run, optional suffix; group 1 is lazy so that the name is the
// shortest prefix after which the rest fits.
const Regex& specification_regex() {
  static const Regex re(R"(^(.+?)(?:-([\d.-]+))?(?:\.zelkor\.zip)?$)");
  return re;
}

const Regex& file_name_regex() {
  static const Regex re(R"([\w\-\.]+-[\d.]+-\d+\.zelkor\.zip)");
  return re;
}

// A piece of a version text as a number: ASCII decimal digits only, at most 2^64-1.
VersionPiece parse_piece(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

bool is_windows_device_name(std::string_view fn) {
  // Windows resolves these names to devices in any directory, whatever follows the first ".".
  std::string_view stem = fn.substr(0, fn.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN",    "AUX",
                                                             "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    // The superscript digits one, two and three count as well.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, std::string> split_package_name_version(std::string_view text) {
  const auto groups = specification_regex().match(text);
  if (!groups || groups->size() < 2 || !(*groups)[1]) return {};
  std::string name((*groups)[1]->begin(), (*groups)[1]->end());
  std::string version;
  if (groups->size() > 2 && (*groups)[2])
    version.assign((*groups)[2]->begin(), (*groups)[2]->end());
  return {std::move(name), std::move(version)};
}

std::string get_package_name(std::string_view text) {
  return split_package_name_version(text).first;
}

std::string get_package_version(std::string_view text) {
  return split_package_name_version(text).second;
}

bool is_valid_package_fn(std::string_view fn) { return file_name_regex().search(fn); }

std::string get_package_fn(std::string_view url) {
  // A web address names its file with percent-escapes, which servers write differently
  // ("r%26d" or "r&d"); a path names it as it is.
  if (is_url(url)) return url_file_name(url);
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool is_url(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

bool is_safe_package_fn(std::string_view fn) {
  if (fn.empty() || fn == "." || fn == "..") return false;
  if (find_invalid_utf8(fn)) return false;
  if (strip_control_chars(fn).size() != fn.size()) return false;
  if (fn.find_first_of("/\\:") != std::string_view::npos) return false;
  return !is_windows_device_name(fn);
}

std::vector<VersionPiece> split_ver(std::string_view version) {
  // Splitting at each "." and "-" by hand gives the same pieces as the pattern [.-], empty
  // pieces between adjacent separators and at the ends included.
  std::vector<VersionPiece> key;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.' || version[i] == '-') {
      key.push_back(parse_piece(version.substr(begin, i - begin)));
      begin = i + 1;
    }
  }
  return key;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  // Element by element, a prefix being the lesser; a piece without a number (nullopt) sorts
  // below every number, so such versions order consistently instead of failing.
  return split_ver(a) <=> split_ver(b);
}

}  // namespace zelkor
