#!/usr/bin/env bash
# Loading and saving a large installed.json (1,000,000 md5sums entries, about 68 MB), first as
# 10,000 packages of 100 entries, then as one package of all the entries:
# get_installed_packages and save_installed_packages against Python's json.load and
# json.dump(indent=2) on the same file, in one interleaved run: each round runs every side once,
# in fresh processes. Best and median wall-clock times are shown, and the load's time as a ratio
# to Python's json.load (medians).
#
# Peak memory of a load: the maximum resident set (GNU time's %M) of `zelkor list_installed` on
# the large file, minus that of the same command on an empty database, as a ratio to the file
# size; for Python the same for a script that only runs json.load (minus `python3 -c pass`).
#
# Usage: bench/json.sh
# Environment: BUILD_DIR (build/bench-release), PACKAGES (10000), ENTRIES (100 per package),
# RUNS (5), BEFORE (a build dir of another version with bench_json_bench and zelkor: shown as
# a row of its own, for before/after figures), KEEP=1 keeps the work dir.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build/bench-release}"
packages="${PACKAGES:-10000}"
entries="${ENTRIES:-100}"
runs="${RUNS:-5}"
before="${BEFORE:-}"
python=/usr/bin/python3
gnu_time=/usr/bin/time

# A fresh build dir gets no tests; an existing one keeps its own setting.
no_tests=()
[[ -f "$build/CMakeCache.txt" ]] || no_tests=(-DZELKOR_TESTS=OFF)
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${no_tests[@]}" >/dev/null
cmake --build "$build" --target bench_json_bench zelkor >/dev/null
bench="$build/bench_json_bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/zelkor_bench_json.XXXXXX")"
[[ "${KEEP:-0}" == 1 ]] || trap 'rm -rf "$work"' EXIT
cd "$work"

# One case: a database of $1 packages with $2 entries each, in a directory of its own.
run_case() {
  mkdir -p "$work/case-$1" && cd "$work/case-$1"
  "$bench" generate installed.json "$1" "$2"
  file_bytes=$(stat -c %s installed.json)
  echo "installed.json: $1 packages, $(($1 * $2)) md5sums entries," \
    "$((file_bytes / 1000000)) MB"

  # Sandboxes for the memory figures: one with the large database, one with an empty one.
  mkdir -p big/c:/zelkor empty/c:/zelkor
  ln installed.json big/c:/zelkor/installed.json
  printf '{}' >empty/c:/zelkor/installed.json

  cat >py_bench.py <<'PY'
import json, sys, time
t0 = time.perf_counter()
with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
t1 = time.perf_counter()
print("load_s %.3f" % (t1 - t0))
if len(sys.argv) > 2:
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2, ensure_ascii=False)
    print("save_s %.3f" % (time.perf_counter() - t1))
PY

  # The peak resident set of a command, in bytes.
  peak_of() {
    local kb
    kb=$("$gnu_time" -f %M "$@" 2>&1 >/dev/null | tail -n 1)
    echo $((kb * 1024))
  }

  # Prints "peak_bytes N" for `zelkor list_installed` on the large database minus the empty one.
  zelkor_peak() {
    local exe=$1 big_peak empty_peak
    big_peak=$(cd big && peak_of "$exe" list_installed)
    empty_peak=$(cd empty && peak_of "$exe" list_installed)
    echo "peak_bytes $((big_peak - empty_peak))"
  }

  sides=(zelkor)
  [[ -n "$before" ]] && sides+=(before)
  sides+=(python)
  for side in "${sides[@]}"; do : >"$side.runs"; done
  for ((i = 0; i < runs; i++)); do
    for side in "${sides[@]}"; do
      case $side in
        zelkor)
          "$bench" run installed.json out.json >>zelkor.runs
          zelkor_peak "$build/zelkor" >>zelkor.runs
          ;;
        before)
          "$before/bench_json_bench" run installed.json out.json >>before.runs
          zelkor_peak "$before/zelkor" >>before.runs
          ;;
        python)
          "$python" py_bench.py installed.json py_out.json >>python.runs
          echo "peak_bytes $(($(peak_of "$python" py_bench.py installed.json) - \
            $(peak_of "$python" -c pass)))" >>python.runs
          ;;
      esac
    done
  done

  # best and median of one key over the runs of a file
  stat_of() {
    awk -v k="$2" '$1 == k {print $2}' "$1" | sort -g |
      awk '{a[NR] = $1} END {printf "%s %s\n", a[1], a[int((NR + 1) / 2)]}'
  }
  mb() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

  read -r _ py_load < <(stat_of python.runs load_s)
  printf '\n%-24s %9s %9s %9s %9s %12s %10s %12s\n' "" "load best" "load med" "save best" \
    "save med" "load/python" "peak MiB" "peak/file"
  for side in "${sides[@]}"; do
    read -r lb lm < <(stat_of "$side.runs" load_s)
    read -r sb sm < <(stat_of "$side.runs" save_s)
    read -r _ peak < <(stat_of "$side.runs" peak_bytes)
    case $side in
      zelkor) label="zelkor" ;;
      before) label="zelkor before" ;;
      python) label="python json (indent=2)" ;;
    esac
    printf '%-24s %9s %9s %9s %9s %12s %10s %12s\n' "$label" "$lb" "$lm" "$sb" "$sm" \
      "$(ratio "$lm" "$py_load")" "$(mb "$peak")" "$(ratio "$peak" "$file_bytes")"
  done
}

run_case "$packages" "$entries"
echo
# The same entries in one package, which cannot be split over the pool.
run_case 1 "$((packages * entries))"
