#pragma once

// The shell completion scripts of `zelkor completion bash|powershell`.

#include <string>

namespace CLI {
class App;
}

namespace zelkor {

/// The completion script for `shell` ("bash" or "powershell") of the command line `app`: it
/// completes the subcommands, their options and, after the subcommands that take them, package
/// names, which it asks `zelkor completion --names` for.
std::string completion_script(CLI::App& app, const std::string& shell);

}  // namespace zelkor
