#!/usr/bin/env bash
# Installing and removing a package, side by side with the peers that unpack the same tree:
#   zelkor install     from a directory repository (extraction with MD5 sums, files moved in place)
#   unzip -q + md5sum  the raw two-pass work: extract, then hash every file
#   bsdtar -x          extraction alone, no hashing (libarchive)
#   7z x               extraction alone, no hashing
#   pip                a wheel of the same tree: pip install --no-deps --no-index --target
#   dpkg               a .deb of the same tree installed into a scratch root (dpkg --root -i,
#                      its default per-file fsync included)
#   zelkor remove      against rm -rf of the unzipped tree and dpkg -r from the scratch root
#   zelkor install, signed  the same from a repository keyed with minisign=, the package signed
#                      by minisign (pre-hashed): what verifying the signature adds
# Two workloads, generated deterministically by bench/install_workload.py: "many" (20,000 files of
# 1-64 KiB in 500 folders, about 310 MB) and "big" (40 files, 1 GiB). Wall-clock seconds and peak
# resident memory (GNU time's maximum RSS) are printed per tool; ratios are to unzip + md5sum
# of the same setting. Every setting is measured twice over: on all cores and on two
# (`taskset -c 0,1` around every tool), and from a warm and from a cold page cache. Warm: the
# archive is read right before every timed command. Cold: right before every timed command the
# archive's cached pages are dropped (bench/page_cache.py: fsync, then
# posix_fadvise(POSIX_FADV_DONTNEED) on that file only, so the rest of the machine's cache stays),
# so that the tool reads it from the disk. `sync` runs before every timed command so that no tool
# pays for another's write-back. Within a run the tools take turns, so that a drift of the
# machine's speed touches them alike.
#
# Usage: bench/install.sh [path/to/zelkor]   (default: $ZELKOR_EXE, then build/release/zelkor)
# Environment: WORKLOADS ("many big"), RUNS (1; the best of that many runs is shown),
#   CPUS ("all 0,1": "all" or a taskset list per setting), CACHE ("warm cold"),
#   BASELINE (another zelkor, an older build say, measured in the same turns as "zelkor
#   baseline"), BASELINES (more builds, space-separated, measured as "zelkor baseline 2", 3 ...
#   in the same turns; needs BASELINE), PEERS ("unzip bsdtar 7z pip dpkg"; unzip + md5sum is always measured),
#   SIGNED (1: also the signed install, when minisign is installed; 0 leaves it out),
#   WORK (where the generated workloads are kept between runs; default a temporary dir that is
#   removed at the end).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/bench/common.sh"
bench_setup install "${1:-}"
runs="${RUNS:-1}"
workloads="${WORKLOADS:-many big}"
cpu_settings="${CPUS:-all 0,1}"
cache_settings="${CACHE:-warm cold}"
peers=" ${PEERS:-unzip bsdtar 7z pip dpkg} "
has_peer() { [[ "$peers" == *" $1 "* ]]; }
scratch="$work/scratch"

have_pip=0
if has_peer pip; then
  have_pip=1
  if ! "$python" -m pip --version >/dev/null 2>&1; then
    have_pip=0
    echo "note: $python -m pip is not available (Debian package python3-pip); pip is left out"
  fi
fi
have_bsdtar=0
if has_peer bsdtar; then
  if command -v bsdtar >/dev/null 2>&1; then
    have_bsdtar=1
  else
    echo "note: bsdtar is not installed (Debian package libarchive-tools); it is left out"
  fi
fi

# The current setting: the files to warm or to make cold, and the processor pinning.
cache_files=()
cache_mode=warm
pin=()

# timed FILE CMD...: readies the page cache, then runs CMD (pinned) under GNU time, appending
# "seconds max_rss_kib" to FILE.
timed() {
  local out="$1"
  shift
  sync
  "$python" "$here/bench/page_cache.py" "$cache_mode" "${cache_files[@]}"
  run_timed "$out" "$@"
}

fresh() { rm -rf "$scratch"; mkdir -p "$scratch"; }

# A sandbox for zelkor: its root dir, the repository and the prefix dir on one volume.
zelkor_sandbox() {
  fresh
  mkdir -p "$scratch/c:/zelkor"
  ln -s "$1/repo" "$scratch/repo"
  echo repo >"$scratch/c:/zelkor/repos.txt"
}

have_minisign=0
if [[ "${SIGNED:-1}" == 1 ]]; then
  if command -v minisign >/dev/null 2>&1; then
    have_minisign=1
    mkdir -p "$work/key"
    [[ -e "$work/key/repo.pub" ]] ||
      minisign -G -W -p "$work/key/repo.pub" -s "$work/key/repo.key" >/dev/null
    pubkey=$(sed -n 2p "$work/key/repo.pub")
  else
    echo "note: minisign is not installed (Debian package minisign); the signed install is left out"
  fi
fi

md5_tree() { (cd "$1" && find . -type f -print0 | xargs -0 md5sum >/dev/null); }
export -f md5_tree

results=()
for w in $workloads; do
  dir="$work/$w"
  if [[ ! -e "$dir/done" ]]; then
    echo "generating workload $w ..."
    "$python" "$here/bench/install_workload.py" "$dir" "$w"
  fi
  echo "workload $w: $(cat "$dir/done")"
  zip="$dir/repo/pkg-1.0-1.zelkor.zip"
  if ((have_minisign)) && [[ ! -e "$zip.minisig" || "$zip.minisig" -ot "$work/key/repo.pub" ]]; then
    minisign -S -s "$work/key/repo.key" -m "$zip" </dev/null >/dev/null
  fi
  for cpus in $cpu_settings; do
    for cache in $cache_settings; do
      pin=()
      [[ "$cpus" == all ]] || pin=(taskset -c "$cpus")
      cache_mode="$cache"
      label="$w $cpus $cache"
      echo "measuring: $label"
      m="$work/measure.$w.${cpus//,/_}.$cache"
      rm -f "$m".*

      for ((r = 0; r < runs; r++)); do
        cache_files=("$zip")
        n=0
        for z in "$exe" ${baseline:+"$baseline"} "${baselines[@]}"; do
          tag=install
          ((n == 0)) || tag=baseline
          ((n < 2)) || tag=baseline$n
          n=$((n + 1))
          zelkor_sandbox "$dir"
          (cd "$scratch" && timed "$m.$tag" "$z" install -y pkg)
          [[ -f "$scratch/c:/pkg/d000/f00000.bin" || -f "$scratch/c:/pkg/big/part00.bin" ]] ||
            { echo "zelkor install put nothing in place" >&2; exit 1; }
          (cd "$scratch" && timed "$m.$tag.remove" "$z" remove -y pkg)
        done
        if ((have_minisign)); then
          zelkor_sandbox "$dir"
          echo "repo minisign=$pubkey" >"$scratch/c:/zelkor/repos.txt"
          (cd "$scratch" && timed "$m.signed" "$exe" install -y pkg)
          [[ -f "$scratch/c:/pkg/d000/f00000.bin" || -f "$scratch/c:/pkg/big/part00.bin" ]] ||
            { echo "zelkor install (signed) put nothing in place" >&2; exit 1; }
        fi

        fresh
        timed "$m.unzip" unzip -q "$zip" -d "$scratch/u"
        timed "$m.md5" bash -c 'md5_tree "$1"' _ "$scratch/u"
        timed "$m.rm" rm -rf "$scratch/u"

        if ((have_bsdtar)); then
          fresh
          mkdir -p "$scratch/b"
          timed "$m.bsdtar" bsdtar -xf "$zip" -C "$scratch/b"
        fi

        if has_peer 7z; then
          fresh
          timed "$m.7z" 7z x -y -bd -bso0 -bsp0 "-o$scratch/x" "$zip"
        fi

        if ((have_pip)); then
          fresh
          cache_files=("$dir/pkg-1.0-py3-none-any.whl")
          timed "$m.pip" "$python" -m pip install -q --disable-pip-version-check --no-deps \
            --no-index --no-compile --target "$scratch/p" "$dir/pkg-1.0-py3-none-any.whl"
        fi

        if has_peer dpkg; then
          fresh
          dpkg_root "$scratch"
          cache_files=("$dir/pkg_1.0-1_all.deb")
          timed "$m.dpkg" dpkg "--root=$scratch/root" --force-bad-path -i "$dir/pkg_1.0-1_all.deb"
          timed "$m.dpkg_r" dpkg "--root=$scratch/root" --force-bad-path -r pkg
        fi
      done
      rm -rf "$scratch"

      read -r ut um < <(best "$m.unzip")
      read -r mt mm < <(best "$m.md5")
      raw=$(echo "$ut + $mt" | bc -l)
      rawm=$((um > mm ? um : mm))
      read -r rmt rmm < <(best "$m.rm")

      row() {  # label seconds kib reference_seconds
        printf '%-22s %-26s %9.2f %8.2f %10.1f\n' "$label" "$1" "$2" "$(echo "$2 / $4" | bc -l)" \
          "$(echo "$3 / 1024" | bc -l)"
      }
      {
        printf '%-22s %-26s %9s %8s %10s\n' "workload cpus cache" "install" "seconds" "ratio" \
          "peak MiB"
        read -r t k < <(best "$m.install")
        row "zelkor install" "$t" "$k" "$raw"
        read -r plain _ < <(best "$m.install")
        if [[ -n "$baseline" ]]; then
          read -r t k < <(best "$m.baseline")
          row "zelkor baseline" "$t" "$k" "$raw"
        fi
        for ((b = 2; b <= ${#baselines[@]} + 1; b++)); do
          read -r t k < <(best "$m.baseline$b")
          row "zelkor baseline $b" "$t" "$k" "$raw"
        done
        if ((have_minisign)); then
          read -r t k < <(best "$m.signed")
          row "zelkor install, signed" "$t" "$k" "$raw"
          printf '%-22s %-26s %9s %8.3f\n' "$label" "  signed / unsigned" "" \
            "$(echo "$t / $plain" | bc -l)"
        fi
        row "unzip -q + md5sum" "$raw" "$rawm" "$raw"
        row "  unzip -q alone" "$ut" "$um" "$raw"
        if ((have_bsdtar)); then
          read -r t k < <(best "$m.bsdtar")
          row "bsdtar -x (no hashing)" "$t" "$k" "$raw"
        fi
        if has_peer 7z; then
          read -r t k < <(best "$m.7z")
          row "7z x (no hashing)" "$t" "$k" "$raw"
        fi
        if ((have_pip)); then
          read -r t k < <(best "$m.pip")
          row "pip install --target" "$t" "$k" "$raw"
        fi
        if has_peer dpkg; then
          read -r t k < <(best "$m.dpkg")
          row "dpkg --root -i" "$t" "$k" "$raw"
        fi
        printf '%-22s %-26s %9s %8s %10s\n' "" "remove" "" "vs rm" ""
        read -r t k < <(best "$m.install.remove")
        row "zelkor remove" "$t" "$k" "$rmt"
        if [[ -n "$baseline" ]]; then
          read -r t k < <(best "$m.baseline.remove")
          row "zelkor baseline remove" "$t" "$k" "$rmt"
        fi
        for ((b = 2; b <= ${#baselines[@]} + 1; b++)); do
          read -r t k < <(best "$m.baseline$b.remove")
          row "zelkor baseline $b remove" "$t" "$k" "$rmt"
        done
        row "rm -rf" "$rmt" "$rmm" "$rmt"
        if has_peer dpkg; then
          read -r t k < <(best "$m.dpkg_r")
          row "dpkg --root -r" "$t" "$k" "$rmt"
        fi
      } >"$m.table"
      results+=("$m.table")
    done
  done
done

echo
for t in "${results[@]}"; do
  cat "$t"
  echo
done
