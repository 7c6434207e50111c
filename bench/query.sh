#!/usr/bin/env bash
# The query commands on a large installed.json (1,000,000 md5sums entries by default): `info`,
# `list_files` and `owner` for one package against `list_installed`, which loads the same file
# and prints one line per package. All of them spend most of their time loading the database;
# the goal is that the queries stay within 1.2 times list_installed. Each command runs several
# times in fresh processes; the best and median wall-clock times and the ratio of the medians to
# list_installed's are shown side by side.
#
# Usage: bench/query.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: PACKAGES (10000), ENTRIES (100 per package), RUNS (7), KEEP=1 keeps the work dir.
# PACKAGES=1 ENTRIES=1000000 puts every entry in the one package asked about.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-${ZELKOR_EXE:-$here/build/release/zelkor}}"
exe="$(realpath "$exe")"
packages="${PACKAGES:-10000}"
entries="${ENTRIES:-100}"
runs="${RUNS:-7}"

work="$(mktemp -d "${TMPDIR:-/tmp}/zelkor_bench_query.XXXXXX")"
[[ "${KEEP:-0}" == 1 ]] || trap 'rm -rf "$work"' EXIT
cd "$work"

# The database, and the files of the package asked about (the middle one) on disk, so that
# info reads real sizes. Prints that package's name and one of its file paths.
read -r name owned < <(/usr/bin/python3 - "$packages" "$entries" <<'PY'
import json, os, sys

packages, entries = int(sys.argv[1]), int(sys.argv[2])
os.makedirs("c:/zelkor", exist_ok=True)
middle = packages // 2
with open("c:/zelkor/installed.json", "w") as out:
    out.write("{\n")
    for p in range(packages):
        sums = {}
        for e in range(entries):
            # One directory for every ten entries, the rest files with a sum.
            if e % 10 == 0:
                sums[f"pkg{p:05d}/d{e // 1000:04d}"] = None
            else:
                sums[f"pkg{p:05d}/d{e // 1000:04d}/file{e:07d}.dll"] = f"{p * 2654435761 + e:032x}"[-32:]
        record = {"t": 1700000000.0 + p, "version": f"{1 + p % 7}.{p % 13}-1", "md5sums": sums,
                  "backup": None}
        text = json.dumps({f"pkg{p:05d}": record}, indent=2)[2:-2]
        out.write(text + (",\n" if p + 1 < packages else "\n"))
    out.write("}")
name = f"pkg{middle:05d}"
# Only packages of modest size get their files written: a million files would measure the
# file system, not zelkor.
if entries <= 10000:
    for e in range(entries):
        d = f"c:/pkg{middle:05d}/d{e // 1000:04d}"
        if e % 10 == 0:
            os.makedirs(d, exist_ok=True)
        else:
            with open(f"{d}/file{e:07d}.dll", "wb") as f:
                f.write(b"x" * (e % 4096))
print(name, f"pkg{middle:05d}/d0000/file0000001.dll")
PY
)
echo "installed.json: $packages packages, $((packages * entries)) md5sums entries," \
  "$(($(stat -c %s c:/zelkor/installed.json) / 1000000)) MB; asking about $name"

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

read -r base_best base_med < <(measure "$exe" list_installed)
printf '\n%-34s %10s %10s %16s\n' "" "best (s)" "median (s)" "/ list_installed"
printf '%-34s %10s %10s %16s\n' "zelkor list_installed" "$base_best" "$base_med" "1.00"
row() {  # row LABEL ARGS...
  local label=$1; shift
  read -r best med < <(measure "$exe" "$@")
  printf '%-34s %10s %10s %16.2f\n' "$label" "$best" "$med" "$(echo "$med / $base_med" | bc -l)"
}
row "zelkor info --offline" info --offline "$name"
row "zelkor list_files" list_files "$name"
row "zelkor list_files --json" list_files --json "$name"
row "zelkor owner" owner "$owned"
row "zelkor list_installed --json" list_installed --json
