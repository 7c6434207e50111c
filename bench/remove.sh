#!/usr/bin/env bash
# Removing a package, side by side with the peers that delete the same tree:
#   zelkor remove   the package installed by zelkor install (not timed) from a directory
#                   repository
#   rm -rf          the same tree as unzip -q left it
#   dpkg -r         a .deb of the same tree, installed into a scratch root (dpkg --root -i, not
#                   timed) and removed from it
# pacman is not measured: it is not packaged for this system's distribution.
# The workload is "many" of bench/install_workload.py (20,000 files of 1-64 KiB in 500 folders,
# about 310 MB); WORKLOAD=big gives its 40 files of 1 GiB instead. Wall-clock seconds and peak
# resident memory (GNU time's maximum RSS) are printed per tool, with the ratio to rm -rf of the
# same setting. Each setting runs on all cores and on two (`taskset -c 0,1` around every timed
# tool), and twice over: "synced", where `sync` runs before every timed command, so that the
# tree's blocks are allocated and written and no tool pays for another's write-back (the file
# system's freeing of the blocks is then part of every figure; on a volume mounted with
# `discard` it is most of it), and "unsynced", where the tree is deleted right after it was
# written, which leaves mostly the system calls to measure. The tree to delete was written just
# before, so its metadata is in the cache (warm). Within a run the tools take turns, so that a
# drift of the machine's speed touches them alike; the best of RUNS runs is shown. WORK on a
# tmpfs (/dev/shm, say) measures the system calls without a disk.
#
# Usage: bench/remove.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: RUNS (3), CPUS ("all 0,1"), SYNC ("synced unsynced"), WORKLOAD ("many"), BASELINE (another zelkor, an older
#   build say, measured in the same turns as "zelkor baseline"), WORK (where the generated
#   workload is kept between runs; default a temporary dir that is removed at the end).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/common.sh"
bench_setup remove "${1:-}"
runs="${RUNS:-3}"
cpu_settings="${CPUS:-all 0,1}"
sync_settings="${SYNC:-synced unsynced}"
w="${WORKLOAD:-many}"
scratch="$work/scratch"

have_dpkg=0
if command -v dpkg >/dev/null 2>&1; then
  have_dpkg=1
else
  echo "note: dpkg is not installed; it is left out"
fi
command -v pacman >/dev/null 2>&1 || echo "note: pacman is not available on this system; it is left out"

pin=()
sync_mode=synced

# timed FILE CMD...: syncs first in the synced setting, then runs CMD (pinned) under GNU time,
# appending "seconds max_rss_kib" to FILE.
timed() {
  [[ "$sync_mode" != synced ]] || sync
  run_timed "$@"
}

fresh() { rm -rf "$scratch"; mkdir -p "$scratch"; }

dir="$work/$w"
if [[ ! -e "$dir/done" ]]; then
  echo "generating workload $w ..."
  "$python" "$here/bench/install_workload.py" "$dir" "$w"
fi
echo "workload $w: $(cat "$dir/done")"
zip="$dir/repo/pkg-1.0-1.zelkor.zip"
deb="$dir/pkg_1.0-1_all.deb"

results=()
for cpus in $cpu_settings; do
  for sync_mode in $sync_settings; do
    pin=()
    [[ "$cpus" == all ]] || pin=(taskset -c "$cpus")
    label="$w $cpus $sync_mode"
    echo "measuring: $label"
    m="$work/measure.${cpus//,/_}.$sync_mode"
    rm -f "$m".*
    for ((r = 0; r < runs; r++)); do
      for z in "$exe" ${baseline:+"$baseline"}; do
        tag=zelkor
        [[ "$z" == "$exe" ]] || tag=baseline
        fresh
        mkdir -p "$scratch/c:/zelkor"
        ln -s "$dir/repo" "$scratch/repo"
        echo repo >"$scratch/c:/zelkor/repos.txt"
        (cd "$scratch" && "$z" install -y pkg >/dev/null 2>&1)
        [[ -f "$scratch/c:/pkg/d000/f00000.bin" || -f "$scratch/c:/pkg/big/part00.bin" ]] ||
          { echo "zelkor install put nothing in place" >&2; exit 1; }
        (cd "$scratch" && timed "$m.$tag" "$z" remove -y pkg)
        [[ ! -e "$scratch/c:/pkg" ]] || { echo "zelkor remove left c:/pkg" >&2; exit 1; }
      done

      fresh
      unzip -q "$zip" -d "$scratch/u"
      timed "$m.rm" rm -rf "$scratch/u"

      if ((have_dpkg)); then
        fresh
        dpkg_root "$scratch"
        dpkg "--root=$scratch/root" --force-bad-path -i "$deb" >/dev/null 2>&1
        timed "$m.dpkg" dpkg "--root=$scratch/root" --force-bad-path -r pkg
      fi
    done
    rm -rf "$scratch"

    read -r rmt rmm < <(best "$m.rm")
    row() {  # label seconds kib
      printf '%-22s %-22s %9.3f %8.2f %10.1f\n' "$label" "$1" "$2" "$(echo "$2 / $rmt" | bc -l)" \
        "$(echo "$3 / 1024" | bc -l)"
    }
    {
      printf '%-22s %-22s %9s %8s %10s\n' "workload cpus sync" "remove" "seconds" "vs rm" "peak MiB"
      read -r t k < <(best "$m.zelkor")
      row "zelkor remove" "$t" "$k"
      if [[ -n "$baseline" ]]; then
        read -r t k < <(best "$m.baseline")
        row "zelkor baseline" "$t" "$k"
      fi
      row "rm -rf" "$rmt" "$rmm"
      if ((have_dpkg)); then
        read -r t k < <(best "$m.dpkg")
        row "dpkg --root -r" "$t" "$k"
      fi
    } >"$m.table"
    results+=("$m.table")
  done
done

echo
for t in "${results[@]}"; do
  cat "$t"
  echo
done
