#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelkor {

/// The only way a UTF-8 string becomes a path: on Windows `path(std::string)` would read the
/// ANSI code page and corrupt non-ASCII names.
inline std::filesystem::path to_path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

/// The path as UTF-8 text.
inline std::string to_utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace zelkor
