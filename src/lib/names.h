#pragma once

// Package specifications, package file names and the order of versions.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelkor {

/// Splits a package specification or file name into (name, version): "foo-1.2-3" gives
/// ("foo", "1.2-3"), "foo-1.2.3-4.zelkor.zip" gives ("foo", "1.2.3-4"); the version is empty
/// when there is none, and both are empty when the text does not match at all.
std::pair<std::string, std::string> split_package_name_version(std::string_view text);
std::string get_package_name(std::string_view text);
std::string get_package_version(std::string_view text);

/// Whether `fn` contains a package file name (name-version-release.zelkor.zip).
bool is_valid_package_fn(std::string_view fn);

/// The text after the last "/" of a package path, or of a package URL percent-decoded (see
/// url_file_name): "https://h/r%26d-1.0-1.zelkor.zip" names r&d-1.0-1.zelkor.zip.
std::string get_package_fn(std::string_view url);

/// Whether the text begins with "http://" or "https://" (case-sensitive).
bool is_url(std::string_view text);

/// Whether a package file name taken from a listing can be used as a file name in the cache dir
/// on every platform: not empty, "." or "..", valid UTF-8 without control characters, no "/",
/// "\\" or ":", and not a Windows device name.
bool is_safe_package_fn(std::string_view fn);

/// One piece of a version key: a number, or nullopt for a piece without one (empty, not ASCII
/// digits, or above 2^64-1). Such a piece sorts below every number.
using VersionPiece = std::optional<std::uint64_t>;

/// The version key of a version text: its pieces between "." and "-" separators.
std::vector<VersionPiece> split_ver(std::string_view version);

/// Orders two version texts by their version keys.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace zelkor
