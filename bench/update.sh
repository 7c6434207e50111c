#!/usr/bin/env bash
# Updating the 20,000-file package to a version where 10 % of the files changed, 5 % were dropped
# and 5 % are new, side by side with installing the new version fresh (the update's yardstick:
# 1.00), and the same for dpkg: `dpkg --root -i` of the new .deb over the old one against a fresh
# `dpkg --root -i` of the new one (its default per-file fsync included). The workload is made
# deterministically by bench/update_workload.py. Every setting is measured on all cores and on
# two (`taskset -c 0,1` around every command), from a warm page cache (the archives are read
# right before every timed command; `sync` runs before each so that no command pays for
# another's write-back). Within a run the commands take turns, so that a drift of the machine's
# speed touches them alike; the best of RUNS runs is shown, with its peak resident memory (GNU
# time). Beside them, the deletions alone that the update cannot do without (the old copies of
# the changed files and the dropped files, `rm` on every core given), against the same fresh
# install. Figures of the other peers' upgrades (same ratio, measured elsewhere) are printed
# below the table.
#
# Usage: bench/update.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: RUNS (3), CPUS ("all 0,1"), BASELINE (another zelkor, an older build say,
#   measured in the same turns as "zelkor baseline"), PEERS ("dpkg"; "" leaves it out),
#   WORK (keeps the generated workload between runs).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/common.sh"
bench_setup update "${1:-}"
runs="${RUNS:-3}"
cpu_settings="${CPUS:-all 0,1}"
peers=" ${PEERS-dpkg} "
"$python" "$here/bench/update_workload.py" "$work/data"
echo "workload: $(cat "$work/data/done")"
data="$work/data"
use_dpkg=0
if [[ "$peers" == *" dpkg "* ]]; then
  if command -v dpkg >/dev/null && [[ -e "$data/deb/pkg_1.1-1_all.deb" ]]; then
    use_dpkg=1
  else
    echo "note: dpkg or the .deb packages are missing; dpkg is left out"
  fi
fi
sb="$work/sb"
pin=()

# timed FILE CMD...: warms the archives, then runs CMD (pinned) under GNU time in the sandbox,
# appending "seconds max_rss_kib" to FILE.
timed() {
  local out="$1"
  shift
  sync
  cat "$data"/v1/* "$data"/v2/* "$data"/deb/* >/dev/null 2>&1 || true
  (cd "$sb" && run_timed "$out" "$@")
}

# zelkor_sandbox REPO: a fresh working directory whose root dir lists REPO.
zelkor_sandbox() {
  rm -rf "$sb"
  mkdir -p "$sb/c:/zelkor"
  echo "$1" >"$sb/c:/zelkor/repos.txt"
}

fresh_dpkg_root() {
  rm -rf "$sb"
  dpkg_root "$sb"
}
dpkg_i() { dpkg "--root=$sb/root" --force-bad-path --force-not-root -i "$@"; }

# The files of the old version that an update must delete: those it drops and those whose new
# bytes differ (their old copies go), as paths below the sandbox, NUL-separated.
"$python" - "$data/v1/pkg-1.0-1.zelkor.zip" "$data/v2/pkg-1.1-1.zelkor.zip" >"$work/gone" <<'PY'
import sys, zipfile
old, new = ({i.filename: (i.CRC, i.file_size) for i in zipfile.ZipFile(p).infolist()
             if not i.is_dir()} for p in sys.argv[1:3])
sys.stdout.write("".join(f"c:/{n}\0" for n, facts in old.items() if new.get(n) != facts))
PY

# measure M EXE: one update and one fresh install by EXE, into M.update and M.fresh.
measure() {
  zelkor_sandbox "$data/v1"
  (cd "$sb" && "$2" install -y pkg >/dev/null 2>&1)
  echo "$data/v2" >"$sb/c:/zelkor/repos.txt"
  timed "$1.update" "$2" update -y
  zelkor_sandbox "$data/v2"
  timed "$1.fresh" "$2" install -y pkg
}

# The deletions alone that any update of this workload makes, on every core given (`rm` from
# `xargs -P15`), after an install of the old version: what the volume asks for freeing that
# many files (with `discard` mounted, most of it), which a fresh install never pays.
measure_deletions() {
  zelkor_sandbox "$data/v1"
  (cd "$sb" && "$exe" install -y pkg >/dev/null 2>&1)
  timed "$1" xargs -0 -P15 -n 64 rm -f -- <"$work/gone"
}

row() {  # name seconds kib yardstick
  awk -v n="$1" -v t="$2" -v k="$3" -v y="$4" \
    'BEGIN { printf "  %-34s %8.2f %10.1f %8.2f\n", n, t, k / 1024, t / y }'
}

for cpus in $cpu_settings; do
  pin=()
  [[ "$cpus" == all ]] || pin=(taskset -c "$cpus")
  m="$work/measure.${cpus//,/_}"
  rm -f "$m".*
  for _ in $(seq "$runs"); do
    measure "$m.zelkor" "$exe"
    [[ -z "$baseline" ]] || measure "$m.baseline" "$baseline"
    measure_deletions "$m.deletions"
    if ((use_dpkg)); then
      fresh_dpkg_root
      dpkg_i "$data/deb/pkg_1.0-1_all.deb" >/dev/null 2>&1
      timed "$m.dpkg.update" dpkg "--root=$sb/root" --force-bad-path --force-not-root -i \
        "$data/deb/pkg_1.1-1_all.deb"
      fresh_dpkg_root
      timed "$m.dpkg.fresh" dpkg "--root=$sb/root" --force-bad-path --force-not-root -i \
        "$data/deb/pkg_1.1-1_all.deb"
    fi
  done
  echo
  echo "cores: $cpus, warm cache; ratio to the same tool's fresh install of the new version"
  printf "  %-34s %8s %10s %8s\n" "" seconds "peak MiB" ratio
  for who in zelkor baseline; do
    [[ -e "$m.$who.update" ]] || continue
    name="zelkor"
    [[ "$who" == zelkor ]] || name="zelkor baseline"
    read -r tf kf < <(best "$m.$who.fresh")
    read -r tu ku < <(best "$m.$who.update")
    row "$name update 1.0 -> 1.1" "$tu" "$ku" "$tf"
    row "$name install 1.1 (fresh)" "$tf" "$kf" "$tf"
    if [[ "$who" == zelkor ]]; then
      read -r td kd < <(best "$m.deletions")
      row "its deletions alone (xargs rm)" "$td" "$kd" "$tf"
    fi
  done
  if ((use_dpkg)); then
    read -r tf kf < <(best "$m.dpkg.fresh")
    read -r tu ku < <(best "$m.dpkg.update")
    row "dpkg --root -i 1.1 over 1.0" "$tu" "$ku" "$tf"
    row "dpkg --root -i 1.1 (fresh)" "$tf" "$kf" "$tf"
  fi
done
rm -rf "$sb"
echo
echo "figures measured elsewhere for the same ratio (15 cores, warm): pacman -U 2.12, pip 1.41" \
  "(not installable here in a form that can be measured), dpkg 1.90"
