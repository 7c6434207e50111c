#!/usr/bin/env bash
# Verifying an installed package of 20,000 files: `zelkor check` against `md5sum -c` over the
# same tree and the same sums, and against `xargs -P<cores> md5sum` (every core hashing). The
# tree and installed.json are generated deterministically and written directly, so no install
# is needed. The tools take turns within every run; the best and median wall-clock times are
# shown side by side, with the ratio of the medians to md5sum -c. Every setting is measured on
# all cores and on two (`taskset -c 0,1` around every tool), from a warm and from a cold page
# cache. Warm: the tree is read right before every timed command. Cold: right before every timed
# command the cached pages of the tree's files are dropped (bench/page_cache.py: fsync, then
# posix_fadvise(POSIX_FADV_DONTNEED) per file; the rest of the machine's cache stays).
#
# Usage: bench/check.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: FILES (20000), RUNS (5), MAX_SIZE (largest file in bytes, 8192; sizes spread
# evenly from 0 to it; 32768 gives a tree of about 310 MiB), CPUS ("all 0,1"), CACHE
# ("warm cold"), BASELINE (another zelkor, measured in the same turns), KEEP=1 keeps the work
# dir.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-${ZELKOR_EXE:-$here/build/release/zelkor}}"
exe="$(realpath "$exe")"
files="${FILES:-20000}"
runs="${RUNS:-5}"
max_size="${MAX_SIZE:-8192}"
cpu_settings="${CPUS:-all 0,1}"
cache_settings="${CACHE:-warm cold}"
baseline="${BASELINE:-}"
[[ -z "$baseline" ]] || baseline="$(realpath "$baseline")"
cores="$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/zelkor_bench_check.XXXXXX")"
[[ "${KEEP:-0}" == 1 ]] || trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - "$files" "$max_size" <<'PY'
import hashlib, json, os, random, sys

files, max_size = int(sys.argv[1]), int(sys.argv[2])
rng = random.Random(20000)
prefix = "c:"
os.makedirs("c:/zelkor", exist_ok=True)
sums = {"pkg": None}
lines = []
total = 0
for i in range(files):
    d = f"pkg/d{i // 100:03d}"
    if d not in sums:
        sums[d] = None
        os.makedirs(f"{prefix}/{d}", exist_ok=True)
    rel = f"{d}/f{i:05d}.bin"
    data = rng.randbytes((i * 7919) % (max_size + 1))
    total += len(data)
    with open(f"{prefix}/{rel}", "wb") as f:
        f.write(data)
    digest = hashlib.md5(data).hexdigest()
    sums[rel] = digest
    # The same path zelkor builds: the prefix as typed ("c:/"), "/", the relative path.
    lines.append(f"{digest}  c://{rel}\n")
db = {"pkg": {"t": None, "version": "1.0-1", "md5sums": sums, "backup": None}}
with open("c:/zelkor/installed.json", "w") as f:
    json.dump(db, f, indent=2)
with open("sums.md5", "w") as f:
    f.writelines(lines)
print(f"tree: {files} files in {files // 100 + (files % 100 > 0)} directories, "
      f"{total / 1048576:.1f} MiB")
PY

# stats FILE: the best and median of the seconds in FILE.
stats() { sort -g "$1" | awk '{a[NR]=$1} END {printf "%.3f %.3f\n", a[1], a[int((NR+1)/2)]}'; }

# The peers, by label; each is a command line run from the work dir.
labels=("zelkor check" "md5sum -c" "xargs -P$cores md5sum")
commands=("$exe check pkg" "md5sum --quiet -c sums.md5"
  "sh -c 'cut -c35- sums.md5 | xargs -d \"\\n\" -n 200 -P $cores md5sum'")
if [[ -n "$baseline" ]]; then
  labels+=("zelkor baseline check")
  commands+=("$baseline check pkg")
fi

for cpus in $cpu_settings; do
  for cache in $cache_settings; do
    pin=""
    [[ "$cpus" == all ]] || pin="taskset -c $cpus"
    rm -f times.*
    for c in "${commands[@]}"; do
      eval "$pin $c" >/dev/null 2>&1 || { echo "failed: $c" >&2; exit 1; }  # must succeed
    done
    for ((r = 0; r < runs; r++)); do
      for i in "${!commands[@]}"; do
        /usr/bin/python3 "$here/bench/page_cache.py" "$cache" "c:/pkg"
        t0=$(date +%s.%N)
        eval "$pin ${commands[$i]}" >/dev/null 2>&1
        t1=$(date +%s.%N)
        echo "$t1 - $t0" | bc >>"times.$i"
      done
    done
    read -r _ ref < <(stats times.1)
    printf '\n%-10s %-6s %-24s %10s %10s %8s\n' "cpus" "cache" "" "best (s)" "median (s)" "ratio"
    for i in "${!commands[@]}"; do
      read -r b m < <(stats "times.$i")
      printf '%-10s %-6s %-24s %10s %10s %8.2f\n' "$cpus" "$cache" "${labels[$i]}" "$b" "$m" \
        "$(echo "$m / $ref" | bc -l)"
    done
  done
done
