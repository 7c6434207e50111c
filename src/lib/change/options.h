#pragma once

// How a run of install, update or remove goes: where it changes files, where it looks for
// packages, and the command line's switches.

#include <string>
#include <vector>

#include "repos.h"

namespace zelkor {

/// The settings of one install, update or remove run.
struct ChangeOptions {
  std::string prefix;              // the directory packages are installed below
  std::vector<Repository> repos;   // the repositories, the cache dir first
  bool force = false;              // replace files that are there, install what is installed
  bool offline = false;            // no web repositories
  bool yes = false;                // answer the question yes
  bool no = false;                 // answer the question no
  bool downloadonly = false;       // download the packages, change nothing
  bool unverified_ssl = false;     // accept any server certificate
};

}  // namespace zelkor
