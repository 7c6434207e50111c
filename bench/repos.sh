#!/bin/sh
# Repository listing and download figures side by side with the usual command-line tools:
#   1. a directory repository of 100,000 files   vs  find DIR -name '*.zelkor.zip'
#   2. a page of 100,000 links served by nginx   vs  curl -s URL | grep -c
#   3. a 1 GiB download from nginx on loopback   vs  curl -o FILE URL (time and peak RSS)
# Each command runs RUNS times (default 5); the best wall time is shown.
# Usage: bench/repos.sh [BUILD_DIR]   (default build/release; needs bench_repos built there)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
DRIVER=$BUILD/bench_repos
RUNS=${RUNS:-5}
[ -x "$DRIVER" ] || { echo "build $DRIVER first" >&2; exit 1; }
. bench/nginx.sh

WORK=$(mktemp -d)
NGINX_PID=
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# best_of CMD...: the best wall time in seconds of RUNS runs, output discarded.
best_of() {
  best=
  i=0
  while [ $i -lt "$RUNS" ]; do
    start=$(date +%s.%N)
    sh -c "$1" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
    i=$((i + 1))
  done
  printf '%.3f' "$best"
}

# peak_rss CMD: peak resident memory in MiB of one run.
peak_rss() {
  /usr/bin/time -f %M sh -c "exec $1" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'
}

row() {  # row WHAT OURS THEIRS
  ratio=$(echo "scale=2; $2 / $3" | bc)
  printf '%-44s %9s s %9s s %6sx\n' "$1" "$2" "$3" "$ratio"
}

echo "preparing data in $WORK ..."
# 1. 100,000 files in 100 folders, half of them package files.
REPO=$WORK/repo
i=0
while [ $i -lt 100 ]; do
  mkdir -p "$REPO/d$i"
  i=$((i + 1))
done
/usr/bin/python3 - "$REPO" <<'EOF'
import os, sys
root = sys.argv[1]
for n in range(100000):
    name = f"pkg{n}-1.0-1.zelkor.zip" if n % 2 == 0 else f"file{n}.txt"
    open(os.path.join(root, f"d{n % 100}", name), "wb").close()
EOF

# 2. and 3. served by nginx.
WWW=$WORK/www
mkdir -p "$WWW"
/usr/bin/python3 - "$WWW/index.html" <<'EOF'
import sys
with open(sys.argv[1], "w") as f:
    f.write("<html><body>\n")
    for n in range(100000):
        f.write(f'<a href="pkg{n}-1.0-1.zelkor.zip">pkg{n}-1.0-1.zelkor.zip</a> 2024-01-01 1234\n')
    f.write("</body></html>\n")
EOF
head -c 1073741824 /dev/urandom >"$WWW/big-1.0-1.zelkor.zip"
start_nginx "$WWW"
URL=http://127.0.0.1:$PORT

printf '\n%-44s %11s %11s %7s\n' "" "zelkor" "peer" "ratio"
n=$("$DRIVER" list "$REPO" | wc -l)
row "list dir of 100,000 files ($n packages)" \
  "$(best_of "$DRIVER list $REPO")" "$(best_of "find $REPO -name '*.zelkor.zip'")"
n=$("$DRIVER" list "$URL/" | wc -l)
row "list page of 100,000 links ($n packages)" \
  "$(best_of "$DRIVER list $URL/")" "$(best_of "curl -s $URL/ | grep -c zelkor.zip")"

CACHE=$WORK/cache
mkdir -p "$CACHE"
BIG=$URL/big-1.0-1.zelkor.zip
ours=$(best_of "rm -f $CACHE/*; $DRIVER download $CACHE $BIG")
theirs=$(best_of "rm -f $CACHE/*; curl -s -o $CACHE/curl.out $BIG")
row "download 1 GiB from nginx on loopback" "$ours" "$theirs"
rm -f "$CACHE"/*
ours_rss=$(peak_rss "$DRIVER download $CACHE $BIG")
rm -f "$CACHE"/*
theirs_rss=$(peak_rss "curl -s -o $CACHE/curl.out $BIG")
printf '%-44s %7s MiB %7s MiB\n' "peak RSS of the 1 GiB download" "$ours_rss" "$theirs_rss"
