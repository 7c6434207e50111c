#pragma once

// What the Windows files of the platform layer share; included by no other unit.

#include <filesystem>
#include <string>

namespace zelkor::platform {

/// The name to hand to the wide-character calls. A name at or beyond MAX_PATH takes the "\\?\"
/// form, which lifts the length limit even where the long-path setting of the system is off.
std::wstring api_path(const std::filesystem::path& path);

}  // namespace zelkor::platform
