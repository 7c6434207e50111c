#!/usr/bin/env bash
# Updating the 20,000-file package to a version where 10 % of the files changed, 5 % were dropped
# and 5 % are new, side by side with installing the new version fresh (the same work without the
# cleanup of the old version). Wall-clock seconds and peak resident memory (GNU time), best of
# RUNS runs.
#
# Usage: bench/update.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: RUNS (3), WORK (keeps the generated workload between runs).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
exe="$(realpath "${1:-${ZELKOR_EXE:-$here/build/release/zelkor}}")"
runs="${RUNS:-3}"
if [[ -n "${WORK:-}" ]]; then
  work="$WORK"
  mkdir -p "$work"
else
  work="$(mktemp -d "${TMPDIR:-/tmp}/zelkor_bench_update.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
fi
/usr/bin/python3 "$here/bench/update_workload.py" "$work/data"
echo "workload: $(cat "$work/data/done")"

# sandbox DIR REPO: a fresh working directory whose root dir lists REPO.
sandbox() {
  rm -rf "$1"
  mkdir -p "$1/c:/zelkor"
  echo "$2" >"$1/c:/zelkor/repos.txt"
}

best_update="" best_fresh=""
for _ in $(seq "$runs"); do
  sb="$work/sb"
  sandbox "$sb" "$work/data/v1"
  (cd "$sb" && "$exe" install -y pkg >/dev/null 2>&1)
  echo "$work/data/v2" >"$sb/c:/zelkor/repos.txt"
  sync
  line=$(cd "$sb" && /usr/bin/time -f '%e %M' "$exe" update -y 2>&1 >/dev/null | tail -1)
  best_update=$(printf '%s\n%s\n' "$best_update" "$line" | sed '/^$/d' | sort -g | head -1)

  sandbox "$sb" "$work/data/v2"
  sync
  line=$(cd "$sb" && /usr/bin/time -f '%e %M' "$exe" install -y pkg 2>&1 >/dev/null | tail -1)
  best_fresh=$(printf '%s\n%s\n' "$best_fresh" "$line" | sed '/^$/d' | sort -g | head -1)
done
rm -rf "$work/sb"

read -r tu mu <<<"$best_update"
read -r tf mf <<<"$best_fresh"
awk -v tu="$tu" -v mu="$mu" -v tf="$tf" -v mf="$mf" 'BEGIN {
  printf "%-28s %8s %10s %8s\n", "", "seconds", "peak MiB", "ratio"
  printf "%-28s %8.2f %10.1f %8.2f\n", "zelkor update 1.0 -> 1.1", tu, mu / 1024, tu / tf
  printf "%-28s %8.2f %10.1f %8.2f\n", "zelkor install 1.1 (fresh)", tf, mf / 1024, 1
}'
