#!/bin/sh
# Whether the progress bars slow a download: a 1 GiB download from nginx on loopback through the
# download stage (bench_repos download), with standard error on a terminal (a pty made by
# script(1), so the bars are drawn) against standard error redirected to a file (nothing drawn),
# both under the same script(1) wrapper; and the same download against curl -o as the peer.
# farm-bench runs each pair in turn and prints the median of the pairwise ratios.
# Usage: bench/download.sh [BUILD_DIR]   (default build/release; needs bench_repos built there)
# Environment: RUNS (default 5); RUNNER=wine64 with BUILD_DIR build/windows runs bench_repos.exe
# under Wine (WINEPREFIX as set, or a fresh one), where the terminal is Wine's console on the pty.
set -eu
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:-build/release}" && pwd)
RUNNER=${RUNNER:-}
DRIVER=$BUILD/bench_repos
[ -n "$RUNNER" ] && DRIVER=$DRIVER.exe
RUNS=${RUNS:-5}
[ -x "$DRIVER" ] || { echo "build $DRIVER first" >&2; exit 1; }
command -v farm-bench >/dev/null || { echo "farm-bench is not on PATH" >&2; exit 1; }
command -v script >/dev/null || { echo "script(1) is needed for a terminal" >&2; exit 1; }
. bench/nginx.sh

WORK=$(mktemp -d)
NGINX_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  if [ -n "$RUNNER" ] && [ "${WINEPREFIX:-}" = "$WORK/wine" ]; then
    "$(dirname "$(command -v "$RUNNER")")/wineserver" -k 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
CACHE_ARG=$WORK/cache
if [ -n "$RUNNER" ]; then
  # Wine names the Unix root Z:.
  CACHE_ARG=Z:$WORK/cache
  if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$WORK/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    "$RUNNER" wineboot -i >/dev/null 2>&1
  fi
fi

WWW=$WORK/www
CACHE=$WORK/cache
mkdir -p "$WWW" "$CACHE"
head -c 1073741824 /dev/urandom >"$WWW/big-1.0-1.zelkor.zip"
start_nginx "$WWW"
BIG=http://127.0.0.1:$PORT/big-1.0-1.zelkor.zip

# Each run starts with an empty cache. The terminal is 120 columns wide.
cat >"$WORK/fetch.sh" <<SH
rm -f $CACHE/*
stty cols 120 2>/dev/null
exec $RUNNER $DRIVER download $CACHE_ARG $BIG >/dev/null "\$@"
SH
cat >"$WORK/terminal.sh" <<SH
exec script -qec "sh $WORK/fetch.sh" /dev/null
SH
cat >"$WORK/redirected.sh" <<SH
exec script -qec "sh $WORK/fetch.sh 2>$WORK/stderr.txt" /dev/null
SH
cat >"$WORK/curl.sh" <<SH
rm -f $CACHE/*
exec curl -s -o $CACHE/curl.out $BIG
SH

# One run with the terminal's bytes kept, to show that the bars were drawn.
script -qec "sh $WORK/fetch.sh" "$WORK/typescript" >/dev/null
frames=$(tr '\r' '\n' <"$WORK/typescript" | grep -c 'big ' || true)
echo "bars drawn on the terminal in one run: $frames frames, $(wc -c <"$WORK/typescript") bytes"

echo
echo "== 1 GiB download: stderr on a terminal (A) vs stderr redirected (B); goal A/B <= 1.05"
farm-bench -n "$RUNS" --timeout 600 --vs "sh $WORK/redirected.sh" -- sh "$WORK/terminal.sh"
echo
echo "== 1 GiB download: zelkor's download stage, stderr on a terminal (A) vs curl -o (B)"
farm-bench -n "$RUNS" --timeout 600 --vs "sh $WORK/curl.sh" -- sh "$WORK/terminal.sh"
