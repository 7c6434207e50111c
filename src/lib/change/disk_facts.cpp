#include "disk_facts.h"

#include <unordered_set>
#include <utility>

#include "console.h"
#include "files.h"
#include "work_pool.h"

namespace zelkor {

Result<DiskFacts> gather_disk_facts(const std::string& prefix, const FactsWanted& wanted,
                                    std::size_t check_count, std::string_view label,
                                    const std::function<bool(const std::string&)>& stop) {
  // Every look-up at once on the work pool; the sums only of what the plan compares.
  const std::unordered_set<std::string_view> summed(wanted.sums.begin(), wanted.sums.end());
  std::vector<PathProbe> probes;
  probes.reserve(wanted.exists.size() + wanted.dirs.size());
  std::vector<std::size_t> probed;  // the index in `found` of every probe
  probed.reserve(wanted.exists.size() + wanted.dirs.size());
  for (std::size_t i = 0; i < wanted.exists.size(); ++i) {
    if (i < wanted.known.size() && wanted.known[i] != 0) continue;
    const std::string& relative = wanted.exists[i];
    probes.push_back({prefix + "/" + relative, summed.contains(relative), Links::kAsEntries});
    probed.push_back(i);
  }
  for (std::size_t i = 0; i < wanted.dirs.size(); ++i) {
    probes.push_back({prefix + "/" + wanted.dirs[i], false, Links::kAsEntries});
    probed.push_back(wanted.exists.size() + i);
  }
  std::vector<ProbeResult> found(wanted.exists.size() + wanted.dirs.size());
  {
    std::vector<ProbeResult> results = probe_paths(probes, WorkPool::shared());
    for (std::size_t k = 0; k < probed.size(); ++k) found[probed[k]] = std::move(results[k]);
    for (std::size_t i = 0; i < wanted.known.size() && i < wanted.exists.size(); ++i) {
      if (wanted.known[i] != 0) found[i].exists = true;
    }
  }

  DiskFacts facts;
  facts.entries.reserve(wanted.exists.size() + wanted.dirs.size());
  for (std::size_t i = 0; i < wanted.dirs.size(); ++i) {
    if (found[wanted.exists.size() + i].exists)
      facts.entries[wanted.dirs[i]].kind = DiskKind::kOther;
  }
  Bar bar;
  if (check_count > 0) bar = make_progress_bar(check_count, label, kCheckTemplate);
  for (std::size_t i = 0; i < wanted.exists.size(); ++i) {
    if (i < check_count) bar->inc(1);
    if (found[i].exists) {
      const std::string& relative = wanted.exists[i];
      // Something is there; which kind of entry does not change any plan.
      facts.entries[relative].kind = DiskKind::kOther;
      if (i < check_count && stop && stop(relative)) return facts;
    }
    if (i + 1 == check_count) finish_bar(bar);
  }
  // A sum that cannot be taken of a file that is there stops the package, once no refusal has.
  for (std::size_t i = 0; i < wanted.exists.size(); ++i) {
    if (!found[i].exists || !found[i].md5) continue;
    facts.entries[wanted.exists[i]].sum = ZK_TRY(std::move(*found[i].md5));
  }
  return facts;
}

}  // namespace zelkor
