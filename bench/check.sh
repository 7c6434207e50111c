#!/usr/bin/env bash
# Verifying an installed package of 20,000 files: `zelkor check` against `md5sum -c` over the
# same tree and the same sums. The tree and installed.json are generated deterministically and
# written directly, so no install is needed. Both tools read from a warm page cache; each is
# run several times and the best and median wall-clock times are shown side by side.
#
# Usage: bench/check.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: FILES (20000), RUNS (5), MAX_SIZE (largest file in bytes, 8192; sizes spread
# evenly from 0 to it), KEEP=1 keeps the work dir.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-${ZELKOR_EXE:-$here/build/release/zelkor}}"
exe="$(realpath "$exe")"
files="${FILES:-20000}"
runs="${RUNS:-5}"
max_size="${MAX_SIZE:-8192}"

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

# Prints the best and median of $runs timed runs of the command, in seconds.
measure() {
  local times=()
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }  # warm-up, and must succeed
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.3f %.3f\n", a[1], a[int((NR+1)/2)]}'
}

read -r z_best z_med < <(measure "$exe" check pkg)
read -r m_best m_med < <(measure md5sum --quiet -c sums.md5)

printf '\n%-22s %10s %10s\n' "" "best (s)" "median (s)"
printf '%-22s %10s %10s\n' "zelkor check" "$z_best" "$z_med"
printf '%-22s %10s %10s\n' "md5sum -c" "$m_best" "$m_med"
printf 'ratio md5sum/zelkor (median): %.2f\n' "$(echo "$m_med / $z_med" | bc -l)"
