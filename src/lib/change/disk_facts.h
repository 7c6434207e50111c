#pragma once

// What is on disk at the paths a plan looks at, gathered at once on the work pool.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "change/plan.h"
#include "error.h"

namespace zelkor {

/// Looks up `wanted` below `prefix`. The first `check_count` existence look-ups are shown under
/// the check bar labelled `label`; when `stop` says so for an existing one of them, the look-up
/// ends there (the planner then refuses the package), leaving that bar unfinished.
Result<DiskFacts> gather_disk_facts(const std::string& prefix, const FactsWanted& wanted,
                                    std::size_t check_count, std::string_view label,
                                    const std::function<bool(const std::string&)>& stop);

}  // namespace zelkor
