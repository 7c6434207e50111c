#!/usr/bin/env bash
# Loading and saving a large installed.json (1,000,000 md5sums entries, about 68 MB):
# get_installed_packages and save_installed_packages against Python's json.load and
# json.dump(indent=2) on the same file. Each side runs several times in fresh processes; the
# best and median wall-clock times are shown, with the peak memory of each process and the
# size of the loaded map.
#
# Usage: bench/json.sh
# Environment: BUILD_DIR (build/bench-release), PACKAGES (10000), ENTRIES (100 per package),
# RUNS (5), KEEP=1 keeps the work dir.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build/bench-release}"
packages="${PACKAGES:-10000}"
entries="${ENTRIES:-100}"
runs="${RUNS:-5}"
python=/usr/bin/python3

# A fresh build dir gets no tests; an existing one keeps its own setting.
no_tests=()
[[ -f "$build/CMakeCache.txt" ]] || no_tests=(-DZELKOR_TESTS=OFF)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${no_tests[@]}" >/dev/null
cmake --build "$build" --target bench_json_bench >/dev/null
bench="$build/bench_json_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/zelkor_bench_json.XXXXXX")"
[[ "${KEEP:-0}" == 1 ]] || trap 'rm -rf "$work"' EXIT
cd "$work"

"$bench" generate installed.json "$packages" "$entries"
echo "installed.json: $packages packages, $((packages * entries)) md5sums entries," \
  "$(($(stat -c %s installed.json) / 1000000)) MB"

# Runs "$@" $runs times; each run prints "key value" lines. Keeps the lines of every run in
# $1.runs (with the command dropped from the arguments).
collect() {
  local out=$1; shift
  : >"$out"
  for ((i = 0; i < runs; i++)); do
    "$@" >>"$out"
  done
}

collect zelkor.runs "$bench" run installed.json out.json

cat >py_bench.py <<'PY'
import json, resource, sys, time
t0 = time.perf_counter()
with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
t1 = time.perf_counter()
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(data, f, indent=2, ensure_ascii=False)
t2 = time.perf_counter()
print("load_s %.3f" % (t1 - t0))
print("save_s %.3f" % (t2 - t1))
print("peak_rss_bytes %d" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024))
PY
collect python.runs "$python" py_bench.py installed.json py_out.json

# best and median of one key over the runs of a file
stat_of() {
  awk -v k="$2" '$1 == k {print $2}' "$1" | sort -g |
    awk '{a[NR] = $1} END {printf "%s %s\n", a[1], a[int((NR + 1) / 2)]}'
}
read -r zl_best zl_med < <(stat_of zelkor.runs load_s)
read -r zs_best zs_med < <(stat_of zelkor.runs save_s)
read -r pl_best pl_med < <(stat_of python.runs load_s)
read -r ps_best ps_med < <(stat_of python.runs save_s)
read -r z_rss _ < <(stat_of zelkor.runs peak_rss_bytes)
read -r p_rss _ < <(stat_of python.runs peak_rss_bytes)
map_bytes=$(awk '$1 == "map_bytes" {print $2; exit}' zelkor.runs)
map_entries=$(awk '$1 == "entries" {print $2; exit}' zelkor.runs)

mb() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

printf '\n%-28s %10s %10s %10s %10s %14s\n' "" "load best" "load med" "save best" "save med" \
  "peak RSS MiB"
printf '%-28s %10s %10s %10s %10s %14s\n' "zelkor (C++)" "$zl_best" "$zl_med" "$zs_best" \
  "$zs_med" "$(mb "$z_rss")"
printf '%-28s %10s %10s %10s %10s %14s\n' "python json (indent=2)" "$pl_best" "$pl_med" \
  "$ps_best" "$ps_med" "$(mb "$p_rss")"
printf 'speed-up over python (median): load %sx, save %sx\n' "$(ratio "$pl_med" "$zl_med")" \
  "$(ratio "$ps_med" "$zs_med")"
printf 'map: %s entries, %s MiB estimated; zelkor peak RSS / map = %s\n' "$map_entries" \
  "$(mb "$map_bytes")" "$(ratio "$z_rss" "$map_bytes")"
